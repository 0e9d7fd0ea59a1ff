// Readings from the bus: the image takes every value; changed ones are owed to the bound masters.
#include "iec104_controller.h"

#include "iec104/status_word.h"
#include "iec104/trace_log.h"
#include "iec104/value_scaling.h"

#include <QDateTime>
#include <QDebug>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// A float magnitude below FLT_EPSILON, 0 included, leaves that deadband off.
bool aperture_set(double aperture)
{
    return std::fabs(float(aperture)) >= FLT_EPSILON;
}

bool check_need_send_delta(const QVariant &a, const QVariant &b, float delta)
{
    const bool need = std::fabs(a.toFloat() - b.toFloat()) >= delta;
    qCDebug(iec_trace_gateway) << "need_send_delta:" << need;
    return need;
}

bool check_need_send_percent(const QVariant &last, const QVariant &value, float percent)
{
    // Both ratios are tested, so the check does not depend on the direction of the change; for
    // example, last 100, value 95 and 5% give |1 - 100/95| ≈ 0.0526 ≥ 0.05, a change.
    const float p = percent / 100.0f;
    const float l = last.toFloat();
    const float v = value.toFloat();
    // A zero divisor gives an infinite ratio (a change); 0/0 gives NaN (none).
    const bool need = std::fabs(1.0f - l / v) >= p || std::fabs(1.0f - v / l) >= p;
    qCDebug(iec_trace_gateway) << "need_send_percent:" << need;
    return need;
}

bool deadband_passed(const MeterParams &param, const QVariant &last_sent, const QVariant &v,
                     float f)
{
    // With no aperture every value passes; with both, both tests must pass.
    const bool by_delta = aperture_set(param.abs_change_delta);
    const bool by_percent = aperture_set(param.rel_change_percent);
    if (!by_delta && !by_percent)
        return true;
    // Dividing the values and the delta by the same f changes nothing but rounding, while the
    // percent test takes the raw values, since a ratio is unaffected by a common factor.
    const QVariant last_sent_f = last_sent.toFloat() / f;
    const QVariant v_f = v.toFloat() / f;
    const float delta = float(param.abs_change_delta) / f;
    const float percent = float(param.rel_change_percent);
    if (by_delta && by_percent)
        return check_need_send_delta(last_sent_f, v_f, delta)
               && check_need_send_percent(last_sent, v, percent);
    if (by_delta)
        return check_need_send_delta(last_sent_f, v_f, delta);
    return check_need_send_percent(last_sent, v, percent);
}

// A multiplier's text parsed once for a run of parameters that share it, as
// the parameters of a meter nearly always do.
class ParsedMultipliers {
public:
    // A non-string multiplier is converted on every call; a string is converted only when its text
    // differs from the last string seen, and the cached float is returned otherwise.
    float value_of(const QVariant &multiplier)
    {
        if (multiplier.userType() != QMetaType::QString)
            return multiplier.toFloat();
        // The QString held by the variant is read in place for the comparison.
        const QString &text = *static_cast<const QString *>(multiplier.constData());
        if (!parsed_ || text != text_) {
            text_ = text;
            value_ = multiplier.toFloat();
            parsed_ = true;
        }
        return value_;
    }

private:
    QString text_;
    float value_ = 0;
    bool parsed_ = false;
};

} // namespace

// Handles one reading of a meter. It counts the reading as handled or rejected, ends the meter's
// silence and updates the image. It owes changed values to the masters that `spontaneous` selects
// for the meter's CA, then wakes those masters.
void IEC104_Controller::send_mess_to_SCADA(model::message mess)
{
    qCDebug(iec_trace_gateway) << QDateTime::currentDateTime().toString("dd.MM.yyyy hh:mm:ss.zzz")
                           << "IEC104_Controller::send_mess_to_SCADA: meter number:"
                           << mess.modem_id;
    configurator.start_timer(mess.modem_id);
    qCDebug(iec_trace_gateway) << "========================= PROCESS DATA =====================";
    qCDebug(iec_trace_gateway) << "MESSAGE: modem_id:" << mess.modem_id << "data:" << mess.data
                           << "extened data:" << mess.extended_data;

    const auto &meters = get_meters_for_scada();
    const auto found = meters.constFind(mess.modem_id);
    if (found == meters.cend()) {
        qDebug() << "Meter" << mess.modem_id << "does not set for sending to SCADA";
        ++readings.rejected;
        return;
    }
    ++readings.handled;
    const Meter &meter = found.value();
    MeterState &state = image.meter(meter.modem_id);
    state.last_reading_ms = QDateTime::currentMSecsSinceEpoch();
    // Taken before clearing, so the status-word analysis knows this reading ends a silence.
    const bool silence_ended = state.silent;
    if (silence_ended)
        qInfo() << "Meter" << meter.modem_id << "talks again";
    state.silent = false;

    const int ca = addressing().ca_of(meter);
    const QList<Channel> targets =
        bindings.spontaneous(ca, meter.modem_id, "Not send data to SCADA");
    const uint64_t timestamp_ms = meter_local_ms(mess.timestamp.toMSecsSinceEpoch(), meter);

    // A message whose data holds "data" carries values that go through the deadband; any other
    // message takes the read-reply path, stamped with the reading's time.
    if (mess.data.contains("data")) {
        owe(targets, meter.modem_id, ImageObject::Kind::Value,
            analyze_parameters(mess.data_values, meter, state, timestamp_ms));
    } else {
        const CP56Time2a time = CP56Time2a::fromMsTimestamp(timestamp_ms);
        send_read_answers(analyze_read_reply(mess.data, meter, state, timestamp_ms), ca, targets,
                          time);
    }

    const model::reading_values &extended = mess.extended_data;
    qCDebug(iec_trace_gateway) << "EXTENDED DATA:" << extended << "size=" << extended.size();
    // The status word; the rest are measured values.
    analyze_telesignalisation(extended, meter, state, targets, timestamp_ms, silence_ended);
    // The status word key is passed as `left_out`, so the word handled just above is not treated
    // again as a measured value.
    owe(targets, meter.modem_id, ImageObject::Kind::Value,
        analyze_parameters(extended, meter, state, timestamp_ms, status_word::reading_key()));
    // Called once after all values and points of the reading are owed, so each master builds its
    // ASDUs from the complete update.
    feed(targets);
}

