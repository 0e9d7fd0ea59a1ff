/*
 * Checks meters_file_text, which turns a MeterConfiguration into the bytes of the meters XML file,
 * against a reference built with QXmlStreamWriter, and checks that text XML 1.0 cannot hold is
 * refused with an empty optional. Helpers in the anonymous namespace build the configurations;
 * each data slot fills rows that its test slot reads with QFETCH.
 */
#include <QtTest>

#include <QBuffer>
#include <QXmlStreamWriter>

#include <cmath>
#include <limits>

#include "config/meters_file_writer.h"
#include "config_test_helpers.h"

using namespace config_test;

// Lets MeterConfiguration serve as a QTest column type and be read with QFETCH.
Q_DECLARE_METATYPE(MeterConfiguration)

namespace {

// The file as Qt's stream writer wrote it before the text was formatted directly: existing
// files and the text written now must not differ by a byte.
QByteArray stream_writer_text(const MeterConfiguration &config)
{
    // The doctype is written by hand; no XML declaration is written after it.
    QByteArray text = "<!DOCTYPE meters_params_for_scada>";
    QBuffer buffer(&text);
    // Append keeps the doctype already in the array; plain WriteOnly would empty it.
    buffer.open(QIODevice::WriteOnly | QIODevice::Append);
    QXmlStreamWriter xml(&buffer);
    // Auto formatting with a one-space indent yields the line layout the file has always had.
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(1);
    xml.writeStartElement("meters_params_for_scada");
    // Integers pass through qlonglong, so an unsigned id such as 4000000000 and negative shorts
    // print as plain decimals.
    const auto number = [](qlonglong value) { return QString::number(value); };
    for (const Meter &meter : config.meters) {
        for (const MeterParams &param : meter.meter_params) {
            xml.writeStartElement("meter_param");
            xml.writeAttribute("modem_id", number(meter.modem_id));
            xml.writeAttribute("asdu_ca", number(meter.asdu_ca));
            xml.writeAttribute("time_zone", number(meter.time_zone));
            xml.writeAttribute("power_control_bit", number(meter.power_control_bit));
            xml.writeAttribute("obis", get_string_OBIS_from_OBIS(param.obis));
            xml.writeAttribute("iec_address", number(param.iec_address));
            xml.writeAttribute("is_send", number(param.is_send));
            // Doubles are written with 17 significant digits, the float fields b and k with 8.
            xml.writeAttribute("abs_change_delta", QString::number(param.abs_change_delta, 'g', 17));
            xml.writeAttribute("rel_change_percent", QString::number(param.rel_change_percent, 'g', 17));
            xml.writeAttribute("b", QString::number(param.b, 'g', 8));
            xml.writeAttribute("k", QString::number(param.k, 'g', 8));
            xml.writeAttribute("zero_left", QString::number(param.zero_left, 'g', 17));
            xml.writeAttribute("zero_right", QString::number(param.zero_right, 'g', 17));
            // QVariant::toString gives the text form of an int, double or string multiplier.
            xml.writeAttribute("multiplier", param.multiplier.toString());
            xml.writeAttribute("unit_ratio", number(param.unit_ratio));
            xml.writeAttribute("mode_rw", number(param.mode_rw));
            // Children become empty internal_param elements inside their meter_param, with only
            // is_send and iec_address.
            for (const MeterParams &child : param.internal_params) {
                xml.writeEmptyElement("internal_param");
                xml.writeAttribute("is_send", number(child.is_send));
                xml.writeAttribute("iec_address", number(child.iec_address));
            }
            // Meter fields repeat on each parameter element, so a meter without parameters leaves
            // no trace in the file.
            xml.writeEndElement();
        }
    }
    xml.writeEmptyElement("common_params");
    xml.writeAttribute("meter_timeout", number(config.meter_timeout));
    xml.writeAttribute("common_asdu", number(config.common_asdu));
    xml.writeAttribute("clock_synchronization", number(config.clock_synchronization));
    xml.writeAttribute("time_zone_uspd", number(config.time_zone_uspd));
    const GlobalMeterParams &global = config.global_meter_params;
    xml.writeEmptyElement("global_meter_params");
    xml.writeAttribute("voltage_units", number(global.voltage_units));
    xml.writeAttribute("power_units", number(global.power_units));
    xml.writeAttribute("coeff_transform_u", number(global.coeff_transform_u));
    xml.writeAttribute("coeff_transform_i", number(global.coeff_transform_i));
    for (const ApertureGroupName &group : aperture_group_names) {
        // value() gives a default-constructed Apertures for a group missing from the map, so every
        // group is always written.
        const Apertures aperture = global.apertures.value(group.type);
        xml.writeAttribute(QLatin1String(group.file_name) + "_delta", QString::number(aperture.delta, 'g', 17));
        xml.writeAttribute(QLatin1String(group.file_name) + "_percent", QString::number(aperture.percent, 'g', 17));
    }
    // writeEndDocument closes the root element still open.
    xml.writeEndDocument();
    return text;
}

MeterConfiguration with_meters(const QList<Meter> &meters)
{
    MeterConfiguration config;
    // insert replaces, so a repeated modem id keeps the last meter.
    for (const Meter &meter : meters)
        config.meters.insert(meter.modem_id, meter);
    return config;
}

MeterConfiguration with_multiplier(const QVariant &multiplier)
{
    MeterParams param = parameter("1.0.1.7.0.255", 101);
    param.multiplier = multiplier;
    return with_meters({meter(5, 6, {param})});
}

// One parameter per value, the value in every number the parameter holds.
MeterConfiguration with_numbers(const QList<double> &values)
{
    Meter numbers = meter(9, 10, {});
    for (const double value : values) {
        MeterParams param = parameter("1.0.32.7.0.255", 132);
        // Each field gets the value, its negation or a third of it; b and k narrow it to float,
        // and the multiplier holds it as a double.
        param.abs_change_delta = value;
        param.rel_change_percent = -value;
        param.b = float(value);
        param.k = float(-value);
        param.zero_left = value;
        param.zero_right = value / 3;
        param.multiplier = value;
        numbers.meter_params << param;
    }
    return with_meters({numbers});
}

} // namespace

