#include "gateway_rig.h"
#include "power/power_checker.h"

#include <QSignalSpy>
#include <QtTest>

using iec60870::Asdu;
using iec60870::Cot;

namespace {

constexpr int grace_ms = 300;

Meter meter(uint32_t id, int16_t power_control_bit)
{
    Meter m;
    m.modem_id = id;
    m.power_control_bit = power_control_bit;
    return m;
}

// Every (meter, valid) pair the checker reported.
using Reports = QList<QPair<uint32_t, bool>>;
// (input, is_set) events in order.
using Events = QList<QPair<int, bool>>;

Reports reports(const QSignalSpy &spy)
{
    Reports out;
    for (const QList<QVariant> &args : spy)
        out.append({args[0].value<uint32_t>(), args[1].toBool()});
    return out;
}

} // namespace

// Power-input supervision with the grace period shortened for tests.
class TestPowerChecker : public QObject {
    Q_OBJECT

    // A meter whose input 1 drops now; once it is reported invalid, every
    // timer started before it has had its chance to fire.
    static void wait_for_witness(PowerChecker &checker, QSignalSpy &spy)
    {
        const Meter witness = meter(999, 0);
        checker.check_power_no_common_asdu(witness, 1, false);
        QTRY_VERIFY_WITH_TIMEOUT(reports(spy).contains({999, false}), 10000);
        QTest::qWait(grace_ms); // timers started in the same instant, coarse slack
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("IEC_TEST_POWER_GRACE_MS", QByteArray::number(grace_ms));
        qRegisterMetaType<uint32_t>("uint32_t"); // for the spies
    }

    void powerInputEvents_data()
    {
        QTest::addColumn<int16_t>("power_control_bit");
        QTest::addColumn<Events>("events");
        QTest::addColumn<Reports>("expected");

        QTest::newRow("cleared and silent: invalid once")
            << int16_t(3) << Events{{4, false}} << Reports{{7, false}};
        QTest::newRow("cleared then set: valid, never invalid")
            << int16_t(3) << Events{{4, false}, {4, true}} << Reports{{7, true}};
        QTest::newRow("set while valid is reported again")
            << int16_t(3) << Events{{4, true}} << Reports{{7, true}};
        QTest::newRow("other input ignored")
            << int16_t(3) << Events{{3, false}, {5, false}} << Reports{};
        QTest::newRow("no power input ignored")
            << int16_t(-1) << Events{{0, false}, {1, false}} << Reports{};
    }

    void powerInputEvents()
    {
        QFETCH(int16_t, power_control_bit);
        QFETCH(Events, events);
        QFETCH(Reports, expected);

        PowerChecker checker;
        QSignalSpy spy(&checker, &PowerChecker::data_valid_for_meter);
        for (const auto &e : events)
            checker.check_power_no_common_asdu(meter(7, power_control_bit), uint8_t(e.first),
                                               e.second);
        wait_for_witness(checker, spy);
        Reports got = reports(spy);
        got.removeAll({999, false});
        QCOMPARE(got, expected);
    }

    void removedMeterNeverFires()
    {
        PowerChecker checker;
        QSignalSpy spy(&checker, &PowerChecker::data_valid_for_meter);
        checker.check_power_no_common_asdu(meter(7, 3), 4, false);
        checker.remove_meter(7);
        wait_for_witness(checker, spy);
        QCOMPARE(reports(spy), (Reports{{999, false}}));
    }

    void commonModeCoversAllMeters()
    {
        PowerChecker checker;
        QSignalSpy all(&checker, &PowerChecker::all_data_valid);
        checker.check_power_common_asdu(meter(7, 3), 4, false);
        QTRY_COMPARE_WITH_TIMEOUT(all.size(), 1, 10000);
        QCOMPARE(all[0][0].toBool(), false);
        checker.check_power_common_asdu(meter(8, 0), 1, true);
        QCOMPARE(all.size(), 2);
        QCOMPARE(all[1][0].toBool(), true);
    }

