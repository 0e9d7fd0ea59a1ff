/*
 * Converts between the meter configuration and a settings document in both directions. For
 * reading, settings_read_document builds one object per meter, keyed by decimal modem id, with
 * parameters keyed by hexadecimal OBIS, followed by the global keys. For writing, settings_write
 * starts from a copy of the current configuration. It first runs the meters part through
 * MeterPart, which reads every entry, collecting errors, and only then applies them to a further
 * copy. After that it runs the handler of each global key present, in table order, on the same
 * evolving configuration. Refused values are gathered into write.errors under their request keys.
 */
#include "config/settings_document.h"

#include "config/iec_controller_configurator.h"
#include "config/addressing.h"
#include "config/trace_log.h"
#include "model/iec_obis.h"

#include <QDebug>
#include <QJsonArray>
#include <QRegularExpression>

#include <climits>
#include <cmath>
#include <limits>
#include <optional>

namespace {

// ---- read direction --------------------------------------------------------------------

QJsonObject parameter_object(const Meter &meter, const MeterParams &param, int common_asdu)
{
    QJsonObject object;
    object.insert("ioa", param.iec_address);
    // Without a common ASDU the negative common_asdu itself; an address that cannot be sent
    // shows as null.
    QJsonValue shifted = common_asdu;
    if (common_asdu >= 0) {
        const std::optional<uint32_t> ioa = Addressing::block_ioa(meter.asdu_ca, param.iec_address);
        shifted = ioa ? QJsonValue(qint64(*ioa)) : QJsonValue();
    }
    object.insert("ioa_shift_asdu", shifted);
    object.insert("is_send", param.is_send);
    object.insert("delta", param.abs_change_delta);
    object.insert("percent", param.rel_change_percent);
    object.insert("k", double(param.k));
    object.insert("b", double(param.b));
    object.insert("zero_left", param.zero_left);
    object.insert("zero_right", param.zero_right);
    // The invert mask is a bit pattern and travels as text; every other multiplier is a number.
    if (param.obis == telesig_obis_invert_bits)
        object.insert("multiplier", param.multiplier.toString());
    else
        object.insert("multiplier", param.multiplier.toDouble());
    object.insert("unit_ratio", int(param.unit_ratio));
    object.insert("mode_rw", param.mode_rw);
    // internal_params is written only when the parameter has children, and each child carries just
    // its address and send flag.
    if (!param.internal_params.isEmpty()) {
        QJsonArray children;
        for (const MeterParams &child : param.internal_params)
            children.append(QJsonObject{{"ioa", child.iec_address}, {"is_send", child.is_send}});
        object.insert("internal_params", children);
    }
    return object;
}

QJsonObject meter_object(const Meter &meter, int common_asdu)
{
    QJsonObject params;
    // Parameters are keyed by their hex OBIS code; QJsonObject::insert replaces an existing key,
    // so two parameters with the same OBIS leave only the later one in the object.
    for (const MeterParams &param : meter.meter_params)
        params.insert(get_hex_key_from_OBIS(param.obis), parameter_object(meter, param, common_asdu));
    return QJsonObject{
        {"asdu_ca", int(meter.asdu_ca)},
        {"time_zone", int(meter.time_zone)},
        {"power_control_bit", int(meter.power_control_bit)},
        {"meter_params", params},
    };
}

QJsonObject global_params_object(const GlobalMeterParams &params)
{
    QJsonObject object{
        {"voltage_units", params.voltage_units},
        {"power_units", params.power_units},
        {"coeff_transform_u", int(params.coeff_transform_u)},
        {"coeff_transform_i", int(params.coeff_transform_i)},
    };
    // Each aperture group becomes two flat keys, the group's json_name followed by _delta or
    // _percent; a group absent from the map reads as a default-constructed Apertures.
    for (const ApertureGroupName &group : aperture_group_names) {
        const Apertures aperture = params.apertures.value(group.type);
        object.insert(QLatin1String(group.json_name) + QLatin1String("_delta"), aperture.delta);
        object.insert(QLatin1String(group.json_name) + QLatin1String("_percent"), aperture.percent);
    }
    return object;
}

// ---- write direction: conversions ---------------------------------------------------------

// The framework's variant conversions, except that a value the field cannot hold (out of its
// range, not finite) counts as a failed conversion instead of wrapping round.
std::optional<qint64> integer_value(const QVariant &value, qint64 min, qint64 max)
{
    // A double is rounded to the nearest integer, and the half-unit margin lets values that round
    // into range pass: with max 65535, 65535.4 becomes 65535 while 65535.5 is refused; qBound
    // keeps a value inside the margin from landing beyond the limits.
    if (value.userType() == QMetaType::Double) {
        const double d = value.toDouble();
        if (!std::isfinite(d) || d < double(min) - 0.5 || d >= double(max) + 0.5)
            return std::nullopt;
        return qBound(min, qRound64(d), max);
    }
    // Every other type goes through toLongLong, so an invalid variant (a missing key) fails, and
    // so does a text such as "1.5".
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

// A double beyond float range turns infinite when narrowed, so it is refused: 1e39 fails here
// although double_value accepts it.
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
    // The pattern is compiled once, and it is anchored, so the key must be exactly 12 hex digits,
    // which decode to 6 bytes.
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
    // entry.value returns an invalid variant for a missing key, and the numeric converters refuse
    // that, so a missing numeric field is reported as a failure.
    const std::optional<T> value = convert(entry.value(key));
    if (!value)
        failed.insert(key, entry.value(key));
    return value.value_or(fallback);
}

// ---- write direction: the meter part ------------------------------------------------------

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
    // is_send is taken as it comes: absent or odd values read as false and are never reported.
    param.is_send = entry.value("is_send").toBool();
    param.rel_change_percent = field(entry, "percent", double_value, failed);
    // An update keeps the double; an append stores what a float holds.
    param.zero_left = is_update ? field(entry, "zero_left", double_value, failed)
                                : field(entry, "zero_left", float_value, failed);
    param.zero_right = is_update ? field(entry, "zero_right", double_value, failed)
                                 : field(entry, "zero_right", float_value, failed);
    const QVariant multiplier = entry.value("multiplier");
    // A map or list is refused outright; otherwise the text form must be one the file can store,
    // and the variant given is kept, so it stays a number or a string as sent.
    if (is_structured(multiplier)
        || !IEC_Controller_Configurator::file_can_hold(multiplier.toString()))
        failed.insert("multiplier", multiplier);
    else
        param.multiplier = multiplier;
    // The fallbacks are the default-constructed param's own values, so a refused unit_ratio or
    // mode_rw is reported but leaves the default in place.
    param.unit_ratio =
        UnitRatioTypes(field(entry, "unit_ratio", int_value, failed, int(param.unit_ratio)));
    param.mode_rw = field(entry, "mode_rw", int_value, failed, param.mode_rw);
    return param;
}