class TestMetersFileText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void same_bytes_as_the_stream_writer_data()
    {
        QTest::addColumn<MeterConfiguration>("config");

        QTest::newRow("no meters") << MeterConfiguration{};

        MeterConfiguration defaults;
        // 200 meters of 41 parameters each give 8200 parameter elements.
        for (uint32_t modem = 1; modem <= 200; ++modem)
            defaults.meters.insert(modem, IEC_Controller_Configurator::create_default_list_parameters_for_meter(modem, uint16_t(modem), -1));
        QTest::newRow("200 default meters") << defaults;

        // The extremes are an id above INT_MAX, address 65535, the int16 limits and a parameter
        // address of -1.
        Meter every = meter(4000000000u, 65535, {parameter_with_every_field(), parameter("255.255.255.255.255.255", -1)});
        every.time_zone = -32768;
        every.power_control_bit = 32767;
        MeterConfiguration every_field = with_meters({every, meter(0, 0, {parameter("0.0.0.0.0.0", 0)})});
        every_field.meter_timeout = 45;
        every_field.common_asdu = 3;
        every_field.clock_synchronization = true;
        every_field.time_zone_uspd = -3600;
        every_field.global_meter_params.voltage_units = -1;
        every_field.global_meter_params.power_units = 2;
        every_field.global_meter_params.coeff_transform_u = 65535;
        every_field.global_meter_params.coeff_transform_i = 600;
        // Deltas run 0.1, 1.3, 16.9 and so on, ×13 per group, each percent being -7 × delta, so no
        // two values print alike.
        double step = 0.1;
        for (const ApertureGroupName &group : aperture_group_names) {
            every_field.global_meter_params.apertures[group.type] = Apertures{step, -step * 7};
            step *= 13;
        }
        QTest::newRow("every field set") << every_field;

        // The values cover signed zero, the smallest subnormal 5e-324, the 1e16, 1e17 and 1e21
        // range where 'g' switches to exponent notation, and 16777217 = 2^24 + 1, which a float
        // cannot hold.
        QTest::newRow("numbers: zeros, ties, extremes") << with_numbers(
            {0.0, -0.0, 0.5, -594.015625, 1.0 / 3, 1e-5, 1e-4, 123456.789, 1e16, 1e17, 1e21, 5e-324,
             std::numeric_limits<double>::max(), -std::numeric_limits<double>::min(), 16777217.0});
        QTest::newRow("numbers: infinities and nan") << with_numbers(
            {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
             std::nan(""), -std::nan("")});

        // Markup characters must be escaped exactly as the stream writer escapes them.
        QTest::newRow("multiplier: markup characters")
            << with_multiplier(QStringLiteral("<a href=\"x\">&amp;'</a>"));
        // Whitespace inside an attribute must come out byte for byte as the stream writer writes
        // it.
        QTest::newRow("multiplier: tab and line breaks") << with_multiplier(QStringLiteral("1\t2\n3\r4"));
        // The last character lies outside the Basic Multilingual Plane, a surrogate pair in
        // QString, and must be written as four UTF-8 bytes.
        QTest::newRow("multiplier: non-ASCII") << with_multiplier(QString::fromUtf8("1,5 \u00d7 \u0434 \u20ac \U0001D11E"));
        QTest::newRow("multiplier: empty") << with_multiplier(QString());
        QTest::newRow("multiplier: integer") << with_multiplier(-7);
        QTest::newRow("multiplier: double") << with_multiplier(0.1);
        // A 5000-digit value checks a single attribute far longer than all others.
        QTest::newRow("multiplier: longer than the estimate") << with_multiplier(QString(5000, QLatin1Char('9')));
    }

    void same_bytes_as_the_stream_writer()
    {
        QFETCH(MeterConfiguration, config);
        const std::optional<QByteArray> text = meters_file_text(config);
        // Every row here must format, so an empty optional fails the slot.
        QVERIFY(text);
        QCOMPARE(*text, stream_writer_text(config));
    }

    // XML 1.0 holds none of these; a file with them would no longer be read.
    void characters_xml_cannot_hold_are_refused_data()
    {
        QTest::addColumn<QString>("multiplier");
        // Below U+0020 XML 1.0 allows only tab, line feed and carriage return, so U+0001, U+000B
        // and U+000C have no valid form.
        QTest::newRow("control character") << QStringLiteral("1\x01");
        QTest::newRow("vertical tab") << QStringLiteral("1\v");
        QTest::newRow("form feed") << QStringLiteral("1\f");
        QTest::newRow("U+FFFE") << QString(QChar(0xFFFE));
        QTest::newRow("U+FFFF") << QString(QChar(0xFFFF));
        // A high surrogate followed by "1" is no pair, so it cannot be encoded.
        QTest::newRow("lone high surrogate") << QString(QChar(0xD834)) + "1";
        QTest::newRow("lone low surrogate") << QString(QChar(0xDD1E));
    }

    void characters_xml_cannot_hold_are_refused()
    {
        QFETCH(QString, multiplier);
        // Refusal shows as an empty optional, not as partial text.
        QVERIFY(!meters_file_text(with_multiplier(multiplier)));
    }
};


QTEST_GUILESS_MAIN(TestMetersFileText)
#include "tst_meters_file_text.moc"
