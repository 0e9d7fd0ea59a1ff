#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QVariantMap>

#include <cstdint>

// JSON the platform publishes, in the forms the daemon reads.

// A reading: values under data.data (OBIS as 12 hex digits -> number) and
// extended_data (where the status word 0000600307FF lives).
QByteArray reading_json(uint32_t modem_id, qint64 timestamp_s, const QVariantMap &values,
                        const QVariantMap &extended = {});
// A meter event with its code (log number in the high byte).
QByteArray event_json(uint32_t modem_id, qint64 timestamp_s, int event_code);
// An event message with status-word input events (type 10).
QByteArray input_events_json(uint32_t modem_id, const QJsonArray &entries);
QJsonObject input_event(int event, qint64 timestamp_s);

// The status word as the platform sends it: a JSON number.
QVariantMap status_word(uint64_t word);
