#include "iec104_controller.h"

#include <QDateTime>
#include <QDebug>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>

namespace {

bool aperture_set(double aperture)
{
    return std::fabs(float(aperture)) >= FLT_EPSILON;
}

// Twelve hexadecimal digits, groups A to F.
bool decode_obis_key(const QString &key, OBIS &obis)
{
    if (key.size() != 12)
        return false;
    for (const QChar c : key) {
        if (!std::isxdigit(static_cast<unsigned char>(c.toLatin1())))
            return false;
    }
    obis = get_OBIS_from_byte_array(QByteArray::fromHex(key.toLatin1()));
    return true;
}

} // namespace

void IEC104_Controller::send_mess_to_SCADA(model::message mess)
{
    qDebug() << QDateTime::currentDateTime().toString("dd.MM.yyyy hh:mm:ss.zzz")
             << "IEC104_Controller::send_mess_to_SCADA: meter number:" << mess.modem_id;
    configurator.start_timer(mess.modem_id);
    if (!any_master_connected())
        return;

    qDebug() << "========================= PROCESS DATA =====================";
    qDebug() << "MESSAGE: modem_id:" << mess.modem_id << "data:" << mess.data
             << "extened data:" << mess.extended_data;

    auto &meters = get_meters_for_scada();
    const auto found = meters.find(mess.modem_id);
    if (found == meters.end()) {
        qDebug() << "Meter" << mess.modem_id << "does not set for sending to SCADA";
        return;
    }
    Meter &meter = found.value();
    const int ca = effective_ca(meter);

    // The reading is analysed once; what changed goes to every binding.
    const QList<int> targets = spontaneous_targets(ca, meter.modem_id, "Not send data to SCADA");
    if (targets.isEmpty())
        return;

    const uint64_t timestamp_ms =
        uint64_t(mess.timestamp.toMSecsSinceEpoch() + qint64(meter.time_zone) * 3600000);

    const QVariantMap data = mess.data.object().toVariantMap();
    if (data.contains("data")) {
        analyze_parameters_and_send(data.value("data").toMap(), meter, ca, timestamp_ms, targets);
    } else if (read_request_pending) {
        analyze_parameters_and_send(data, meter, ca, timestamp_ms, targets);
        read_request_pending = false;
    }

    QVariantMap extended = mess.extended_data.object().toVariantMap();
    qDebug() << "EXTENDED DATA:" << extended << "size=" << extended.size();
    analyze_telesignalisation(extended, ca, timestamp_ms, meter, targets);
    analyze_parameters_and_send(extended, meter, ca, timestamp_ms, targets);
}

void IEC104_Controller::analyze_parameters_and_send(QMap<QString, QVariant> values, Meter &meter,
                                                    int ca, uint64_t timestamp_ms,
                                                    const QList<int> &targets)
{
    const QList<MeasuredValue> due = read_request_pending
                                         ? analyze_read_reply(values, meter, timestamp_ms)
                                         : analyze_parameters(values, meter);
    if (!due.isEmpty())
        send_measured_values(due, ca, get_quality_bit(meter), timestamp_ms, targets);
}

std::optional<float> IEC104_Controller::unit_ratio_factor(const Meter &meter,
                                                          const MeterParams &param) const
{
    const auto factor = umRatioTypes.find(param.unit_ratio);
    if (factor != umRatioTypes.end())
        return factor->second;
    qDebug() << "Unit ratio without factor, value skipped. meter:" << meter.modem_id
             << "OBIS:" << get_string_OBIS_from_OBIS(param.obis)
             << "unit_ratio:" << int(param.unit_ratio);
    return std::nullopt;
}

