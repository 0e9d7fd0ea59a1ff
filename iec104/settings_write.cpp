// Settings requests from the web interface: the request and reply envelope and the write.
// The meter part of a write is all-or-nothing; the global settings are applied one by one.
#include "iec104/iec104_controller.h"

#include "model/iec_obis.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <climits>
#include <cmath>
#include <limits>
#include <optional>

namespace {

// The framework's variant conversions, except that a value the field cannot hold (out of its
// range, not finite) counts as a failed conversion instead of wrapping round.
std::optional<qint64> integer_value(const QVariant &value, qint64 min, qint64 max)
{
    if (value.userType() == QMetaType::Double) {
        const double d = value.toDouble();
        if (!std::isfinite(d) || d < double(min) - 0.5 || d >= double(max) + 0.5)
            return std::nullopt;
        return qBound(min, qRound64(d), max);
    }
    bool ok = false;
    const qint64 n = value.toLongLong(&ok);
    if (!ok || n < min || n > max)
        return std::nullopt;
    return n;
}

std::optional<int> int_value(const QVariant &value)
{
    const auto n = integer_value(value, std::numeric_limits<int>::min(),
                                 std::numeric_limits<int>::max());
    return n ? std::optional<int>(int(*n)) : std::nullopt;
}

std::optional<double> double_value(const QVariant &value)
{
    bool ok = false;
    const double d = value.toDouble(&ok);
    if (!ok || !std::isfinite(d))
        return std::nullopt;
    return d;
}

std::optional<float> float_value(const QVariant &value)
{
    const std::optional<double> d = double_value(value);
    if (!d || !std::isfinite(float(*d)))
        return std::nullopt;
    return float(*d);
}

bool is_structured(const QVariant &value)
{
    const int type = value.userType();
    return type == QMetaType::QVariantMap || type == QMetaType::QVariantList;
}

// A meter_params key: the OBIS code as 12 hexadecimal digits, either case.
std::optional<OBIS> obis_from_key(const QString &key)
{
    static const QRegularExpression hex12(
        QRegularExpression::anchoredPattern("[0-9A-Fa-f]{12}"));
    if (!hex12.match(key).hasMatch())
        return std::nullopt;
    return get_OBIS_from_byte_array(QByteArray::fromHex(key.toLatin1()));
}

// Converts one field; on failure the given value (null when absent) goes into `failed` and the
// field gets `fallback`.
template <typename T>
T field(const QVariantMap &entry, const char *key, std::optional<T> (*convert)(const QVariant &),
        QVariantMap &failed, T fallback = T())
{
    const std::optional<T> value = convert(entry.value(key));
    if (!value)
        failed.insert(key, entry.value(key));
    return value.value_or(fallback);
}

// One parameter entry of an append or update.
MeterParams parameter_from_entry(const OBIS &obis, const QVariantMap &entry, bool is_update,
                                 QVariantMap &failed)
{
    MeterParams param;
    param.obis = obis;
    param.iec_address = field(entry, "ioa", int_value, failed);
    param.abs_change_delta = field(entry, "delta", double_value, failed);
    param.b = field(entry, "b", float_value, failed);
    param.k = field(entry, "k", float_value, failed);
    param.is_send = entry.value("is_send").toBool();
    param.rel_change_percent = field(entry, "percent", double_value, failed);
    // An update keeps the double; an append stores what a float holds.
    param.zero_left = is_update ? field(entry, "zero_left", double_value, failed)
                                : field(entry, "zero_left", float_value, failed);
    param.zero_right = is_update ? field(entry, "zero_right", double_value, failed)
                                 : field(entry, "zero_right", float_value, failed);
    const QVariant multiplier = entry.value("multiplier");
    if (is_structured(multiplier)
        || !IEC_Controller_Configurator::file_can_hold(multiplier.toString()))
        failed.insert("multiplier", multiplier);
    else
        param.multiplier = multiplier;
    param.unit_ratio =
        UnitRatioTypes(field(entry, "unit_ratio", int_value, failed, int(param.unit_ratio)));
    param.mode_rw = field(entry, "mode_rw", int_value, failed, param.mode_rw);
    return param;
}

// Steps shared by "update" and "append" with parameters. Errors go into `errors`; the meter is
// built either way, because a write with errors applies nothing of it.
Meter meter_from_entry(const IEC_Controller_Configurator &registry, uint32_t modem_id,
                       const QVariantMap &entry, bool is_update, QVariantMap &errors)
{
    Meter meter;
    meter.modem_id = modem_id;

    const QVariant ca_given = entry.value("asdu_ca");
    if (const std::optional<qint64> ca = integer_value(ca_given, 0, 65535)) {
        meter.asdu_ca = uint16_t(*ca);
        const uint32_t owner = registry.get_meter_number_by_asdu(int(*ca));
        if (owner != 0 && owner != modem_id) {
            errors.insert("asdu_ca", ca_given);
            errors.insert("modem_id", modem_id);
            errors.insert("exist_modem", owner);
        }
    } else {
        errors.insert("asdu_ca", ca_given);
        errors.insert("modem_id", modem_id);
    }

    if (entry.contains("time_zone")) {
        const QVariant given = entry.value("time_zone");
        if (const std::optional<qint64> zone = integer_value(given, SHRT_MIN, SHRT_MAX)) {
            meter.time_zone = int16_t(*zone);
        } else {
            errors.insert("time_zone", given);
            errors.insert("modem_id", modem_id);
        }
    }
    if (entry.contains("power_control_bit")) {
        const std::optional<qint64> bit =
            integer_value(entry.value("power_control_bit"), SHRT_MIN, SHRT_MAX);
        if (!bit) {
            errors.insert("modem_id", modem_id);
            errors.insert("power_control_bit", 0);
        }
        meter.power_control_bit = int16_t(bit.value_or(0));
    }

    const QVariant params_given = entry.value("meter_params");
    if (entry.contains("meter_params") && params_given.userType() != QMetaType::QVariantMap) {
        errors.insert("meter_params", params_given);
        errors.insert("modem_id", modem_id);
    }
    const QVariantMap params = params_given.toMap();
    QVariantMap by_obis;
    for (auto it = params.cbegin(); it != params.cend(); ++it) {
        QVariantMap failed;
        const std::optional<OBIS> obis = obis_from_key(it.key());
        if (!obis)
            failed.insert("obis", it.key());
        const MeterParams param =
            parameter_from_entry(obis.value_or(OBIS{}), it.value().toMap(), is_update, failed);
        if (!failed.isEmpty()) {
            by_obis.insert(it.key(), failed);
            errors.insert("modem_id", QVariantMap{{QString::number(modem_id), by_obis}});
        }
        meter.meter_params.append(param);
    }
    return meter;
}

// Missing keys count as 0; a value that is given must fit its field.
std::optional<GlobalMeterParams> global_params_from(const QVariantMap &map, QVariantMap &failed)
{
    auto integer = [&](const char *key, qint64 min, qint64 max) -> qint64 {
        if (!map.contains(key))
            return 0;
        const std::optional<qint64> n = integer_value(map.value(key), min, max);
        if (!n)
            failed.insert(key, map.value(key));
        return n.value_or(0);
    };
    auto real = [&](const QString &key) -> double {
        if (!map.contains(key))
            return 0.0;
        const std::optional<double> d = double_value(map.value(key));
        if (!d)
            failed.insert(key, map.value(key));
        return d.value_or(0.0);
    };
    GlobalMeterParams params;
    params.voltage_units = int(integer("voltage_units", INT_MIN, INT_MAX));
    params.power_units = int(integer("power_units", INT_MIN, INT_MAX));
    params.coeff_transform_u = uint16_t(integer("coeff_transform_u", 0, 65535));
    params.coeff_transform_i = uint16_t(integer("coeff_transform_i", 0, 65535));
    for (const ApertureGroupName &group : aperture_group_names) {
        const QString name = QString::fromLatin1(group.json_name);
        params.apertures[group.type] = {real(name + "_delta"), real(name + "_percent")};
    }
    if (!failed.isEmpty())
        return std::nullopt;
    return params;
}

} // namespace