// Puts a parameter's failures under modem_id: {meter: {parameter key: {field: value}}}.
void add_parameter_errors(QVariantMap &errors, uint32_t modem_id, const QString &key,
                          const QVariantMap &failed)
{
    const QString meter = QString::number(modem_id);
    // QVariantMap values are copies, so the nested maps are rebuilt and reinserted; if modem_id
    // held a plain id from another error, toMap gives an empty map and that id is replaced.
    QVariantMap by_meter = errors.value("modem_id").toMap();
    QVariantMap by_obis = by_meter.value(meter).toMap();
    by_obis.insert(key, failed);
    errors.insert("modem_id", QVariantMap{{meter, by_obis}});
}

// Collects the meters part of a write into three lists (meters to change, parameters to remove,
// meters to remove), checking each CA against the registry and against earlier entries of the same
// write. read must run before apply, and both fill the errors map shared with apply_meters.
class MeterPart {
public:
    MeterPart(const MeterConfiguration &current, QVariantMap &errors)
        : current(current), errors(errors)
    {
    }

    void read(const QVariantMap &meters)
    {
        for (auto it = meters.cbegin(); it != meters.cend(); ++it) {
            bool key_ok = false;
            // Meter keys must be decimal numbers; any other key is reported as the modem_id error
            // and its entry is skipped.
            const uint32_t modem_id = it.key().toUInt(&key_ok, 10);
            if (!key_ok) {
                errors.insert("modem_id", it.key());
                continue;
            }
            const QVariantMap entry = it.value().toMap();
            const QString action = entry.value("action_type").toString();
            const bool has_params = entry.contains("meter_params");
            // An unknown action_type, or remove_setting without meter_params, is ignored without
            // any error.
            if (action == "update" || (action == "append" && has_params))
                read_change(modem_id, entry, action == "update");
            else if (action == "append")
                read_default_append(modem_id, entry);
            else if (action == "remove_setting" && has_params)
                read_parameter_removal(modem_id, entry);
            else if (action == "remove_meter")
                modem_ids.append(modem_id);
        }
        // One line for the request; the line of each meter is a trace line,
        // as a write may append thousands.
        if (default_appends > 0)
            qDebug() << "Append new meters with default parameters:" << default_appends;
    }

