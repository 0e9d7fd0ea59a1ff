/*
 * Builds the JSON messages the simulator publishes and picks a routing key for each one by its
 * shape. Each builder returns a QJsonObject. default_key inspects the fields that tell the shapes
 * apart, and compact serialises a message for publishing.
 */
#include "bus_messages.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace bus_messages {

const char *const reading_key = "x.0.ul_roll.x.x.x.x.data";
const char *const event_message_key = "x.0.ul_roll.x.x.x.x.event";
const char *const event_key = "x.0.ul_eav.x.x.x.x.event";
const char *const settings_key = "cmd.in.iec104";
const char *const command_key = "cmd.in.radivivuru_local";

QJsonObject reading(uint32_t modem_id, qint64 time_s, const ObisValues &values, const uint64_t *status_word)
{
    QJsonObject obis;
    // OBIS codes are upper-cased, so "0100200700ff" and "0100200700FF" give the same key, and a
    // repeated code keeps its last value.
    for (const auto &value : values)
        obis[value.first.toUpper()] = value.second;
    QJsonObject extended;
    // Without a status word, extended_data is still present as an empty object.
    if (status_word)
        extended["0000600307FF"] = double(*status_word);
    return {{"modem_id", qint64(modem_id)},
            {"timestamp", time_s},
            {"data", QJsonObject{{"data", obis}}},
            {"extended_data", extended}};
}

QJsonObject meter_event(uint32_t modem_id, qint64 time_s, int event_code, int parameter)
{
    return {{"modem_id", qint64(modem_id)}, {"timestamp", time_s}, {"event_code", event_code},
            {"parameter", parameter}};
}

QJsonObject input_event(uint32_t modem_id, qint64 time_s, int input, bool set)
{
    // Input k is index (k-1) % 12 in group (k-1) / 12; bit 6 tells set from cleared.
    const int event = ((input - 1) % 12) | (((input - 1) / 12) << 4) | (set ? 0x40 : 0);
    // Input 13 gives 0 | 1 << 4 | 0x40 = 0x50 when set, and 0x10 when cleared.
    const QJsonObject entry{{"type", 10}, {"event", event}, {"timestamp", time_s}};
    return {{"tag", "mervox.event"}, {"modem_id", qint64(modem_id)}, {"data", QJsonArray{entry}}};
}

QJsonObject settings_request(const QString &msg_type, const QJsonObject &data, const QString &cmd_id,
                             const QString &reply_to)
{
    return {{"msg_type", msg_type}, {"cmd_id", cmd_id}, {"sender", reply_to}, {"data", data}};
}

QString default_key(const QJsonObject &message)
{
    // The order matters: settings requests are checked first, then event messages by their tag,
    // then meter events; anything else counts as a reading.
    if (message.contains("msg_type"))
        return settings_key;
    if (message.value("tag").toString() == "mervox.event")
        return event_message_key;
    if (message.contains("event_code"))
        return event_key;
    return reading_key;
}

QByteArray compact(const QJsonObject &message)
{
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

} // namespace bus_messages
