#include "iec104_controller.h"

#include <QDateTime>
#include <QDebug>

#include <cmath>

namespace {

constexpr int multiplexor_bit = 48;

bool multiplexor_of(uint64_t word)
{
    return (word >> multiplexor_bit) & 1u;
}

// A status word arrives as a JSON number; anything outside 0..2^64 is no word.
uint64_t word_from_double(double d)
{
    return d >= 0.0 && d < 18446744073709551616.0 ? uint64_t(d) : 0;
}

} // namespace

QString IEC104_Controller::bit_string(uint64_t word)
{
    return QString::fromStdString(std::bitset<64>(word).to_string());
}

std::bitset<64> IEC104_Controller::reverse_telesignasiation(const std::bitset<64> &word,
                                                            uint64_t mask)
{
    return word ^ std::bitset<64>(mask);
}

uint64_t IEC104_Controller::invert_mask(const Meter &meter)
{
    const std::optional<MeterParams> param = meter.get_parameter_by_OBIS(telesig_obis_invert_bits);
    return param ? param->multiplier.toULongLong() : 0;
}

void IEC104_Controller::analyze_telesignalisation(QMap<QString, QVariant> &values, int ca,
                                                  uint64_t timestamp_ms, Meter &meter,
                                                  const QList<int> &targets)
{
    const QString key = QString::fromLatin1(get_array_OBIS_from_OBIS(telesig_obis).toHex().toUpper());
    if (!values.contains(key))
        return;
    MeterParams *param = find_parameter(meter, telesig_obis);
    if (!param)
        return;

    uint64_t word = word_from_double(values.value(key).toDouble());
    const bool multiplexor = multiplexor_of(word);
    qDebug() << "analyze_telesignalisation() " << get_string_OBIS_from_OBIS(telesig_obis)
             << bit_string(word) << " time: "
             << QDateTime::currentDateTime().toString("yyyy MM dd-hh:mm:ss");

    bool changed = false;
    if (!param->last_value.isNull()
        && multiplexor_of(param->last_value.toULongLong()) != multiplexor) {
        qDebug() << "Multipexor bit changed to" << true;
        changed = true;
    }
    if (!param->last_sent_value.isNull() && !settings_changed && !changed) {
        qDebug() << "FIRST TIME RECIEVE TELESIGNALISATION ALREADY DONE. NOT SENDED TO SCADA";
        values.remove(key);
        return;
    }
    if (param->last_value.isNull())
        qDebug() << "First time recieved Telesignalisation:" << bit_string(word);
    param->last_value = QVariant::fromValue<qulonglong>(word);
    param->last_sent_value = param->last_value;
    settings_changed = false;

    const uint64_t mask = invert_mask(meter);
    if (mask != 0) {
        word = reverse_telesignasiation(word, mask).to_ullong();
        qDebug() << "Reverse telesignalisation to:" << bit_string(word);
    }
    if (param->is_send) {
        qDebug() << "Send sporadic telesignalisation";
        for (const int target : targets) {
            need_ca = target;
            send_telesignalisation(word, multiplexor, Cot::Spontaneous, ca, meter.asdu_ca,
                                   timestamp_ms, get_quality_bit(meter));
        }
    } else {
        qDebug() << "Telesignalisation not sended. is_send=" << false;
    }
    values.remove(key);
}

void IEC104_Controller::send_telesignalisation(uint64_t word, bool multiplexor, Cot cot, int ca,
                                               int meter_ca, uint64_t timestamp_ms,
                                               uint8_t quality)
{
    send_telesignalisation_bits(word, multiplexor ? 48 : 16, cot, ca, meter_ca, timestamp_ms,
                                quality);
}

// The first count bits of word towards need_ca, each ASDU sent when full.
void IEC104_Controller::send_telesignalisation_bits(uint64_t word, int count, Cot cot, int ca,
                                                    int meter_ca, uint64_t timestamp_ms,
                                                    uint8_t quality)
{
    const auto type =
        need_ca == broadcast_ca ? iec60870::TypeId::M_SP_NA_1 : iec60870::TypeId::M_SP_TB_1;
    Asdu asdu(type, cot, uint16_t(ca));
    const CP56Time2a time = CP56Time2a::fromMsTimestamp(timestamp_ms);
    for (int i = 0; i < count; ++i)
        add_iec_val_input_telesig(asdu, unsigned(i), (word >> i) & 1u, time, ca, meter_ca, quality);
    if (!asdu.isEmpty())
        send_to_need_connection(asdu, need_ca == broadcast_ca ? broadcast_ca : ca);
}

void IEC104_Controller::add_iec_val_input_telesig(Asdu &asdu, unsigned index, bool value,
                                                  const CP56Time2a &time, int ca, int meter_ca,
                                                  uint8_t quality)
{
    int ioa = int(index) + 1;
    int target_ca = ca;
    const int common = configurator.get_common_asdu();
    if (common >= 0) {
        ioa = ioa_address::common_asdu_ioa(meter_ca, int(index) + 1).value_or(0);
        target_ca = common;
    }
    const bool timed = need_ca != broadcast_ca;
    const auto io = timed ? iec60870::InformationObject::singlePointWithTime(ioa, value, quality,
                                                                            time)
                          : iec60870::InformationObject::singlePoint(ioa, value, quality);
    add_object(asdu, io, target_ca, [this, route = timed ? target_ca : broadcast_ca](const Asdu &full) {
        send_to_need_connection(full, route);
    });
}

void IEC104_Controller::handle_meter_data_timeout(Meter meter)
{
    qDebug() << "No data from meter:" << meter.modem_id;
    if (!any_master_connected())
        return;

    uint64_t word = uint64_t(1) << 63;
    qint64 offset_ms = 0;
    const auto &meters = get_meters_for_scada();
    const auto registered = meters.constFind(meter.modem_id);
    if (registered != meters.cend()) {
        offset_ms = qint64(registered->time_zone) * 3600000;
        const uint64_t mask = invert_mask(*registered);
        if (mask != 0) {
            qDebug() << "Inverse timeout telesignalisation";
            word = reverse_telesignasiation(word, mask).to_ullong();
        }
    }
    const int ca = effective_ca(meter);
    const uint64_t timestamp_ms = uint64_t(QDateTime::currentMSecsSinceEpoch() + offset_ms);
    qDebug() << "Send timeout telesignalisation:" << bit_string(word) << "current USPD time:"
             << QDateTime::fromMSecsSinceEpoch(qint64(timestamp_ms), Qt::UTC)
                    .toString("yyyy MM dd-hh:mm:ss");

    for (const int target : spontaneous_targets(ca, meter.modem_id, "Not send data to SCADA")) {
        need_ca = target;
        send_telesignalisation_bits(word, 64, Cot::Spontaneous, ca, meter.asdu_ca, timestamp_ms,
                                    iec60870::QualityGood);
    }
}
