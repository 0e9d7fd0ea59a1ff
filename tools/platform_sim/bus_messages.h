#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>

// The platform's bus messages, as the daemon expects them, and the routing
// keys under which the platform publishes them.
namespace bus_messages {

// Bound by the daemon's SCADA-data queue ("*.0.ul_roll.*.*.*.*.#").
extern const char *const reading_key;
extern const char *const event_message_key;
// Bound by the daemon's events-and-settings queue ("*.0.ul_eav.*.*.*.*.#").
extern const char *const event_key;
// The daemon's additional binding for settings requests.
extern const char *const settings_key;
// Where the daemon publishes command and read requests.
extern const char *const command_key;

// OBIS code (twelve hex digits) and value.
using ObisValues = QList<QPair<QString, double>>;

// `data` holds the OBIS values under "data"; `extended_data` the status
// word under 0000600307FF when one is given.
QJsonObject reading(uint32_t modem_id, qint64 time_s, const ObisValues &values, const uint64_t *status_word);
QJsonObject meter_event(uint32_t modem_id, qint64 time_s, int event_code, int parameter);
// Event message with one entry of type 10: input 1..48 set or cleared.
QJsonObject input_event(uint32_t modem_id, qint64 time_s, int input, bool set);
QJsonObject settings_request(const QString &msg_type, const QJsonObject &data, const QString &cmd_id,
                             const QString &reply_to);

// The platform's routing key for a message of that shape.
QString default_key(const QJsonObject &message);

QByteArray compact(const QJsonObject &message);

} // namespace bus_messages
