#include "config/meters_file_writer.h"

#include "model/iec_obis.h"

#include <QHash>
#include <QString>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// Appends the text of one file, element by element. A file of 10,000 meters is tens of
// megabytes: no QString or stream writer in between, and each distinct number formatted once.
class FileText {
public:
    explicit FileText(int expected_size)
    {
        // Not filled: pages are touched only as the text reaches them.
        out.resize(expected_size);
    }

    bool representable = true;

    QByteArray take()
    {
        out.resize(used);
        return std::move(out);
    }

    void append(const char *bytes, int size)
    {
        if (used + size > out.size())
            out.resize(std::max(out.size() * 2, used + size));
        std::memcpy(out.data() + used, bytes, size_t(size));
        used += size;
    }

    void append(const QByteArray &bytes)
    {
        append(bytes.constData(), bytes.size());
    }

    void append(char c)
    {
        append(&c, 1);
    }

    void literal(const char *text)
    {
        append(text, int(std::strlen(text)));
    }

    // A new line at the element's depth (1 or 2) and its opening; attributes follow.
    void open(const char *element, int depth)
    {
        append("\n  ", 1 + depth);
        append('<');
        literal(element);
    }

    void attribute(const char *name, qlonglong value)
    {
        start_attribute(name);
        char digits[24];
        const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
        append(digits, int(end.ptr - digits));
        append('"');
    }

    void attribute(const char *name, bool value)
    {
        start_attribute(name);
        append(value ? "1\"" : "0\"", 2);
    }

    // Doubles with 17 significant digits, floats with 8, so that reading them back gives the
    // same value; formatted by Qt, whose rounding of ties the file has always had.
    void attribute(const char *name, double value)
    {
        start_attribute(name);
        append_number(doubles, value, 17);
        append('"');
    }

    void attribute(const char *name, float value)
    {
        start_attribute(name);
        append_number(floats, value, 8);
        append('"');
    }

    void attribute(const char *name, const QString &value)
    {
        start_attribute(name);
        append_escaped(value);
        append('"');
    }

    void attribute(const char *name, const OBIS &obis)
    {
        start_attribute(name);
        // A file has a few distinct codes, each written once per meter.
        const quint64 key = obis_number(obis);
        auto known = obis_texts.constFind(key);
        if (known == obis_texts.constEnd())
            known = obis_texts.insert(key, get_string_OBIS_from_OBIS(obis).toLatin1());
        append(*known);
        append('"');
    }

private:
    QByteArray out;
    int used = 0;

    // Enough for every distinct number of a usual file; beyond it numbers are formatted anew.
    static constexpr int memo_limit = 1 << 16;
    QHash<quint64, QByteArray> doubles;
    QHash<quint64, QByteArray> floats;
    QHash<quint64, QByteArray> obis_texts;

    void start_attribute(const char *name)
    {
        append(' ');
        literal(name);
        append("=\"", 2);
    }

    void append_number(QHash<quint64, QByteArray> &memo, double value, int precision)
    {
        quint64 bits;
        std::memcpy(&bits, &value, sizeof bits);
        const auto known = memo.constFind(bits);
        if (known != memo.constEnd()) {
            append(*known);
            return;
        }
        const QByteArray text = QString::number(value, 'g', precision).toLatin1();
        if (memo.size() < memo_limit)
            memo.insert(bits, text);
        append(text);
    }

    // Escaped as an XML attribute value. Characters XML cannot hold (control characters,
    // U+FFFE, U+FFFF, a lone surrogate) make the text unrepresentable.
    void append_escaped(const QString &value)
    {
        const int size = value.size();
        for (int i = 0; i < size; ++i) {
            const char16_t c = value.at(i).unicode();
            switch (c) {
            case '<': literal("&lt;"); continue;
            case '>': literal("&gt;"); continue;
            case '&': literal("&amp;"); continue;
            case '"': literal("&quot;"); continue;
            case '\t': literal("&#9;"); continue;
            case '\n': literal("&#10;"); continue;
            case '\r': literal("&#13;"); continue;
            default: break;
            }
            if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) {
                representable = false;
            } else if (c < 0x80) {
                append(char(c));
            } else if (QChar::isHighSurrogate(c) && i + 1 < size
                       && value.at(i + 1).isLowSurrogate()) {
                append(QStringView(value).mid(i, 2).toUtf8());
                ++i;
            } else if (QChar::isSurrogate(c)) {
                representable = false;
            } else {
                append(QStringView(value).mid(i, 1).toUtf8());
            }
        }
    }
};