    // Applies what was read to config; false (with errors) when a meter would be left
    // without parameters or with an address that cannot be sent.
    bool apply(MeterConfiguration &config)
    {
        // The check loop below looks at the result of all three steps, so a meter removed whole is
        // no longer found and is skipped.
        config.remove_parameters(meters_for_remove);
        config.remove_meters(modem_ids);
        config.change_meters(meters_for_change);
        bool ok = true;
        for (const Meter &touched : meters_for_change + meters_for_remove) {
            const auto meter = config.meters.constFind(touched.modem_id);
            if (meter == config.meters.cend())
                continue;
            if (meter->meter_params.isEmpty()) {
                // The file stores a meter as its parameters: one without any would be lost.
                errors.insert("meter_params", given_params.value(touched.modem_id));
                errors.insert("modem_id", touched.modem_id);
                ok = false;
            }
            for (const MeterParams &param :
                 MeterConfiguration::unsendable_parameters(*meter, config.common_asdu)) {
                add_parameter_errors(errors, touched.modem_id, get_hex_key_from_OBIS(param.obis),
                                     QVariantMap{{"ioa", param.iec_address}});
                ok = false;
            }
        }
        return ok;
    }

    bool empty() const
    {
        return meters_for_change.isEmpty() && meters_for_remove.isEmpty() && modem_ids.isEmpty();
    }

    QList<uint32_t> modem_ids;

private:
    // A CA belongs to one meter: the registry's owner, or an earlier entry of this write.
    void claim_ca(int ca, const QVariant &given, uint32_t modem_id)
    {
        // The registry is asked first. Meter 8 asking for CA 5, registered to meter 7, is refused,
        // even if meter 7 moves to another CA in this same write.
        std::optional<uint32_t> owner;
        if (const std::optional<Meter> registered = Addressing(current).meter_with_ca(ca))
            owner = registered->modem_id;
        // When the registry has no owner, or names this meter, an earlier entry of this write can
        // still hold the CA: two new meters both asking for CA 9 leave the second refused.
        if ((!owner || *owner == modem_id) && claimed.contains(ca))
            owner = claimed.value(ca);
        if (owner && *owner != modem_id) {
            errors.insert("asdu_ca", given);
            errors.insert("modem_id", modem_id);
            errors.insert("exist_modem", *owner);
            return;
        }
        claimed.insert(ca, modem_id);
    }

