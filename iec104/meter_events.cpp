#include "iec104_controller.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>

void IEC104_Controller::process_event_to_scada(model::dev_event event)
{
    const int log_number = (event.event_code >> 8) & 0xFF;
    const int code = event.event_code & 0xFF;
    qDebug() << QDateTime::currentDateTime().toString("dd.MM.yyyy hh.mm.ss")
             << "Event recieved. Event from meter:" << event.modem_id << "ext_data"
             << event.extended_data << "event code" << event.event_code
             << "parameter:" << event.parameter << "log:" << log_number << "code:" << code;
    configurator.start_timer(event.modem_id);
    if (!any_master_connected())
        return;

    const auto &meters = get_meters_for_scada();
    const auto found = meters.constFind(event.modem_id);
    if (found == meters.cend()) {
        qDebug() << "Can't find meter to send event!";
        return;
    }
    const Meter &meter = found.value();
    const OBIS log_obis{0, 0, 96, 11, uint8_t(log_number), 255};
    const QString log_text = get_string_OBIS_from_OBIS(log_obis);
    const std::optional<MeterParams> param = meter.get_parameter_by_OBIS(log_obis);
    if (!param) {
        qDebug() << "No need event log:" << log_text;
        return;
    }
    if (!param->is_send) {
        qDebug() << "Sending all events of log" << log_text << "forbidden";
        return;
    }
    const int ioa = ioa_for(meter, param->iec_address);
    const int ca = effective_ca(meter);
    qDebug() << "Sending event of log" << log_text << "to IOA:" << ioa
             << "common ASDU:" << configurator.get_common_asdu();

    // From the epoch, like readings: relabelling the local fields as UTC would
    // add the device's own zone offset to the meter's.
    const qint64 event_ms = event.timestamp.toMSecsSinceEpoch() + qint64(meter.time_zone) * 3600000;
    qDebug() << "Time event:" << event.timestamp.toString("dd.MM.yyyy hh:mm:ss")
             << "Time event include time zone:"
             << QDateTime::fromMSecsSinceEpoch(event_ms, Qt::UTC).toString("dd.MM.yyyy hh:mm:ss");
    const CP56Time2a time = CP56Time2a::fromMsTimestamp(uint64_t(event_ms));

    Asdu asdu(iec60870::TypeId::M_ME_TF_1, Cot::Spontaneous, uint16_t(ca));
    asdu.addObject(iec60870::InformationObject::measuredShortWithTime(
        ioa, float(event.event_code), get_quality_bit(meter), time));
    // Time-tagged to both bindings: the meter's CA and the broadcast CA.
    send_to_need_connection(asdu, ca);
    if (ca != broadcast_ca)
        send_to_need_connection(asdu, broadcast_ca);
}

void IEC104_Controller::process_event_message_to_scada(QJsonObject message)
{
    const uint32_t modem_id = uint32_t(message.value("modem_id").toVariant().toLongLong());
    configurator.start_timer(modem_id);
    if (!any_master_connected())
        return;

    qDebug() << "========================= PROCESS MESSAGE EVENT DATA =====================";
    qDebug() << "MESSAGE: modem_id:" << modem_id << "data:" << message.value("data")
             << "extened data:" << message.value("extended_data");

    auto &meters = get_meters_for_scada();
    const auto found = meters.find(modem_id);
    if (found == meters.end())
        return;
    Meter &meter = found.value();
    const int ca = effective_ca(meter);
    const QList<int> targets =
        spontaneous_targets(ca, modem_id, "Not send event data to SCADA");
    if (targets.isEmpty())
        return;
    const QJsonArray entries = message.value("data").toArray();
    for (const QJsonValue &entry : entries)
        apply_telesignalisation_event(meter, ca, entry.toObject(), targets);
}

void IEC104_Controller::apply_telesignalisation_event(Meter &meter, int ca,
                                                      const QJsonObject &entry,
                                                      const QList<int> &targets)
{
    constexpr unsigned telesignalisation_event = 10;
    if (entry.value("type").toVariant().toUInt() != telesignalisation_event)
        return;
    const int e = entry.value("event").toInt();
    const int n = e & 0x0F;
    const int group = (e >> 4) & 0x03;
    bool is_set = (e >> 6) & 1;
    const uint8_t input = uint8_t(n + 1 + 12 * group);
    qDebug() << "Recieved Telesignalisation event. "
             << " Val: " << e << " group_num: " << group << " bit num: " << input
             << " is_set: " << is_set;

    if (MeterParams *word_param = find_parameter(meter, telesig_obis)) {
        bool ok = false;
        uint64_t word = word_param->last_value.toULongLong(&ok);
        if (!ok) {
            qDebug() << "No data telesignalisation! Assign it.";
            word = 0;
        }
        const uint64_t bit = uint64_t(1) << (input - 1);
        word = is_set ? (word | bit) : (word & ~bit);
        word_param->last_sent_value = word_param->last_value;
        word_param->last_value = QVariant::fromValue<qulonglong>(word);
    }

    if (configurator.get_common_asdu() >= 0)
        power_checker.check_power_common_asdu(meter, input, is_set);
    else
        power_checker.check_power_no_common_asdu(meter, input, is_set);

    const uint64_t mask = invert_mask(meter);
    if (mask != 0) {
        qDebug() << "Reversing Multiplier:" << bit_string(mask);
        if ((mask >> (input - 1)) & 1u) {
            is_set = !is_set;
            qDebug() << "Reverse event telesignalisation to:" << is_set;
        }
    }

    const qint64 seconds = entry.value("timestamp").toVariant().toLongLong();
    const uint64_t timestamp_ms = uint64_t(seconds * 1000 + qint64(meter.time_zone) * 3600000);
    const CP56Time2a time = CP56Time2a::fromMsTimestamp(timestamp_ms);
    for (const int target : targets) {
        need_ca = target;
        const auto type =
            target == broadcast_ca ? iec60870::TypeId::M_SP_NA_1 : iec60870::TypeId::M_SP_TB_1;
        Asdu asdu(type, Cot::Spontaneous, uint16_t(ca));
        add_iec_val_input_telesig(asdu, input - 1u, is_set, time, ca, meter.asdu_ca,
                                  get_quality_bit(meter));
        send_to_need_connection(asdu, target == broadcast_ca ? broadcast_ca : ca);
    }
}