void write_meter_param(FileText &text, const Meter &meter, const MeterParams &param)
{
    text.open("meter_param", 1);
    text.attribute("modem_id", qlonglong(meter.modem_id));
    text.attribute("asdu_ca", qlonglong(meter.asdu_ca));
    text.attribute("time_zone", qlonglong(meter.time_zone));
    text.attribute("power_control_bit", qlonglong(meter.power_control_bit));
    text.attribute("obis", param.obis);
    text.attribute("iec_address", qlonglong(param.iec_address));
    text.attribute("is_send", param.is_send);
    text.attribute("abs_change_delta", param.abs_change_delta);
    text.attribute("rel_change_percent", param.rel_change_percent);
    text.attribute("b", param.b);
    text.attribute("k", param.k);
    text.attribute("zero_left", param.zero_left);
    text.attribute("zero_right", param.zero_right);
    text.attribute("multiplier", param.multiplier.toString());
    text.attribute("unit_ratio", qlonglong(param.unit_ratio));
    text.attribute("mode_rw", qlonglong(param.mode_rw));
    if (param.internal_params.isEmpty()) {
        text.literal("/>");
        return;
    }
    text.literal(">");
    for (const MeterParams &child : param.internal_params) {
        text.open("internal_param", 2);
        text.attribute("is_send", child.is_send);
        text.attribute("iec_address", qlonglong(child.iec_address));
        text.literal("/>");
    }
    text.literal("\n </meter_param>");
}

void write_global_params(FileText &text, const GlobalMeterParams &params)
{
    text.open("global_meter_params", 1);
    text.attribute("voltage_units", qlonglong(params.voltage_units));
    text.attribute("power_units", qlonglong(params.power_units));
    text.attribute("coeff_transform_u", qlonglong(params.coeff_transform_u));
    text.attribute("coeff_transform_i", qlonglong(params.coeff_transform_i));
    for (const ApertureGroupName &group : aperture_group_names) {
        const Apertures aperture = params.apertures.value(group.type);
        text.attribute(QByteArray(group.file_name).append("_delta").constData(), aperture.delta);
        text.attribute(QByteArray(group.file_name).append("_percent").constData(), aperture.percent);
    }
    text.literal("/>");
}

// About the bytes of a parameter of the usual file, so that the text is rarely moved.
constexpr int bytes_per_parameter = 320;

} // namespace

std::optional<QByteArray> meters_file_text(const MeterConfiguration &config)
{
    int parameters = 0;
    for (const Meter &meter : config.meters)
        parameters += meter.meter_params.size();
    FileText text(parameters * bytes_per_parameter + 4096);
    text.literal("<!DOCTYPE meters_params_for_scada>\n<meters_params_for_scada>");
    for (const Meter &meter : config.meters) {
        for (const MeterParams &param : meter.meter_params)
            write_meter_param(text, meter, param);
    }
    text.open("common_params", 1);
    text.attribute("meter_timeout", qlonglong(config.meter_timeout));
    text.attribute("common_asdu", qlonglong(config.common_asdu));
    text.attribute("clock_synchronization", config.clock_synchronization);
    text.attribute("time_zone_uspd", qlonglong(config.time_zone_uspd));
    text.literal("/>");
    write_global_params(text, config.global_meter_params);
    text.literal("\n</meters_params_for_scada>\n");
    // A text that XML cannot hold would leave a file that no longer parses.
    if (!text.representable)
        return std::nullopt;
    return text.take();
}