    // With a common CA, one meter's power loss marks every meter invalid and
    // re-sends every image; power back re-sends them valid.
    void gatewayResendsAllImagesInCommonMode()
    {
        XmlParam voltage;
        voltage.obis = "1.0.32.7.0.255";
        voltage.ioa = 132;
        XmlMeter a;
        a.modem_id = 4401;
        a.asdu_ca = 1;
        a.power_control_bit = 3;
        a.params = {voltage, status_word_param()};
        XmlMeter b = a;
        b.modem_id = 4402;
        b.asdu_ca = 2;
        b.power_control_bit = -1;
        XmlConfig cfg;
        cfg.meters = {a, b};
        cfg.common_asdu = 7;
        GatewayRig rig(cfg);
        TestMaster &scada = rig.master(7);
        rig.reading(4401, 1712318400, {{"0100200700FF", 231}}, status_word(0xF));
        rig.reading(4402, 1712318400, {{"0100200700FF", 232}}, status_word(0x1));
        QVERIFY(scada.waitForSpontaneous(4));
        scada.received.clear();

        const auto image_of = [&scada](uint8_t quality) {
            // modem number, value and 16 points per meter, each with quality
            const auto objects = objects_of(scada.spontaneous());
            int count = 0;
            for (const auto &o : objects)
                count += (o.ioa % 2000 == 100 || o.ioa % 2000 == 132 || o.ioa % 2000 <= 16)
                         && o.quality == quality;
            return count;
        };
        rig.gateway->process_event_message_to_scada(QJsonDocument::fromJson(
            input_events_json(4401, {input_event(0x03, 1712318401)})).object());
        QTRY_VERIFY_WITH_TIMEOUT(image_of(iec60870::QualityInvalid) >= 2 * 18, 10000);
        QVERIFY(!rig.state(4401).valid);
        QVERIFY(!rig.state(4402).valid);

        scada.received.clear();
        rig.gateway->process_event_message_to_scada(QJsonDocument::fromJson(
            input_events_json(4401, {input_event(0x43, 1712318402)})).object());
        QTRY_VERIFY_WITH_TIMEOUT(image_of(iec60870::QualityGood) >= 2 * 18 + 1, 10000);
        QVERIFY(rig.state(4402).valid);
    }

    // Under a common CA one meter's power loss re-sends the image of every meter to the master
    // that reads it: each meter's value arrives flagged invalid, none is dropped on the way.
    void commonModeResendReachesTheMasterWhole_data()
    {
        QTest::addColumn<int>("meters");
        QTest::newRow("60 meters") << 60;
        QTest::newRow("1000 meters") << 1000;
    }
    void commonModeResendReachesTheMasterWhole()
    {
        QFETCH(int, meters);
        XmlParam voltage;
        voltage.obis = "1.0.32.7.0.255";
        voltage.ioa = 132;
        XmlConfig cfg;
        cfg.common_asdu = 7;
        for (int i = 0; i < meters; ++i) {
            XmlMeter m;
            m.modem_id = uint32_t(4601 + i);
            m.asdu_ca = uint16_t(i + 1);
            m.power_control_bit = i == 0 ? 3 : -1;
            m.params = {voltage, status_word_param()};
            cfg.meters.append(m);
        }
        GatewayRig rig(cfg);
        TestMaster &scada = rig.master(7);
        // The first readings one by one (value and 16 inputs each), so that only the re-send
        // is a burst.
        for (int i = 0; i < meters; ++i) {
            rig.reading(uint32_t(4601 + i), 1712318400, {{"0100200700FF", 200 + i}}, status_word(0x9));
            QVERIFY(scada.waitFor([i](const QList<Asdu> &all) {
                return objects_of(with_cause(all, Cot::Spontaneous)).size() >= (i + 1) * 17;
            }));
        }
        scada.received.clear();

        const auto invalid_values = [&scada] {
            QSet<uint32_t> ioas;
            for (const auto &o : objects_of(scada.spontaneous()))
                if (o.ioa % 2000 == 132 && o.quality == iec60870::QualityInvalid)
                    ioas.insert(o.ioa);
            return ioas.size();
        };
        rig.gateway->process_event_message_to_scada(QJsonDocument::fromJson(
            input_events_json(4601, {input_event(0x03, 1712318401)})).object());
        // The re-send ends with the last meter's value; nothing may be missing before it.
        QVERIFY(scada.waitFor([meters](const QList<Asdu> &all) {
            for (const auto &o : objects_of(with_cause(all, Cot::Spontaneous)))
                if (o.ioa == uint32_t(meters * 2000 + 132) && o.quality == iec60870::QualityInvalid)
                    return true;
            return false;
        }, 30000));
        QTRY_COMPARE_WITH_TIMEOUT(invalid_values(), meters, 10000);
    }
};


QTEST_GUILESS_MAIN(TestPowerChecker)
#include "tst_power_checker.moc"