    std::optional<uint16_t> read_ca(const QVariantMap &entry, uint32_t modem_id)
    {
        // The CA must be an integer from 0 to 65535, and it is required: a missing one fails,
        // because integer_value refuses an invalid variant.
        const QVariant given = entry.value("asdu_ca");
        const std::optional<qint64> ca = integer_value(given, 0, 65535);
        if (!ca) {
            errors.insert("asdu_ca", given);
            errors.insert("modem_id", modem_id);
            return std::nullopt;
        }
        claim_ca(int(*ca), given, modem_id);
        return uint16_t(*ca);
    }

    std::optional<int16_t> read_power_control_bit(const QVariantMap &entry, uint32_t modem_id)
    {
        // An absent power_control_bit gives -1 and is no error; a refused one is reported with the
        // value 0, not the value given.
        if (!entry.contains("power_control_bit"))
            return int16_t(-1);
        const std::optional<qint64> bit =
            integer_value(entry.value("power_control_bit"), SHRT_MIN, SHRT_MAX);
        if (!bit) {
            errors.insert("modem_id", modem_id);
            errors.insert("power_control_bit", 0);
            return std::nullopt;
        }
        return int16_t(*bit);
    }

    // "update", and "append" with parameters.
    void read_change(uint32_t modem_id, const QVariantMap &entry, bool is_update)
    {
        Meter meter;
        meter.modem_id = modem_id;
        // A failed CA leaves 0 here, but the recorded error stops apply_meters before anything is
        // applied, so that 0 is never stored.
        meter.asdu_ca = read_ca(entry, modem_id).value_or(0);
        // time_zone is optional, and when absent the meter keeps the Meter default.
        if (entry.contains("time_zone")) {
            const QVariant given = entry.value("time_zone");
            if (const std::optional<qint64> zone = integer_value(given, SHRT_MIN, SHRT_MAX)) {
                meter.time_zone = int16_t(*zone);
            } else {
                errors.insert("time_zone", given);
                errors.insert("modem_id", modem_id);
            }
        }
        meter.power_control_bit = read_power_control_bit(entry, modem_id).value_or(0);

        const QVariant params_given = entry.value("meter_params");
        // The value given is recorded even when absent, so apply can echo back what was sent for a
        // meter that ends up with no parameters.
        given_params.insert(modem_id, params_given);
        if (entry.contains("meter_params") && params_given.userType() != QMetaType::QVariantMap) {
            errors.insert("meter_params", params_given);
            errors.insert("modem_id", modem_id);
        }
        const QVariantMap params = params_given.toMap();
        for (auto it = params.cbegin(); it != params.cend(); ++it) {
            QVariantMap failed;
            // A bad key is reported but still yields a parameter with a default OBIS; the error
            // keeps it from being applied.
            const std::optional<OBIS> obis = obis_from_key(it.key());
            if (!obis)
                failed.insert("obis", it.key());
            const MeterParams param = parameter_from_entry(obis.value_or(OBIS{}),
                                                           it.value().toMap(), is_update, failed);
            if (!failed.isEmpty())
                add_parameter_errors(errors, modem_id, it.key(), failed);
            meter.meter_params.append(param);
        }
        meters_for_change.append(meter);
    }

    // "append" without parameters: the default parameter list.
    void read_default_append(uint32_t modem_id, const QVariantMap &entry)
    {
        // Errors from the CA or the bit are recorded, and the default meter is still listed, but
        // those errors block apply.
        const std::optional<uint16_t> ca = read_ca(entry, modem_id);
        const std::optional<int16_t> bit = read_power_control_bit(entry, modem_id);
        // The counter feeds the single summary line printed at the end of read.
        ++default_appends;
        qCDebug(iec_trace_config) << "Append new meter. Create default parameters. Meter num:" << modem_id
                 << "asdu ca:" << ca.value_or(0);
        meters_for_change.append(IEC_Controller_Configurator::create_default_list_parameters_for_meter(
            modem_id, ca.value_or(0), bit.value_or(0)));
    }

