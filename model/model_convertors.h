#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include "model/reading_values.h"

#include <cstdint>

namespace model {

// One reading message of one meter: OBIS-keyed values with their time. Its `data` and
// `extended_data` objects are held as values (reading_values), not as JSON documents: the
// gateway reads nothing else of them, and every reading passes here.
struct message {
    uint32_t modem_id = 0;
    int32_t station_id = 0;
    QDateTime ttl;
    QDateTime timestamp;
    QDateTime time_detected;
    int32_t bs_timezone_offset = 0;
    QString phy;
    int32_t snr = 0;
    int32_t rssi = 0;
    QString tag;
    int64_t unique_id = 0;
    // The members of `data`: a read answer when there is no "data" among them.
    reading_values data;
    // The members of the object under "data" in `data`: the readings.
    reading_values data_values;
    reading_values extended_data;
    QString parse_status;
    QString hw_type;
    QString protocol;
    QByteArray payload;
};

// Every member equal.
bool operator==(const message &a, const message &b);

// One meter event (a code from an event log of the meter).
struct dev_event {
    uint32_t modem_id = 0;
    QDateTime timestamp;
    int32_t event_code = 0;
    QString message_id;
    QString message;
    QJsonDocument extended_data;
    int32_t parameter = 0;
    QDateTime ttl;
};

// One single value of one OBIS code.
struct dev_value {
    uint32_t modem_id = 0;
    QDateTime timestamp;
    QString obis_code;
    QString tag;
    QJsonDocument extended_data;
    QVariant value;
    QString message_id;
    QDateTime ttl;
};

// The rules of the conversion for a JSON number, shared with the reading parser: an
// integer is a number without fraction within the signed 32-bit range, else 0; a modem
// number the same within the unsigned range; a time is seconds since the epoch, shown in
// local time.
int32_t int_of_number(double number);
uint32_t modem_id_of_number(double number);
QDateTime time_of_seconds(int32_t seconds);

// Converts a bus JSON object; never fails: a missing or mistyped key leaves
// its neutral value.
template <typename T>
T fromJson(const QJsonObject &object);

template <>
message fromJson<message>(const QJsonObject &object);
template <>
dev_event fromJson<dev_event>(const QJsonObject &object);
template <>
dev_value fromJson<dev_value>(const QJsonObject &object);

} // namespace model

// Callers write either model::fromJson<model::message>(o) or fromJson<model::message>(o).
using model::fromJson;

Q_DECLARE_METATYPE(model::message)
Q_DECLARE_METATYPE(model::dev_event)
Q_DECLARE_METATYPE(model::dev_value)
