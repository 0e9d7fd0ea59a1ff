/*
 * Converts bus JSON objects into message, dev_event and dev_value records, and holds the number
 * rules shared with the reading parser. Each fromJson specialization reads its keys one by one
 * through small converters. A missing or mistyped key falls back to a neutral value (0, empty, or
 * the epoch time) instead of failing. Numbers go through int_of_number or modem_id_of_number,
 * times through time_of_seconds, and string values inside the data objects through
 * reading_value_of_text, which are the same rules the reading parser applies.
 */
#include "model/model_convertors.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace model {

int32_t int_of_number(double number)
{
    // Out-of-range or fractional numbers give 0 rather than a truncated or clamped value. For
    // example, 2147483648.0 and 1.5 both give 0, while -2147483648.0 passes. NaN fails every
    // comparison but differs from its own trunc, so it also gives 0.
    if (number < double(std::numeric_limits<int32_t>::min())
        || number > double(std::numeric_limits<int32_t>::max()) || std::trunc(number) != number)
        return 0;
    return static_cast<int32_t>(number);
}

// Meter numbers use the whole unsigned 32-bit range.
uint32_t modem_id_of_number(double number)
{
    // Applies the same rule over 0 to 4294967295, so a meter number such as 3000000000 stays
    // intact while -1 gives 0.
    if (number < 0.0 || number > double(std::numeric_limits<uint32_t>::max())
        || std::trunc(number) != number)
        return 0;
    return static_cast<uint32_t>(number);
}

QDateTime time_of_seconds(int32_t seconds)
{
    // Interpreted as seconds since the epoch. Every absent or invalid time field arrives here as 0
    // and so becomes the epoch itself.
    return QDateTime::fromSecsSinceEpoch(seconds);
}

namespace {

int32_t to_int(const QJsonValue &value)
{
    // Strings are not parsed as numbers: "42" gives 0, just as the reading parser's read_int gives
    // 0 for any non-number.
    return value.isDouble() ? int_of_number(value.toDouble()) : 0;
}

uint32_t to_modem_id(const QJsonValue &value)
{
    return value.isDouble() ? modem_id_of_number(value.toDouble()) : 0;
}

QDateTime to_time(const QJsonValue &value)
{
    return time_of_seconds(to_int(value));
}

QJsonDocument to_object(const QJsonValue &value)
{
    // Any non-object value, including a missing key, gives an empty object document.
    return QJsonDocument(value.toObject());
}

QByteArray to_hex_bytes(const QJsonValue &value)
{
    // A non-string value gives empty text and so an empty array. QByteArray::fromHex skips
    // characters that are not hex digits.
    return QByteArray::fromHex(value.toString().toLatin1());
}

reading_values to_values(const QJsonValue &value)
{
    const QJsonObject object = value.toObject();
    reading_values values;
    values.reserve(object.size());
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QByteArray key = it.key().toUtf8();
        reading_value held;
        // A number is a measurement and a string goes through reading_value_of_text. Null, bool,
        // object and array keep the default reading_value but are still appended under their key.
        if (it.value().isDouble()) {
            held = {it.value().toDouble(), true};
        } else if (it.value().isString()) {
            const QByteArray text = it.value().toString().toUtf8();
            held = reading_value_of_text(std::string_view(text.constData(), size_t(text.size())));
        }
        values.append(std::string_view(key.constData(), size_t(key.size())), held);
    }
    return values;
}

} // namespace

// Compares all eighteen members of message. A member added to message must also be added here, or
// two messages that differ only in it compare equal.
bool operator==(const message &a, const message &b)
{
    return a.modem_id == b.modem_id && a.station_id == b.station_id && a.ttl == b.ttl
           && a.timestamp == b.timestamp && a.time_detected == b.time_detected
           && a.bs_timezone_offset == b.bs_timezone_offset && a.phy == b.phy && a.snr == b.snr
           && a.rssi == b.rssi && a.tag == b.tag && a.unique_id == b.unique_id && a.data == b.data
           && a.data_values == b.data_values && a.extended_data == b.extended_data
           && a.parse_status == b.parse_status && a.hw_type == b.hw_type
           && a.protocol == b.protocol && a.payload == b.payload;
}

template <>
message fromJson<message>(const QJsonObject &object)
{
    message result;
    result.modem_id = to_modem_id(object.value(QLatin1String("modem_id")));
    result.station_id = to_int(object.value(QLatin1String("station_id")));
    result.ttl = to_time(object.value(QLatin1String("ttl")));
    result.timestamp = to_time(object.value(QLatin1String("timestamp")));
    result.time_detected = to_time(object.value(QLatin1String("time_detected")));
    result.bs_timezone_offset = to_int(object.value(QLatin1String("bs_timezone_offset")));
    result.phy = object.value(QLatin1String("phy")).toString();
    result.snr = to_int(object.value(QLatin1String("snr")));
    result.rssi = to_int(object.value(QLatin1String("rssi")));
    result.tag = object.value(QLatin1String("tag")).toString();
    // unique_id is 64-bit but passes through the signed 32-bit rule, so larger numbers give 0, as
    // they do in the reading parser.
    result.unique_id = to_int(object.value(QLatin1String("unique_id")));
    const QJsonValue data = object.value(QLatin1String("data"));
    result.data = to_values(data);
    // When "data" is missing, not an object, or has no inner "data" object, toObject yields an
    // empty object and data_values stays empty. The outer `data` still holds "data" as one member
    // with a default value.
    result.data_values = to_values(data.toObject().value(QLatin1String("data")));
    result.extended_data = to_values(object.value(QLatin1String("extended_data")));
    result.parse_status = object.value(QLatin1String("parse_status")).toString();
    result.hw_type = object.value(QLatin1String("hw_type")).toString();
    result.protocol = object.value(QLatin1String("protocol")).toString();
    result.payload = to_hex_bytes(object.value(QLatin1String("payload")));
    return result;
}

template <>
dev_event fromJson<dev_event>(const QJsonObject &object)
{
    dev_event result;
    result.modem_id = to_modem_id(object.value(QLatin1String("modem_id")));
    result.timestamp = to_time(object.value(QLatin1String("timestamp")));
    result.event_code = to_int(object.value(QLatin1String("event_code")));
    result.message_id = object.value(QLatin1String("message_id")).toString();
    result.message = object.value(QLatin1String("message")).toString();
    result.extended_data = to_object(object.value(QLatin1String("extended_data")));
    result.parameter = to_int(object.value(QLatin1String("parameter")));
    result.ttl = to_time(object.value(QLatin1String("ttl")));
    return result;
}

template <>
dev_value fromJson<dev_value>(const QJsonObject &object)
{
    dev_value result;
    result.modem_id = to_modem_id(object.value(QLatin1String("modem_id")));
    result.timestamp = to_time(object.value(QLatin1String("timestamp")));
    result.obis_code = object.value(QLatin1String("obis_code")).toString();
    result.tag = object.value(QLatin1String("tag")).toString();
    result.extended_data = to_object(object.value(QLatin1String("extended_data")));
    // The JSON value is wrapped unconverted. A missing key gives an undefined QJsonValue inside
    // the QVariant.
    result.value = QVariant::fromValue(object.value(QLatin1String("value")));
    result.message_id = object.value(QLatin1String("message_id")).toString();
    result.ttl = to_time(object.value(QLatin1String("ttl")));
    return result;
}

} // namespace model