QList<IEC104_Controller::MeasuredValue>
IEC104_Controller::analyze_parameters(const QMap<QString, QVariant> &values, Meter &meter)
{
    QList<MeasuredValue> due;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        OBIS obis;
        if (!decode_obis_key(it.key(), obis))
            continue;
        MeterParams *param = find_parameter(meter, obis);
        if (!param)
            continue;
        const std::optional<float> ratio = unit_ratio_factor(meter, *param);
        if (!ratio)
            continue;
        const QString obis_text = get_string_OBIS_from_OBIS(obis);

        const float f = std::max(1.0f, param->multiplier.toFloat());
        QVariant v = it.value().toFloat() * f * *ratio;
        v = v.toFloat() * param->k + param->b;
        check_for_zero(v, float(param->zero_left), float(param->zero_right));

        if (!param->last_value.isNull() && !param->last_sent_value.isNull()
            && v.toFloat() == param->last_sent_value.toFloat()) {
            qDebug() << "Same value as previous. OBIS:" << obis_text
                     << "IEC Addr:" << param->iec_address << "Val:" << param->last_value;
            continue;
        }
        const bool first = param->last_value.isNull();
        if (first)
            qDebug() << "First time recieved OBIS:" << obis_text << "Val:" << v;
        param->last_value = v;

        const bool by_delta = aperture_set(param->abs_change_delta);
        const bool by_percent = aperture_set(param->rel_change_percent);
        const QVariant last_sent_f = param->last_sent_value.toFloat() / f;
        const QVariant v_f = v.toFloat() / f;
        bool need = true;
        if (by_delta && by_percent) {
            need = check_need_send_delta(last_sent_f, v_f, float(param->abs_change_delta) / f)
                   && check_need_send_percent(param->last_sent_value, v,
                                              float(param->rel_change_percent));
        } else if (by_delta) {
            need = check_need_send_delta(last_sent_f, v_f, float(param->abs_change_delta) / f);
        } else if (by_percent) {
            need = check_need_send_percent(param->last_sent_value, v,
                                           float(param->rel_change_percent));
        }

        if (!first && !(need && param->is_send)) {
            qDebug() << "Not Sending. need send=" << need << "is send parameter="
                     << param->is_send << "IOA:" << param->iec_address << "OBIS:" << obis_text
                     << "Value:" << param->last_value;
            continue;
        }
        qDebug() << "Sending OBIS:" << obis_text << "IEC Addr:" << param->iec_address
                 << "modem id:" << meter.modem_id << "value:" << param->last_value;
        param->last_sent_value = param->last_value;
        due.append({ioa_for(meter, param->iec_address), param->last_value.toFloat()});
    }
    return due;
}

QList<IEC104_Controller::MeasuredValue>
IEC104_Controller::analyze_read_reply(const QMap<QString, QVariant> &values, Meter &meter,
                                      uint64_t timestamp_ms)
{
    if (values.isEmpty())
        return {};
    const QStringList parts = values.firstKey().split('_');
    if (parts.size() < 7)
        return {};
    OBIS obis;
    obis.A = uint8_t(parts[0].toUInt());
    obis.B = uint8_t(parts[1].toUInt());
    obis.C = uint8_t(parts[2].toUInt());
    obis.D = uint8_t(parts[3].toUInt());
    obis.E = uint8_t(parts[4].toUInt());
    obis.F = uint8_t(parts[5].toUInt());
    MeterParams *param = find_parameter(meter, obis);
    if (!param)
        return {};

    const QVariant raw = values.first();
    qDebug() << "Value on request from scada:" << raw << "timestamp:"
             << QDateTime::fromMSecsSinceEpoch(qint64(timestamp_ms), Qt::UTC);
    const std::optional<float> ratio = unit_ratio_factor(meter, *param);
    if (!ratio)
        return {};
    QVariant v = raw.toFloat() * param->multiplier.toFloat() * *ratio;
    v = v.toFloat() * param->k + param->b;
    check_for_zero(v, float(param->zero_left), float(param->zero_right));

    // Answered once; the next regular reading counts as first again.
    param->last_value = QVariant();
    return {{ioa_for(meter, param->iec_address), v.toFloat()}};
}

void IEC104_Controller::send_measured_values(const QList<MeasuredValue> &values, int ca,
                                             uint8_t quality, uint64_t timestamp_ms,
                                             const QList<int> &targets)
{
    const CP56Time2a time = CP56Time2a::fromMsTimestamp(timestamp_ms);
    for (const int target : targets) {
        need_ca = target;
        const bool timed = target != broadcast_ca;
        const auto type = timed ? iec60870::TypeId::M_ME_TF_1 : iec60870::TypeId::M_ME_NC_1;
        Asdu asdu(type, Cot::Spontaneous, uint16_t(ca));
        for (const MeasuredValue &mv : values) {
            const auto io =
                timed ? iec60870::InformationObject::measuredShortWithTime(mv.ioa, mv.value,
                                                                           quality, time)
                      : iec60870::InformationObject::measuredShort(mv.ioa, mv.value, quality);
            add_object(asdu, io, ca,
                       [this, target](const Asdu &full) { send_to_need_connection(full, target); });
        }
        send_to_need_connection(asdu, target);
    }
}

bool IEC104_Controller::check_need_send_delta(QVariant a, QVariant b, float delta)
{
    const bool need = std::fabs(a.toFloat() - b.toFloat()) >= delta;
    qDebug() << "need_send_delta:" << need;
    return need;
}

bool IEC104_Controller::check_need_send_percent(QVariant last, QVariant value, float percent)
{
    const float p = percent / 100.0f;
    const float l = last.toFloat();
    const float v = value.toFloat();
    // A zero divisor gives an infinite ratio (a change); 0/0 gives NaN (none).
    const bool need = std::fabs(1.0f - l / v) >= p || std::fabs(1.0f - v / l) >= p;
    qDebug() << "need_send_percent:" << need;
    return need;
}

void IEC104_Controller::check_for_zero(QVariant &value, float zero_left, float zero_right)
{
    const float v = value.toFloat();
    if (zero_left <= v && v <= zero_right)
        value = 0;
}
