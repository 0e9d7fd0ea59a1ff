/*
 * Parses meters_for_scada.xml with pugixml into a MeterConfiguration. read_meters_file loads the
 * bytes, and read_meters_text makes them UTF-8, parses them in place and lets DocumentReader fill
 * a copy of base whose meters were cleared. The reader walks the root's child elements in file
 * order: meter_param elements build meters through one working Meter, and the two parameter
 * elements overwrite only the fields whose attributes are present. The first fault stored in error
 * ends the walk and becomes the caller's reason.
 */
#include "config/meters_file.h"

#include <QDebug>
#include <QFile>

#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "config/xml_text.h"

namespace {

// Attribute texts read as Qt's QString conversions read them (a text that does not convert
// gives 0). Plain numbers, nearly every one, go straight from the bytes; the rest through Qt.
template <typename Number>
std::optional<Number> plain_number(const char *text)
{
    // Only a text that starts with a digit, or with '-' and a digit, is tried here, and from_chars
    // must consume all of it; "+5", " 7" or "12x" fall to Qt.
    const char *end = text + std::strlen(text);
    const bool starts_plainly = (*text >= '0' && *text <= '9')
                                || (*text == '-' && text[1] >= '0' && text[1] <= '9');
    Number value{};
    if (!starts_plainly)
        return std::nullopt;
    // For uint, from_chars takes no sign and treats overflow as an error, so "-1" and "4294967296"
    // also go to Qt.
    const std::from_chars_result read = std::from_chars(text, end, value);
    if (read.ec != std::errc() || read.ptr != end)
        return std::nullopt;
    return value;
}

int int_of(const char *text)
{
    // Qt's toInt gives 0 for a text it cannot read.
    return plain_number<int>(text).value_or(QString::fromUtf8(text).toInt());
}

uint uint_of(const char *text)
{
    if (const std::optional<uint> value = plain_number<uint>(text))
        return *value;
    return QString::fromUtf8(text).toUInt();
}

double double_of(const char *text)
{
    if (const std::optional<double> value = plain_number<double>(text))
        return *value;
    return QString::fromUtf8(text).toDouble();
}

// As QString::toFloat: the double, or 0 when a float cannot hold it.
float float_of(const char *text)
{
    // A finite value past float's range, such as "1e39", gives 0. A nonzero value that underflows,
    // such as "-1e-50", gives positive 0 rather than -0.
    const double d = double_of(text);
    if (std::isinf(d))
        return float(d);
    if (std::fabs(d) > double(std::numeric_limits<float>::max()))
        return 0.0f;
    const float f = float(d);
    return d != 0 && f == 0 ? 0.0f : f;
}

bool is(const char *name, const char *expected)
{
    return std::strcmp(name, expected) == 0;
}

// What one meter_param element says of its meter.
struct MeterFields {
    uint32_t modem_id = 0;
    uint16_t asdu_ca = 0;
    // Optional, unlike modem_id and asdu_ca, which an element lacking them sets to 0 in the
    // working meter.
    std::optional<int16_t> time_zone;
    std::optional<int16_t> power_control_bit;
};

// Reads the document's elements into a configuration; the first fault stops it.
class DocumentReader {
public:
    // loaded and path are kept as references and must outlive the reader.
    DocumentReader(MeterConfiguration &loaded, const QString &path) : loaded(loaded), path(path) {}

    // True when the document is one root element whose children all read.
    bool read(const pugi::xml_document &document)
    {
        int roots = 0;
        // Parsed as a fragment, the document may hold several top-level nodes. Text stops reading
        // at once, and only elements are counted as roots.
        for (const pugi::xml_node node : document.children()) {
            if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata)
                return fail(QStringLiteral("text outside the root element"));
            roots += node.type() == pugi::node_element ? 1 : 0;
        }
        if (roots != 1)
            return fail(QStringLiteral("%1 root elements").arg(roots));
        for (const pugi::xml_node node : document.document_element().children()) {
            if (node.type() != pugi::node_element)
                continue;
            if (is(node.name(), "meter_param"))
                read_meter_param(node);
            else if (is(node.name(), "common_params"))
                read_common_params(node);
            else if (is(node.name(), "global_meter_params"))
                read_global_params(node);
            // Handlers report faults only through fail, so error is checked after each element.
            if (!error.isEmpty())
                return false;
        }
        return true;
    }

    QString error;

private:
    // Keeps the first reason, so a later fault cannot replace the one that stopped reading.
    bool fail(const QString &reason)
    {
        if (error.isEmpty())
            error = reason;
        return false;
    }

