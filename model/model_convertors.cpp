#include "model/model_convertors.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace model {

namespace {

int32_t to_int(const QJsonValue &value)
{
    return value.toInt(0);
}

// Meter numbers use the whole unsigned 32-bit range; anything else gives 0.
uint32_t to_modem_id(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (number < 0.0 || number > double(std::numeric_limits<uint32_t>::max())
        || std::trunc(number) != number)
        return 0;
    return static_cast<uint32_t>(number);
}

QDateTime to_time(const QJsonValue &value)
{
    return QDateTime::fromSecsSinceEpoch(to_int(value));
}

QJsonDocument to_object(const QJsonValue &value)
{
    return QJsonDocument(value.toObject());
}

QByteArray to_hex_bytes(const QJsonValue &value)
{
    return QByteArray::fromHex(value.toString().toLatin1());
}

} // namespace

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
    result.unique_id = to_int(object.value(QLatin1String("unique_id")));
    result.data = to_object(object.value(QLatin1String("data")));
    result.extended_data = to_object(object.value(QLatin1String("extended_data")));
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
    result.value = QVariant::fromValue(object.value(QLatin1String("value")));
    result.message_id = object.value(QLatin1String("message_id")).toString();
    result.ttl = to_time(object.value(QLatin1String("ttl")));
    return result;
}

} // namespace model