// Returns the OBIS keys of values now due to masters, in reading order. The image takes every
// addressed and scaled value, whether it is due or not. Keys that are unparsable, unaddressed or
// unscalable are skipped.
QVector<quint64> IEC104_Controller::analyze_parameters(const model::reading_values &values,
                                                        const Meter &meter, MeterState &state,
                                                        uint64_t timestamp_ms,
                                                        std::string_view left_out)
{
    const Addressing addresses = addressing();
    QVector<quint64> due;
    due.reserve(values.size());
    ParsedMultipliers multipliers;
    for (int i = 0; i < values.size(); ++i) {
        if (!left_out.empty() && values.key(i) == left_out)
            continue;
        const std::optional<OBIS> obis = get_OBIS_from_hex_key(values.key(i));
        if (!obis)
            continue;
        const auto addressed = addresses.parameter_of(meter, *obis);
        if (!addressed)
            continue;
        const MeterParams *param = addressed->param;
        // Multipliers below 1, including 0 or text that does not parse, count as 1, so the
        // deadband divisions never divide by 0.
        const float f = std::max(1.0f, multipliers.value_of(param->multiplier));
        const model::reading_value &raw = values.value(i);
        const std::optional<ScaledValue> scaled = scale_value(meter, *param, raw, f);
        if (!scaled)
            continue;
        // The text only for a line that is written: building it per value is costly.
        const auto obis_text = [&obis] { return get_string_OBIS_from_OBIS(*obis); };
        const quint64 key = obis_number(*obis);
        ProcessImage::Parameter &held = state.parameters[key];
        held.time_ms = timestamp_ms;
        const QVariant v = scaled->value;

        // A value exactly equal to the last sent float, with the same quality, only refreshes the
        // image; 1.0 followed by 1.0000001 goes on to the deadband.
        if (!held.last_value.isNull() && !held.last_sent_value.isNull()
            && scaled->quality == held.sent_quality
            && scaled->value == held.last_sent_value.toFloat()) {
            qCDebug(iec_trace_gateway) << "Same value as previous. OBIS:" << obis_text()
                                   << "IEC Addr:" << param->iec_address << "Val:" << held.last_value;
            held.last_value.setValue(scaled->value);
            held.quality = scaled->quality;
            continue;
        }
        // The first value of a parameter is always due, even when is_send is off or the deadband
        // is not met.
        const bool first = held.last_value.isNull();
        if (first)
            qCDebug(iec_trace_gateway) << "First time recieved OBIS:" << obis_text() << "Val:" << v;
        held.last_value.setValue(scaled->value);
        held.quality = scaled->quality;
        // The non-number warning is latched per parameter; the other warning has no latch and
        // repeats for each changed reading with a nonzero quality.
        if (!raw.measurement && !held.not_a_number_logged) {
            held.not_a_number_logged = true;
            qWarning() << "Value is not a number, sent as invalid 0 (logged once). meter:"
                       << meter.modem_id << "OBIS:" << obis_text();
        } else if (raw.measurement && scaled->quality) {
            qWarning() << "Value beyond a short float, sent as overflow. meter:" << meter.modem_id
                       << "OBIS:" << obis_text() << "value:" << raw.number;
        }

        // A quality change makes the value due whatever the deadband says.
        const bool need = scaled->quality != held.sent_quality
                          || deadband_passed(*param, held.last_sent_value, v, f);
        if (!first && !(need && param->is_send)) {
            qCDebug(iec_trace_gateway) << "Not Sending. need send=" << need << "is send parameter="
                                   << param->is_send << "IOA:" << param->iec_address
                                   << "OBIS:" << obis_text() << "Value:" << held.last_value;
            continue;
        }
        qCDebug(iec_trace_gateway) << "Sending OBIS:" << obis_text() << "IEC Addr:" << param->iec_address
                               << "modem id:" << meter.modem_id << "value:" << held.last_value;
        // The sent value moves only when a value is due, so the deadband is measured from what
        // masters last got. With delta 10 and 100 sent, 105 stays unsent and a following 111 is
        // due.
        held.last_sent_value.setValue(scaled->value);
        held.sent_quality = scaled->quality;
        due.append(key);
    }
    return due;
}
