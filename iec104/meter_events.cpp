// Meter events and input events: the image and the power checker see every one; each bound
// master gets them in its event queue.
#include "iec104_controller.h"

#include "iec104/status_word.h"
#include "iec104/trace_log.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>

void IEC104_Controller::process_event_to_scada(model::dev_event event)
{
    // event_code holds the log number in its second byte and the code in its low byte; 0x0305
    // gives log 3, code 5.
    const int log_number = (event.event_code >> 8) & 0xFF;
    const int code = event.event_code & 0xFF;
    qCDebug(iec_trace_gateway) << QDateTime::currentDateTime().toString("dd.MM.yyyy hh.mm.ss")
                           << "Event recieved. Event from meter:" << event.modem_id << "ext_data"
                           << event.extended_data << "event code" << event.event_code
                           << "parameter:" << event.parameter << "log:" << log_number
                           << "code:" << code;
    configurator.start_timer(event.modem_id);

    const auto &meters = get_meters_for_scada();
    const auto found = meters.constFind(event.modem_id);
    if (found == meters.cend()) {
        qDebug() << "Can't find meter to send event!";
        return;
    }
    const Meter &meter = found.value();
    // The log number picks an OBIS with 96, 11 and the log in its middle fields; a meter lacking
    // that parameter, or with sending off for it, passes no event on.
    const OBIS log_obis{0, 0, 96, 11, uint8_t(log_number), 255};
    const QString log_text = get_string_OBIS_from_OBIS(log_obis);
    const std::optional<MeterParams> param = meter.get_parameter_by_OBIS(log_obis);
    if (!param) {
        qCDebug(iec_trace_gateway) << "No need event log:" << log_text;
        return;
    }
    if (!param->is_send) {
        qCDebug(iec_trace_gateway) << "Sending all events of log" << log_text << "forbidden";
        return;
    }
    const Addressing addresses = addressing();
    const std::optional<uint32_t> ioa = addresses.ioa_of(meter, param->iec_address);
    // An event whose log parameter has no IOA is dropped without a log line.
    if (!ioa)
        return;
    const int ca = addresses.ca_of(meter);
    qCDebug(iec_trace_gateway) << "Sending event of log" << log_text << "to IOA:" << *ioa
                           << "common ASDU:" << configurator.get_common_asdu();

    // From the epoch, like readings: relabelling the local fields as UTC would
    // add the device's own zone offset to the meter's.
    const uint64_t event_ms = meter_local_ms(event.timestamp.toMSecsSinceEpoch(), meter);
    qCDebug(iec_trace_gateway) << "Time event:" << event.timestamp.toString("dd.MM.yyyy hh:mm:ss")
                           << "Time event include time zone:"
                           << QDateTime::fromMSecsSinceEpoch(qint64(event_ms), Qt::UTC)
                                  .toString("dd.MM.yyyy hh:mm:ss");
    const CP56Time2a time = CP56Time2a::fromMsTimestamp(event_ms);
    // The whole event_code is sent as the float value, with the meter's current image quality.
    const MeasuredValue value{*ioa, float(event.event_code),
                              ProcessImage::quality(image.meter(meter.modem_id))};
    // Always time-tagged, to the meter's CA and to the broadcast CA alike.
    const Asdu asdu = spontaneous_asdu(true, ca, value, time);
    // send_event gets the same timed ASDU for both forms, where the telesignalisation path passes
    // a timed and an untimed one.
    send_event(bindings.spontaneous(ca, meter.modem_id, "Not send event data to SCADA"), asdu, asdu);
}

