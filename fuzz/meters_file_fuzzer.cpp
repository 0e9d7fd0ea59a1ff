// libFuzzer target: the reader of meters_for_scada.xml. Whatever it takes, written back by the
// daemon's writer, must read back to the same text: nothing the reader accepts is lost or
// changed by the next save and start.
#include "config/meters_file.h"
#include "config/meters_file_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

// The writer follows the hash's order; the same meters inserted in the same order hash alike.
MeterConfiguration in_key_order(const MeterConfiguration &config)
{
    MeterConfiguration ordered = config;
    ordered.meters.clear();
    QList<uint32_t> keys = config.meters.keys();
    std::sort(keys.begin(), keys.end());
    for (uint32_t key : keys)
        ordered.meters.insert(key, config.meters.value(key));
    return ordered;
}

std::optional<QByteArray> text_of(const MeterConfiguration &config)
{
    return meters_file_text(in_key_order(config));
}

void check(const QByteArray &file)
{
    QString reason;
    const std::optional<MeterConfiguration> read = read_meters_text(file, MeterConfiguration{}, "fuzz", &reason);
    if (!read)
        return;
    const std::optional<QByteArray> written = text_of(*read);
    if (!written)
        return; // a text XML cannot hold is refused by the writer, and the file kept
    const std::optional<MeterConfiguration> reread =
        read_meters_text(*written, MeterConfiguration{}, "fuzz", &reason);
    if (!reread || text_of(*reread) != written)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    check("<r><meter_param modem_id='1' obis='1.0.1.7.0.255' k='1.5' multiplier='x&amp;'/></r>");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    return 0;
}