    // The attribute's value with its references resolved, which nearly every value does not
    // need; an absent attribute reads as the empty text.
    const char *value_of(const pugi::xml_attribute &attribute)
    {
        // A plain value is pugixml's own pointer. A resolved one points into resolved, which the
        // next resolution overwrites, so each result must be used before value_of runs again.
        const char *raw = attribute.value();
        if (xml_text::is_plain(raw))
            return raw;
        QString reason;
        const std::optional<std::string> value = xml_text::attribute_value(raw, &reason);
        if (!value) {
            fail(QStringLiteral("attribute %1: %2").arg(QString::fromUtf8(attribute.name()), reason));
            // The fault is recorded, and the element goes on being read with an empty text until
            // read checks error.
            return "";
        }
        resolved = *value;
        return resolved.c_str();
    }

    const char *value_of(const pugi::xml_node &node, const char *name)
    {
        return value_of(node.attribute(name));
    }

    // Equal multiplier texts share one string.
    QString multiplier_of(const char *text)
    {
        // A run of elements with the same multiplier text shares one QString instead of converting
        // each time; the isNull test makes the first call convert.
        if (last_multiplier.isNull() || last_multiplier_text != text) {
            last_multiplier_text = text;
            last_multiplier = QString::fromUtf8(text);
        }
        return last_multiplier;
    }

    // Absent numeric attributes read as 0, not as the model defaults. One pass over the
    // attributes: a large file has over a million of these elements.
    MeterParams read_attributes(const pugi::xml_node &node, MeterFields &meter)
    {
        MeterParams param;
        param.is_send = false;
        param.k = 0.0f;
        param.zero_left = 0.0;
        param.zero_right = 0.0;
        param.multiplier = QString();
        param.mode_rw = 0;
        // Attributes are matched by name in one pass, and an unknown name is ignored. The 16-bit
        // fields are cut by cast with no range check, so asdu_ca="65537" gives 1.
        for (const pugi::xml_attribute attribute : node.attributes()) {
            const char *name = attribute.name();
            const char *value = value_of(attribute);
            if (is(name, "obis"))
                param.obis = get_OBIS_from_string(QString::fromUtf8(value));
            else if (is(name, "iec_address"))
                param.iec_address = int_of(value);
            else if (is(name, "modem_id"))
                meter.modem_id = uint_of(value);
            else if (is(name, "asdu_ca"))
                meter.asdu_ca = static_cast<uint16_t>(uint_of(value));
            else if (is(name, "time_zone"))
                meter.time_zone = static_cast<int16_t>(int_of(value));
            else if (is(name, "power_control_bit"))
                meter.power_control_bit = static_cast<int16_t>(int_of(value));
            else if (is(name, "is_send"))
                param.is_send = uint_of(value) != 0;
            else if (is(name, "abs_change_delta"))
                param.abs_change_delta = double_of(value);
            else if (is(name, "rel_change_percent"))
                param.rel_change_percent = double_of(value);
            else if (is(name, "b"))
                param.b = float_of(value);
            else if (is(name, "k"))
                param.k = float_of(value);
            else if (is(name, "zero_left"))
                param.zero_left = double_of(value);
            else if (is(name, "zero_right"))
                param.zero_right = double_of(value);
            else if (is(name, "multiplier"))
                param.multiplier = multiplier_of(value);
            else if (is(name, "unit_ratio"))
                param.unit_ratio = static_cast<UnitRatioTypes>(int_of(value));
            else if (is(name, "mode_rw"))
                param.mode_rw = int_of(value);
        }
        // Of each internal_param child only iec_address and is_send are read; the rest keep
        // MeterParams' defaults.
        for (const pugi::xml_node child : node.children("internal_param")) {
            MeterParams internal;
            internal.iec_address = int_of(value_of(child, "iec_address"));
            internal.is_send = uint_of(value_of(child, "is_send")) != 0;
            param.internal_params.append(internal);
        }
        return param;
    }

    // A meter's elements are gathered as a run in working. Only the meter's first element inserts
    // a copy of working, carrying that element's asdu_ca, time_zone and power_control_bit. Later
    // elements append their parameter to the registered copy and change those three fields only in
    // working.
    void read_meter_param(const pugi::xml_node &node)
    {
        MeterFields fields;
        const MeterParams param = read_attributes(node, fields);
        // A new modem_id drops the previous meter's parameters, whose copy is already in loaded.
        if (fields.modem_id != working.modem_id)
            working.meter_params.clear();
        working.modem_id = fields.modem_id;
        working.asdu_ca = fields.asdu_ca;
        // An absent attribute keeps what an earlier element of the file set.
        if (fields.time_zone)
            working.time_zone = *fields.time_zone;
        if (fields.power_control_bit)
            working.power_control_bit = *fields.power_control_bit;
        auto registered = loaded.meters.find(fields.modem_id);
        if (registered != loaded.meters.end()) {
            registered->meter_params.append(param);
        } else {
            working.meter_params.append(param);
            loaded.meters.insert(fields.modem_id, working);
        }
    }