    void read_parameter_removal(uint32_t modem_id, const QVariantMap &entry)
    {
        Meter meter;
        meter.modem_id = modem_id;
        const QVariant params = entry.value("meter_params");
        given_params.insert(modem_id, params);
        if (params.userType() != QMetaType::QVariantMap) {
            errors.insert("meter_params", params);
            errors.insert("modem_id", modem_id);
        }
        const QVariantMap param_map = params.toMap();
        // Only the OBIS of each key matters for a removal; keys that are not 12 hex digits are
        // dropped without an error.
        for (auto p = param_map.cbegin(); p != param_map.cend(); ++p) {
            if (const std::optional<OBIS> obis = obis_from_key(p.key())) {
                MeterParams param;
                param.obis = *obis;
                meter.meter_params.append(param);
            }
        }
        meters_for_remove.append(meter);
    }

    const MeterConfiguration &current;
    QVariantMap &errors;
    QList<Meter> meters_for_change;
    QList<Meter> meters_for_remove;
    QHash<int, uint32_t> claimed;
    QHash<uint32_t, QVariant> given_params;
    int default_appends = 0;
};

bool apply_meters(const QVariant &given, SettingsWrite &write)
{
    QVariantMap errors;
    // A meters value that is not a map is recorded here, and toMap then gives an empty map, so
    // read adds nothing.
    if (given.userType() != QMetaType::QVariantMap)
        errors.insert("meters", given);
    MeterPart part(write.config, errors);
    part.read(given.toMap());
    // The changes are applied to a copy, so a refused meters part leaves write.config as it was.
    MeterConfiguration next = write.config;
    // Short-circuiting means apply runs only when read found no errors; apply can then add its own
    // errors.
    if (errors.isEmpty() && part.apply(next) && errors.isEmpty()) {
        // meters_applied is true only when some list is non-empty, and changed stays true once
        // set.
        write.meters_applied = !part.empty();
        write.changed = write.changed || write.meters_applied;
        write.removed_meters = part.modem_ids;
        write.config = next;
        return true;
    }
    qDebug() << "Errors on write settings for send to scada:" << errors;
    // Errors are merged into write.errors by their top-level key, and a later global key with the
    // same name overwrites the entry.
    for (auto it = errors.cbegin(); it != errors.cend(); ++it)
        write.errors.insert(it.key(), it.value());
    return false;
}

// ---- write direction: the global keys -----------------------------------------------------

// Applies one global key to write.config; the value to report when it is refused.
using GlobalKeyHandler = std::optional<QVariant> (*)(const QVariant &given, SettingsWrite &write);

std::optional<QVariant> apply_meter_timeout(const QVariant &given, SettingsWrite &write)
{
    // A zero interval would report every meter without pause.
    const int timeout = int_value(given).value_or(0);
    const bool ok = timeout >= 1;
    qDebug() << "Set timer wait timeout to" << timeout << "sec. ok:" << (ok ? "true" : "false");
    if (!ok)
        return given;
    write.config.meter_timeout = timeout;
    return std::nullopt;
}

std::optional<QVariant> apply_common_asdu(const QVariant &given, SettingsWrite &write)
{
    // A negative address switches the common ASDU off; above 65535 is no address.
    const std::optional<qint64> common =
        integer_value(given, std::numeric_limits<int>::min(), 65535);
    qDebug() << "Set common ASDU to " << common.value_or(0) << ". ok: "
             << (common ? "true" : "false");
    if (!common)
        return given;
    // Every meter, as left by the meters part, is checked against the new address before it is
    // set, so a refused value keeps the old common ASDU.
    for (const Meter &meter : qAsConst(write.config.meters)) {
        const QList<MeterParams> unsendable =
            MeterConfiguration::unsendable_parameters(meter, int(*common));
        if (!unsendable.isEmpty()) {
            qWarning() << "Common ASDU" << *common << "refused: meter" << meter.modem_id
                       << "at CA" << meter.asdu_ca << "would have IOA"
                       << unsendable.front().iec_address << "beyond 24 bits";
            return given;
        }
    }
    write.config.common_asdu = int(*common);
    write.common_asdu_switched_off = *common < 0;
    return std::nullopt;
}

