/*
 * Checks the plain meter data model: the default values of MeterParams, Meter and
 * GlobalMeterParams, lookup of a parameter by OBIS code, copy semantics of a Meter, the default
 * parameter list the configurator builds for one meter, and a round trip of global settings
 * through a configurator that saves to a file. Each slot builds its own objects, so the slots
 * share no state and may run in any order.
 */
#include <QtTest>

#include "config_test_helpers.h"

using namespace config_test;

class TestMeterModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void defaults()
    {
        const MeterParams param;
        QCOMPARE(param.iec_address, 0);
        QVERIFY(param.obis == OBIS{});
        QVERIFY(param.is_send);
        QCOMPARE(param.k, 1.0f);
        QCOMPARE(param.b, 0.0f);
        // The zero bounds hold the float constant widened to double, not the decimal 0.001, so the
        // comparison must widen the same float; the next check pins that exact double.
        QCOMPARE(param.zero_left, double(-0.001f));
        QCOMPARE(param.zero_right, double(0.001f));
        QCOMPARE(param.zero_right, 0.0010000000474974513);
        // The default multiplier is a QVariant holding an int, not a double or text.
        QCOMPARE(param.multiplier.type(), QVariant::Int);
        QCOMPARE(param.multiplier.toInt(), 1);
        QCOMPARE(param.unit_ratio, UNIT);
        QCOMPARE(param.mode_rw, 1);
        QVERIFY(param.internal_params.isEmpty());

        const Meter meter;
        QCOMPARE(meter.modem_id, 0u);
        QCOMPARE(meter.asdu_ca, uint16_t(0));
        QCOMPARE(meter.time_zone, int16_t(3));
        QCOMPARE(meter.power_control_bit, int16_t(-1));

        const GlobalMeterParams global;
        QCOMPARE(global.coeff_transform_u, uint16_t(1));
        QCOMPARE(global.coeff_transform_i, uint16_t(1));
        // With the size fixed at five and the loop finding every named group, each group of
        // aperture_group_names has its own entry.
        QCOMPARE(global.apertures.size(), 5);
        for (const ApertureGroupName &group : aperture_group_names)
            QVERIFY(global.apertures.contains(group.type));
    }

    void parameter_by_obis()
    {
        Meter meter;
        // A meter with no parameters yields an empty optional, not a default parameter.
        QVERIFY(!meter.get_parameter_by_OBIS(telesig_obis).has_value());

        MeterParams child = parameter("0.0.96.3.8.255", 9);
        MeterParams with_child = parameter("1.0.32.7.0.255", 132);
        with_child.internal_params << child;
        // Two top-level entries share one code; the result 201 rather than 999 shows that the
        // first match in list order wins.
        meter.meter_params << with_child << parameter("0.0.96.3.7.255", 201)
                           << parameter("0.0.96.3.7.255", 999);
        QCOMPARE(meter.get_parameter_by_OBIS(telesig_obis)->iec_address, 201);
        // Children are not searched.
        QVERIFY(!meter.get_parameter_by_OBIS(telesig_obis_invert_bits).has_value());
    }

    void copies_are_deep()
    {
        Meter meter = config_test::meter(1, 2, {parameter("1.0.32.7.0.255", 132)});
        meter.meter_params[0].k = 5.0f;
        // The copy is taken after k was set, so it must carry k = 5, while its own address change
        // must not reach the original.
        Meter copy = meter;
        copy.meter_params[0].iec_address = 7;
        QCOMPARE(meter.meter_params[0].iec_address, 132);
        QCOMPARE(copy.meter_params[0].k, 5.0f);
    }

    void default_parameter_list()
    {
        // Arguments are modem id 8088080, common address 1000 and power control bit -1; the time
        // zone is not an argument and comes out as 3.
        const Meter meter = IEC_Controller_Configurator::create_default_list_parameters_for_meter(8088080, 1000, -1);
        QCOMPARE(meter.modem_id, 8088080u);
        QCOMPARE(meter.asdu_ca, uint16_t(1000));
        QCOMPARE(meter.power_control_bit, int16_t(-1));
        QCOMPARE(meter.time_zone, int16_t(3));
        // The list has a fixed length and a fixed order, from 1.0.1.7.0.255 at 101 to
        // 0.0.96.11.8.255 at 1008.
        QCOMPARE(meter.meter_params.size(), 41);
        QCOMPARE(get_string_OBIS_from_OBIS(meter.meter_params.first().obis), QString("1.0.1.7.0.255"));
        QCOMPARE(meter.meter_params.first().iec_address, 101);
        QCOMPARE(get_string_OBIS_from_OBIS(meter.meter_params.last().obis), QString("0.0.96.11.8.255"));
        QCOMPARE(meter.meter_params.last().iec_address, 1008);

        int writable = 0;
        int text_multipliers = 0;
        QSet<int> addresses;
        for (const MeterParams &param : meter.meter_params) {
            // mode_rw 2 marks the one writable entry, and it must be the telecontrol code.
            if (param.mode_rw == 2) {
                ++writable;
                QVERIFY(param.obis == telecontrol_obis);
            }
            // Exactly one multiplier is kept as the text "0", on the invert-bits code; all the
            // others are non-text.
            if (param.multiplier.type() == QVariant::String) {
                ++text_multipliers;
                QVERIFY(param.obis == telesig_obis_invert_bits);
                QCOMPARE(param.multiplier.toString(), QString("0"));
            }
            // Every address lies in 1..1999, and together with the set size of 41 no two entries
            // share one.
            QVERIFY(param.iec_address > 0 && param.iec_address < 2000);
            addresses.insert(param.iec_address);
            // Every code of the fixed table takes its address from there.
            const QByteArray key = get_array_OBIS_from_OBIS(param.obis);
            if (map_iec_obis.contains(key))
                QCOMPARE(param.iec_address, map_iec_obis.value(key));
        }
        QCOMPARE(writable, 1);
        QCOMPARE(text_multipliers, 1);
        QCOMPARE(addresses.size(), 41);
        // Fixed indices pin the order inside the list: the codes at 24 and 31 and the address 1000
        // at 32.
        QCOMPARE(get_string_OBIS_from_OBIS(meter.meter_params.at(24).obis), QString("0.0.96.3.7.255"));
        QCOMPARE(get_string_OBIS_from_OBIS(meter.meter_params.at(31).obis), QString("0.0.96.3.2.255"));
        QCOMPARE(meter.meter_params.at(32).iec_address, 1000);

        // The power control bit is passed straight through, here 12.
        const Meter other = IEC_Controller_Configurator::create_default_list_parameters_for_meter(7, 3, 12);
        QCOMPARE(other.power_control_bit, int16_t(12));
    }

    void global_settings()
    {
        // The configurator saves under the temporary directory, which is removed with its contents
        // when the slot returns.
        QTemporaryDir dir;
        IEC_Controller_Configurator registry(nullptr, dir.filePath("meters_for_scada.xml"));
        GlobalMeterParams params;
        params.voltage_units = 2;
        params.power_units = 3;
        params.coeff_transform_u = 100;
        params.coeff_transform_i = 40;
        params.apertures.remove(GR_FREQ); // a missing group reads as zeros
        // The second value lands in percent, as the 2.5 read back below shows.
        params.apertures[GR_U] = Apertures{1.5, 2.5};
        registry.set_global_meter_params(params);

        GlobalMeterParams stored = registry.get_global_meter_params();
        QCOMPARE(stored.voltage_units, 2);
        QCOMPARE(stored.coeff_transform_i, uint16_t(40));
        // After the round trip the map again has five groups, the removed one coming back with
        // zero delta.
        QCOMPARE(stored.apertures.size(), 5);
        QCOMPARE(stored.apertures.value(GR_U).percent, 2.5);
        QCOMPARE(stored.apertures.value(GR_FREQ).delta, 0.0);
    }
};

// Runs without a GUI application; the moc include is needed because the Q_OBJECT class is declared
// in this .cpp file.
QTEST_GUILESS_MAIN(TestMeterModel)
#include "tst_meter_model.moc"