    void read_common_params(const pugi::xml_node &node)
    {
        // Each attribute is read only when present, so an absent one keeps base's value;
        // meter_timeout="0" is logged and base's value stays.
        if (const pugi::xml_attribute timeout = node.attribute("meter_timeout")) {
            // A zero interval would report every meter without pause.
            const char *text = value_of(timeout);
            const int timeout_sec = int_of(text);
            if (timeout_sec >= 1)
                loaded.meter_timeout = timeout_sec;
            else
                qWarning() << "Ignored meter_timeout" << QString::fromUtf8(text) << "below 1 sec in" << path;
        }
        if (node.attribute("common_asdu"))
            loaded.common_asdu = int_of(value_of(node, "common_asdu"));
        // Any nonzero number turns synchronization on, so "2" gives true.
        if (node.attribute("clock_synchronization"))
            loaded.clock_synchronization = int_of(value_of(node, "clock_synchronization")) != 0;
        if (node.attribute("time_zone_uspd"))
            loaded.time_zone_uspd = int_of(value_of(node, "time_zone_uspd"));
    }

    void read_global_params(const pugi::xml_node &node)
    {
        GlobalMeterParams &params = loaded.global_meter_params;
        if (node.attribute("voltage_units"))
            params.voltage_units = int_of(value_of(node, "voltage_units"));
        if (node.attribute("power_units"))
            params.power_units = int_of(value_of(node, "power_units"));
        // Read back so that a restart keeps the transformer coefficients.
        if (node.attribute("coeff_transform_u"))
            params.coeff_transform_u = static_cast<uint16_t>(uint_of(value_of(node, "coeff_transform_u")));
        if (node.attribute("coeff_transform_i"))
            params.coeff_transform_i = static_cast<uint16_t>(uint_of(value_of(node, "coeff_transform_i")));
        // Aperture attribute names are each group's file_name plus "_delta" or "_percent", the
        // same names meters_file_text writes.
        for (const ApertureGroupName &group : aperture_group_names) {
            const std::string delta = std::string(group.file_name) + "_delta";
            const std::string percent = std::string(group.file_name) + "_percent";
            if (node.attribute(delta.c_str()))
                params.apertures[group.type].delta = double_of(value_of(node, delta.c_str()));
            if (node.attribute(percent.c_str()))
                params.apertures[group.type].percent = double_of(value_of(node, percent.c_str()));
        }
    }

    MeterConfiguration &loaded;
    const QString &path;
    // The meter being gathered, carried from one meter_param element to the next.
    Meter working;
    std::string resolved;
    std::string last_multiplier_text;
    QString last_multiplier;
};

} // namespace

std::optional<MeterConfiguration> read_meters_text(QByteArray text, const MeterConfiguration &base,
                                                   const QString &path, QString *reason)
{
    // The bytes are made UTF-8 first, because pugixml is told below that the buffer is UTF-8.
    std::optional<QByteArray> utf8 = xml_text::as_utf8(std::move(text), reason);
    if (!utf8)
        return std::nullopt;
    // References are resolved by the reader, which refuses entities XML has not declared.
    // As a fragment, pugixml keeps text outside the root, which the reader refuses.
    constexpr unsigned options = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_fragment;
    // Without parse_escapes, references stay raw in pugixml's values, where value_of finds them.
    pugi::xml_document document;
    // load_buffer_inplace parses inside utf8's bytes and the tree points into them. utf8 is
    // declared first, so it is destroyed after document.
    const pugi::xml_parse_result parsed =
        document.load_buffer_inplace(utf8->data(), size_t(utf8->size()), options, pugi::encoding_utf8);
    // parsed.offset counts bytes, so it is turned into a line number for the reason.
    if (!parsed) {
        *reason = QStringLiteral("%1 at line %2")
                      .arg(QString::fromLatin1(parsed.description()))
                      .arg(xml_text::line_of(*utf8, parsed.offset));
        return std::nullopt;
    }
    // A copy of base, so a failed read leaves the caller's configuration as it was.
    MeterConfiguration loaded = base;
    loaded.meters.clear();
    DocumentReader reader(loaded, path);
    if (!reader.read(document)) {
        *reason = reader.error;
        return std::nullopt;
    }
    // Parameters were appended one by one; give back the room kept for more.
    for (Meter &meter : loaded.meters)
        meter.meter_params.squeeze();
    return loaded;
}

std::optional<MeterConfiguration> read_meters_file(const QString &path,
                                                   const MeterConfiguration &base,
                                                   QString *reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = file.errorString();
        return std::nullopt;
    }
    QByteArray text = file.readAll();
    // readAll does not report a failure itself, so the device error is checked after it.
    if (file.error() != QFileDevice::NoError) {
        *reason = file.errorString();
        return std::nullopt;
    }
    file.close();
    return read_meters_text(std::move(text), base, path, reason);
}
