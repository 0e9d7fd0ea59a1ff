/*
 * Checks the JSON export get_meters_for_scada_json() builds from the registry: the root keys, the
 * global values, meters keyed by modem id as decimal text, parameters keyed by their code in hex,
 * and the address shifted by the common ASDU. Before each slot init() resets the ConfigDir; some
 * slots then write their own XML with write_file and config_file before a configurator reads it.
 */
#include <QtTest>

#include <QJsonArray>

#include "config_test_helpers.h"

using namespace config_test;

class TestMetersJson : public QObject {
    Q_OBJECT

    ConfigDir files;
    // Bound after files is built, so it refers to files.path.
    const QString &path = files.path;

    QJsonObject export_of(const IEC_Controller_Configurator &registry)
    {
        return registry.get_meters_for_scada_json().object();
    }

private Q_SLOTS:
    void init()
    {
        QVERIFY(files.reset());
    }

    void empty_registry_gives_global_values()
    {
        // The file holds only common and global settings, no meter_param, and only two aperture
        // attributes.
        write_file(path, config_file(R"(<common_params meter_timeout="60" common_asdu="-1" clock_synchronization="1" time_zone_uspd="7200"/>
                                        <global_meter_params voltage_units="1" power_units="2" coeff_transform_u="10" coeff_transform_i="20" GrFreq_delta="0.5" GrPowerCoeff_percent="1.5"/>)"));
        IEC_Controller_Configurator registry(nullptr, path);
        const QJsonObject root = export_of(registry);
        // QJsonObject::keys() comes sorted alphabetically.
        QCOMPARE(root.keys(), (QStringList{"clock_synchronization", "common_asdu", "global_meter_params",
                                           "meter_timeout", "meters", "time_zone_uspd"}));
        QVERIFY(root.value("meters").isObject());
        // With no meters the key still holds an empty object.
        QVERIFY(root.value("meters").toObject().isEmpty());
        QCOMPARE(root.value("meter_timeout").toInt(), 60);
        QCOMPARE(root.value("common_asdu").toInt(), -1);
        // The file's "1" is exported as a JSON boolean.
        QCOMPARE(root.value("clock_synchronization"), QJsonValue(true));
        QCOMPARE(root.value("time_zone_uspd").toInt(), 7200);

        const QJsonObject global = root.value("global_meter_params").toObject();
        // 14 = 4 unit and coefficient fields + 5 groups × delta and percent; file names such as
        // GrPowerCoeff become gr_power_coeff.
        QCOMPARE(global.size(), 14);
        QCOMPARE(global.value("voltage_units").toInt(), 1);
        QCOMPARE(global.value("power_units").toInt(), 2);
        QCOMPARE(global.value("coeff_transform_u").toInt(), 10);
        QCOMPARE(global.value("coeff_transform_i").toInt(), 20);
        QCOMPARE(global.value("gr_freq_delta").toDouble(), 0.5);
        QCOMPARE(global.value("gr_power_coeff_percent").toDouble(), 1.5);
        // Aperture attributes absent from the file still export as the number 0.
        for (const char *key : {"gr_u_delta", "gr_u_percent", "gr_i_delta", "gr_i_percent", "gr_power_delta",
                                "gr_power_percent", "gr_freq_percent", "gr_power_coeff_delta"})
            QVERIFY2(global.value(key).isDouble() && global.value(key).toDouble() == 0.0, key);
    }

    void meters_and_parameters()
    {
        IEC_Controller_Configurator registry(nullptr, path);
        // The default meter is removed so the export holds only the meter built here.
        registry.remove_meter(QList<uint32_t>{8088080});
        Meter m = meter(4000000000u, 2, {});
        m.time_zone = -4;
        m.power_control_bit = 6;
        const MeterParams voltage = parameter_with_every_field();
        MeterParams mask = parameter("0.0.96.3.8.255", 202);
        mask.multiplier = 255;
        MeterParams replaced = parameter("1.0.1.7.0.255", 101);
        m.meter_params << voltage << mask << replaced;
        registry.change_meters({m});
        // A later entry with the same code wins in the export.
        registry.get_meters_for_scada()[4000000000u].meter_params << parameter("1.0.1.7.0.255", 111);

        const QJsonObject meters = export_of(registry).value("meters").toObject();
        QCOMPARE(meters.keys(), QStringList{"4000000000"});
        const QJsonObject meter_object = meters.value("4000000000").toObject();
        QCOMPARE(meter_object.value("asdu_ca").toInt(), 2);
        QCOMPARE(meter_object.value("time_zone").toInt(), -4);
        QCOMPARE(meter_object.value("power_control_bit").toInt(), 6);
        const QJsonObject params = meter_object.value("meter_params").toObject();
        // Each code becomes 12 upper-case hex digits, two per group: 1.0.32.7.0.255 gives
        // 0100200700FF.
        QCOMPARE(params.keys(), (QStringList{"0000600308FF", "0100010700FF", "0100200700FF"}));
        // The later entry, 111, wins over 101.
        QCOMPARE(params.value("0100010700FF").toObject().value("ioa").toInt(), 111);

        const QJsonObject v = params.value("0100200700FF").toObject();
        QCOMPARE(v.value("ioa").toInt(), 132);
        // -1 here matches the "off" rows of the shifted-address data.
        QCOMPARE(v.value("ioa_shift_asdu").toInt(), -1);
        QCOMPARE(v.value("is_send"), QJsonValue(false));
        QCOMPARE(v.value("delta").toDouble(), 0.5);
        QCOMPARE(v.value("percent").toDouble(), 12.75);
        QCOMPARE(v.value("k").toDouble(), 0.25);
        QCOMPARE(v.value("b").toDouble(), -1.5);
        QCOMPARE(v.value("zero_left").toDouble(), -0.125);
        QCOMPARE(v.value("zero_right").toDouble(), 1e-9);
        // A double multiplier stays a JSON number.
        QCOMPARE(v.value("multiplier"), QJsonValue(2.5));
        QCOMPARE(v.value("unit_ratio").toInt(), 2);
        QCOMPARE(v.value("mode_rw").toInt(), 2);
        // Children are exported as an array of ioa and is_send in list order.
        QCOMPARE(v.value("internal_params").toArray(),
                 (QJsonArray{QJsonObject{{"ioa", 1500}, {"is_send", true}},
                             QJsonObject{{"ioa", 1501}, {"is_send", false}}}));

        // The invert mask travels as text, and no children means no key at all.
        const QJsonObject invert = params.value("0000600308FF").toObject();
        // The int 255 is exported as text, so the type follows the code, not the variant type.
        QCOMPARE(invert.value("multiplier"), QJsonValue(QString("255")));
        QVERIFY(!invert.contains("internal_params"));
    }

    void shifted_address_follows_common_asdu_data()
    {
        QTest::addColumn<int>("common_asdu");
        QTest::addColumn<int>("shifted");
        // With address 5 on common address 2, 4005 = 2 × 2000 + 5 for any non-negative common
        // ASDU; a negative one is echoed as it stands.
        QTest::newRow("common asdu 3") << 3 << 4005;
        QTest::newRow("common asdu 0") << 0 << 4005;
        QTest::newRow("off") << -1 << -1;
        QTest::newRow("off, other negative") << -7 << -7;
    }
    void shifted_address_follows_common_asdu()
    {
        QFETCH(int, common_asdu);
        QFETCH(int, shifted);
        IEC_Controller_Configurator registry(nullptr, path);
        registry.change_meters({meter(9, 2, {parameter("1.0.32.7.0.255", 5)})});
        registry.set_common_asdu(common_asdu);
        const QJsonObject param = export_of(registry)
                                      .value("meters").toObject()
                                      .value("9").toObject()
                                      .value("meter_params").toObject()
                                      .value("0100200700FF").toObject();
        QCOMPARE(param.value("ioa_shift_asdu").toInt(), shifted);
        // The common ASDU itself is exported unchanged.
        QCOMPARE(export_of(registry).value("common_asdu").toInt(), common_asdu);
    }

    void default_meter_exports_every_parameter()
    {
        IEC_Controller_Configurator registry(nullptr, path);
        const QJsonObject meter_object = export_of(registry).value("meters").toObject().value("8088080").toObject();
        const QJsonObject params = meter_object.value("meter_params").toObject();
        QCOMPARE(params.size(), 41);
        for (const QString &key : params.keys()) {
            QCOMPARE(key, key.toUpper());
            QCOMPARE(key.size(), 12);
            const QJsonValue multiplier = params.value(key).toObject().value("multiplier");
            // Only the invert-bits code exports its multiplier as text; all the others are
            // numbers.
            QVERIFY2(key == "0000600308FF" ? multiplier.isString() : multiplier.isDouble(), qPrintable(key));
        }
    }
};

QTEST_GUILESS_MAIN(TestMetersJson)
#include "tst_meters_json.moc"