void IEC104_Controller::process_event_message_to_scada(QJsonObject message)
{
    // A missing modem_id yields 0; the value is read as a 64-bit integer and truncated to 32 bits.
    const uint32_t modem_id = uint32_t(message.value("modem_id").toVariant().toLongLong());
    configurator.start_timer(modem_id);
    qCDebug(iec_trace_gateway)
        << "========================= PROCESS MESSAGE EVENT DATA =====================";
    qCDebug(iec_trace_gateway) << "MESSAGE: modem_id:" << modem_id << "data:" << message.value("data")
                           << "extened data:" << message.value("extended_data");

    const auto &meters = get_meters_for_scada();
    const auto found = meters.constFind(modem_id);
    if (found == meters.cend())
        return;
    const Meter &meter = found.value();
    const QList<Channel> targets = bindings.spontaneous(addressing().ca_of(meter), modem_id,
                                                        "Not send event data to SCADA");
    const QJsonArray entries = message.value("data").toArray();
    // Entries are applied in array order to the same state, so a later entry for the same input
    // decides its bit in the status word.
    for (const QJsonValue &entry : entries)
        apply_telesignalisation_event(meter, image.meter(modem_id), entry.toObject(), targets);
}

void IEC104_Controller::apply_telesignalisation_event(const Meter &meter, MeterState &state,
                                                      const QJsonObject &entry,
                                                      const QList<Channel> &targets)
{
    constexpr unsigned telesignalisation_event = 10;
    if (entry.value("type").toVariant().toUInt() != telesignalisation_event)
        return;
    // The event holds the input in bits 0–3, the group in bits 4–5 and set or clear in bit 6, with
    // inputs numbered from 1 in groups of 12; for example, 0x52 gives n 2, group 1, set, so input
    // 15.
    const int e = entry.value("event").toInt();
    const int n = e & 0x0F;
    const int group = (e >> 4) & 0x03;
    const bool is_set = (e >> 6) & 1;
    const uint8_t input = uint8_t(n + 1 + 12 * group);
    qCDebug(iec_trace_gateway) << "Recieved Telesignalisation event. "
                           << " Val: " << e << " group_num: " << group << " bit num: " << input
                           << " is_set: " << is_set;

    // The status word is kept only for a meter with the telesignalisation parameter; bit input − 1
    // is set or cleared, starting from 0 when no word was held yet.
    if (meter.get_parameter_by_OBIS(telesig_obis)) {
        if (!state.word)
            qCDebug(iec_trace_gateway) << "No data telesignalisation! Assign it.";
        const uint64_t bit = uint64_t(1) << (input - 1);
        const uint64_t word = state.word.value_or(0);
        state.word = is_set ? (word | bit) : (word & ~bit);
    }

    if (addressing().common())
        power_checker.check_power_common_asdu(meter, input, is_set);
    else
        power_checker.check_power_no_common_asdu(meter, input, is_set);

    // Inputs whose bit is set in the invert mask are sent inverted, while the status word above
    // keeps the raw state.
    const uint64_t mask = status_word::invert_mask(meter);
    bool sent_state = is_set;
    if (mask != 0) {
        qCDebug(iec_trace_gateway) << "Reversing Multiplier:" << status_word::bit_string(mask);
        if (status_word::bit(mask, input - 1)) {
            sent_state = !sent_state;
            qCDebug(iec_trace_gateway) << "Reverse event telesignalisation to:" << sent_state;
        }
    }
    // Without an IOA for the input, masters get nothing, though the image and the power checker
    // have already seen the event.
    const std::optional<uint32_t> ioa = addressing().ioa_of(meter, input);
    if (!ioa)
        return;
    // Entry timestamps are in seconds and are scaled to milliseconds before the meter's local
    // adjustment.
    const qint64 seconds = entry.value("timestamp").toVariant().toLongLong();
    const CP56Time2a time = CP56Time2a::fromMsTimestamp(meter_local_ms(seconds * 1000, meter));
    // The quality after the power checker had its say.
    const SinglePoint point{*ioa, sent_state, ProcessImage::quality(state)};
    const int ca = addressing().ca_of(meter);
    // send_event receives both a time-tagged and an untagged ASDU of the same point and time.
    send_event(targets, spontaneous_asdu(true, ca, point, time), spontaneous_asdu(false, ca, point, time));
}