void IEC104_Controller::set_data_settings(const QJsonObject &settings)
{
    qDebug() << QDateTime::currentDateTime().toString("dd.MM.yyyy hh:mm:ss")
             << "+++++recieved setting:" << settings.toVariantMap();
    if (!settings.contains("msg_type") || !settings.contains("data"))
        return;
    const QString sender = settings.value("sender").toString();
    const QString msg_type = settings.value("msg_type").toString();
    QJsonObject reply{{"cmd_id", settings.value("cmd_id").toString()}, {"msg_type", "response"}};
    if (msg_type == "iec_data_write") {
        const bool ok = iec_data_write_settings(settings.value("data").toObject().toVariantMap());
        QJsonObject result{{"write_result", ok}};
        if (!write_errors.isEmpty())
            result.insert("errors", QJsonObject::fromVariantMap(write_errors));
        reply.insert("data", result);
    } else if (std::optional<QJsonObject> data = settings_read_data(msg_type)) {
        reply.insert("data", *data);
    }
    Q_EMIT settings_data_to_web_interface(QJsonDocument(reply).toJson(QJsonDocument::Compact),
                                          sender);
}

bool IEC104_Controller::iec_data_write_settings(const QMap<QString, QVariant> &data)
{
    // Every write reports its own errors only.
    write_errors.clear();
    if (data.isEmpty())
        return false;
    bool result = false;

    if (data.contains("meters")) {
        QList<Meter> meters_for_change;
        QList<Meter> meters_for_remove;
        QList<uint32_t> modem_ids;
        const QVariant meters_given = data.value("meters");
        if (meters_given.userType() != QMetaType::QVariantMap)
            write_errors.insert("meters", meters_given);
        const QVariantMap meters = meters_given.toMap();
        for (auto it = meters.cbegin(); it != meters.cend(); ++it) {
            bool key_ok = false;
            const uint32_t modem_id = it.key().toUInt(&key_ok, 10);
            if (!key_ok)
                write_errors.insert("modem_id", it.key());
            const QVariantMap entry = it.value().toMap();
            const QString action = entry.value("action_type").toString();
            const bool has_params = entry.contains("meter_params");
            if (action == "update" || (action == "append" && has_params)) {
                meters_for_change.append(meter_from_entry(configurator, modem_id, entry,
                                                          action == "update", write_errors));
            } else if (action == "append") {
                const std::optional<qint64> ca = integer_value(entry.value("asdu_ca"), 0, 65535);
                const std::optional<qint64> pcb =
                    entry.contains("power_control_bit")
                        ? integer_value(entry.value("power_control_bit"), SHRT_MIN, SHRT_MAX)
                        : std::optional<qint64>(-1);
                qDebug() << "Append new meter. Create default parameters. Meter num:" << modem_id
                         << "asdu ca:" << ca.value_or(0);
                meters_for_change.append(configurator.create_default_list_parameters_for_meter(
                    modem_id, uint16_t(ca.value_or(0)), int16_t(pcb.value_or(0))));
            } else if (action == "remove_setting" && has_params) {
                Meter meter;
                meter.modem_id = modem_id;
                const QVariant params = entry.value("meter_params");
                if (params.userType() != QMetaType::QVariantMap) {
                    write_errors.insert("meter_params", params);
                    write_errors.insert("modem_id", modem_id);
                }
                const QVariantMap param_map = params.toMap();
                for (auto p = param_map.cbegin(); p != param_map.cend(); ++p) {
                    if (const std::optional<OBIS> obis = obis_from_key(p.key())) {
                        MeterParams param;
                        param.obis = *obis;
                        meter.meter_params.append(param);
                    }
                }
                meters_for_remove.append(meter);
            } else if (action == "remove_meter") {
                modem_ids.append(modem_id);
            }
        }

        if (!write_errors.isEmpty()) {
            qDebug() << "Errors on write settings for send to scada:" << write_errors;
            result = false;
        } else {
            configurator.remove_meter(meters_for_remove);
            configurator.remove_meter(modem_ids);
            configurator.change_meters(meters_for_change);
            result = true;
            configurator.load_xml_file();
            power_checker.remove_meters(std::vector<uint32_t>(modem_ids.cbegin(), modem_ids.cend()));
            if (!meters_for_change.isEmpty() || !meters_for_remove.isEmpty() || !modem_ids.isEmpty())
                Q_EMIT configurator.meters_changed();
        }
    }

    if (data.contains("meter_timeout")) {
        const std::optional<int> timeout = int_value(data.value("meter_timeout"));
        qDebug() << "Set timer wait timeout to" << timeout.value_or(0) << "sec. ok:"
                 << (timeout ? "true" : "false");
        if (timeout)
            configurator.set_timeout_wait_data_from_meters(*timeout);
        else
            write_errors.insert("meter_timeout", data.value("meter_timeout"));
        result = timeout.has_value();
    }
    if (data.contains("common_asdu")) {
        // A negative address switches the common ASDU off; above 65535 is no address.
        const std::optional<qint64> common =
            integer_value(data.value("common_asdu"), std::numeric_limits<int>::min(), 65535);
        qDebug() << "Set common ASDU to " << common.value_or(0) << ". ok: "
                 << (common ? "true" : "false");
        if (common) {
            if (*common < 0)
                power_checker.stop_timer_common_asdu();
            configurator.set_common_asdu(int(*common));
        } else {
            write_errors.insert("common_asdu", data.value("common_asdu"));
        }
        result = common.has_value();
    }
    if (data.contains("clock_synchronization")) {
        const QVariant given = data.value("clock_synchronization");
        const bool ok = given.canConvert<bool>() && !is_structured(given) && !given.isNull();
        if (ok) {
            qDebug() << "Set clock_synchronization to " << (given.toBool() ? "true" : "false");
            configurator.set_clock_synchronization_enabled(given.toBool());
        } else {
            write_errors.insert("clock_synchronization", given);
        }
        result = ok;
    }
    if (data.contains("time_zone_uspd")) {
        const std::optional<int> zone = int_value(data.value("time_zone_uspd"));
        if (zone) {
            qDebug() << "Set USPD time zone to " << *zone;
            configurator.set_time_zone_uspd(*zone);
        } else {
            write_errors.insert("time_zone_uspd", data.value("time_zone_uspd"));
        }
        result = zone.has_value();
    }
    if (data.contains("global_meter_params")) {
        const QVariant given = data.value("global_meter_params");
        QVariantMap failed;
        std::optional<GlobalMeterParams> params;
        if (given.userType() == QMetaType::QVariantMap)
            params = global_params_from(given.toMap(), failed);
        if (params)
            configurator.set_global_meter_params(*params);
        else
            write_errors.insert("global_meter_params", failed.isEmpty() ? given : QVariant(failed));
        result = params.has_value();
    }
    return result;
}