std::optional<QVariant> apply_clock_synchronization(const QVariant &given, SettingsWrite &write)
{
    // A JSON boolean only: a text such as "no" would otherwise read as true.
    if (given.userType() != QMetaType::Bool)
        return given;
    qDebug() << "Set clock_synchronization to " << (given.toBool() ? "true" : "false");
    write.config.clock_synchronization = given.toBool();
    return std::nullopt;
}

std::optional<QVariant> apply_time_zone_uspd(const QVariant &given, SettingsWrite &write)
{
    // Any value that fits an int is accepted, negative values included.
    const std::optional<int> zone = int_value(given);
    if (!zone)
        return given;
    qDebug() << "Set USPD time zone to " << *zone;
    write.config.time_zone_uspd = *zone;
    return std::nullopt;
}

// Missing keys count as 0; a value that is given must fit its field.
std::optional<QVariant> apply_global_meter_params(const QVariant &given, SettingsWrite &write)
{
    // Anything other than a map is refused whole, with the value given reported.
    if (given.userType() != QMetaType::QVariantMap)
        return given;
    const QVariantMap map = given.toMap();
    QVariantMap failed;
    auto integer = [&](const char *key, qint64 min, qint64 max) -> qint64 {
        // An absent key yields 0 without an error, while a present key that does not fit its field
        // is collected in failed.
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
    // Apertures are rebuilt for every group, so a group absent from the request becomes 0 delta
    // and 0 percent.
    for (const ApertureGroupName &group : aperture_group_names) {
        const QString name = QString::fromLatin1(group.json_name);
        params.apertures[group.type] = {real(name + "_delta"), real(name + "_percent")};
    }
    // A single failed key refuses the whole object, and only the failed keys are reported, so the
    // stored global params stay as they were.
    if (!failed.isEmpty())
        return QVariant(failed);
    write.config.global_meter_params = params;
    return std::nullopt;
}

// Pairs a request key with the handler that applies it.
struct GlobalKey {
    const char *name;
    GlobalKeyHandler apply;
};

// In the order they are applied; write_result is the outcome of the last one present.
const GlobalKey global_keys[] = {
    {"meter_timeout", apply_meter_timeout},
    {"common_asdu", apply_common_asdu},
    {"clock_synchronization", apply_clock_synchronization},
    {"time_zone_uspd", apply_time_zone_uspd},
    {"global_meter_params", apply_global_meter_params},
};

} // namespace

QJsonObject settings_read_document(const MeterConfiguration &config)
{
    QJsonObject meters_object;
    for (const Meter &meter : config.meters)
        meters_object.insert(QString::number(meter.modem_id), meter_object(meter, config.common_asdu));
    return QJsonObject{
        {"meters", meters_object},
        {"meter_timeout", config.meter_timeout},
        {"common_asdu", config.common_asdu},
        {"clock_synchronization", config.clock_synchronization},
        {"time_zone_uspd", config.time_zone_uspd},
        {"global_meter_params", global_params_object(config.global_meter_params)},
    };
}

SettingsWrite settings_write(const MeterConfiguration &current, const QVariantMap &data)
{
    SettingsWrite write;
    // Every step builds on write.config as left by the steps before it, so apply_common_asdu
    // checks the meters already changed by this write.
    write.config = current;
    if (data.contains("meters"))
        write.result = apply_meters(data.value("meters"), write);
    // Each key present runs even after an earlier step failed, and a refused key leaves its field
    // unchanged.
    for (const GlobalKey &key : global_keys) {
        if (!data.contains(key.name))
            continue;
        const std::optional<QVariant> refused = key.apply(data.value(key.name), write);
        if (refused)
            write.errors.insert(key.name, *refused);
        // changed is set whenever a key is accepted, even if the new value equals the old one.
        write.changed = write.changed || !refused;
        write.result = !refused;
    }
    return write;
}
