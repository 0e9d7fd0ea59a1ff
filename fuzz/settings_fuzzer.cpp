// libFuzzer target: a settings write request as it comes from the bus, applied to a
// configuration of two meters. Nothing may crash, and whatever the write leaves must survive
// the file: the text written for it reads back to a configuration that is written as the
// same text, with the same meters.
#include "config/iec_controller_configurator.h"
#include "config/meters_file.h"
#include "config/meters_file_writer.h"
#include "config/settings_document.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

QTemporaryDir *dir = nullptr;
MeterConfiguration current;

Meter meter(uint32_t modem_id, uint16_t ca)
{
    return IEC_Controller_Configurator::create_default_list_parameters_for_meter(modem_id, ca, 3);
}

void check(const QByteArray &request)
{
    const QJsonDocument document = QJsonDocument::fromJson(request);
    if (!document.isObject())
        return;
    const SettingsWrite write = settings_write(current, document.object().toVariantMap());
    settings_read_document(write.config);
    const std::optional<QByteArray> text = meters_file_text(write.config);
    if (!text)
        return;
    const QString path = dir->filePath("meters_for_scada.xml");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(*text) != text->size())
        abort();
    file.close();
    QString reason;
    const std::optional<MeterConfiguration> back = read_meters_file(path, MeterConfiguration(), &reason);
    if (!back || back->meters.size() != write.config.meters.size())
        abort();
    for (auto it = write.config.meters.cbegin(); it != write.config.meters.cend(); ++it) {
        if (!back->meters.contains(it.key()))
            abort();
    }
    if (meters_file_text(*back) != text)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dir = new QTemporaryDir;
    current.meters.insert(1001, meter(1001, 4));
    current.meters.insert(1002, meter(1002, 5));
    check(R"({"meters":{"1001":{"action_type":"update","asdu_ca":9,"meter_params":{"0100200700FF":)"
          R"({"ioa":7,"delta":0.5,"percent":2,"send":true}}},"3000":{"action_type":"append","asdu_ca":7}},)"
          R"("time_zone_uspd":7200,"common_asdu":0,"meter_timeout":60,"clock_synchronization":true})");
    check("{bad");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    return 0;
}
