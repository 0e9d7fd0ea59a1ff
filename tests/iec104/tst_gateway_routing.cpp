/*
 * Checks where one meter's spontaneous data goes and in which form. Masters bound to the meter's
 * CA get time-tagged ASDUs, and masters bound to 65535 get untimed ones. one_meter builds the
 * configuration. Each test makes a GatewayRig, connects TestMasters through rig.master, feeds
 * readings through rig.reading and inspects what each master received. Further cases cover the
 * time zone in the time tag, losing a binding on close or on STOPDT/STARTDT, and skipping
 * addresses that a common ASDU would push beyond 24 bits.
 */
#include "gateway_rig.h"

#include <QtTest>

using iec60870::Asdu;
using iec60870::Cot;
using iec60870::TypeId;

namespace {

constexpr uint32_t meter_id = 4001;
constexpr int meter_ca = 10;
constexpr qint64 reading_s = 1712318400; // 2024-04-05 12:00:00 UTC

// Builds a single meter with voltage at IOA 132 followed by the status word parameter. time_zone
// is in hours and becomes the offset the tests expect in every time tag.
XmlConfig one_meter(int time_zone = 3)
{
    XmlMeter m;
    m.modem_id = meter_id;
    m.asdu_ca = meter_ca;
    m.time_zone = time_zone;
    XmlParam voltage;
    voltage.obis = "1.0.32.7.0.255";
    voltage.ioa = 132;
    m.params = {voltage, status_word_param()};
    XmlConfig cfg;
    cfg.meters = {m};
    return cfg;
}

} // namespace

// Which masters receive a meter's spontaneous data, and in which form.
class TestGatewayRouting : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readingReachesEveryBindingInItsForm_data()
    {
        QTest::addColumn<QList<int>>("bindings");
        // In both orders of binding, so whichever entry comes first in the
        // client table, every binding gets its share.
        QTest::newRow("meter CA, then 65535") << QList<int>{meter_ca, 65535};
        QTest::newRow("65535, then meter CA") << QList<int>{65535, meter_ca};
        // With six bindings, each master must still get exactly two ASDUs, so a reading is neither
        // dropped nor duplicated when several entries share a CA.
        QTest::newRow("three of each") << QList<int>{65535, meter_ca, 65535, meter_ca, 65535, meter_ca};
    }

    void readingReachesEveryBindingInItsForm()
    {
        QFETCH(QList<int>, bindings);
        GatewayRig rig(one_meter());
        QVERIFY(rig.started);
        QList<TestMaster *> masters;
        for (const int ca : bindings)
            masters.append(&rig.master(ca));
        TestMaster &unbound = rig.master();

        // status_word(0x5) sets bits 0 and 2, which the checks below expect as single points 0 and
        // 2 on and point 1 off.
        rig.reading(meter_id, reading_s, {{"0100200700FF", 230.5}}, status_word(0x5));

        for (int i = 0; i < masters.size(); ++i) {
            TestMaster &m = *masters[i];
            // A master bound to 65535 is checked for the untimed types; any other entry here is
            // the meter's CA and is checked for the time-tagged types.
            const bool broadcast = bindings[i] == 65535;
            // One measured-value ASDU and one status-word ASDU, once.
            QVERIFY(m.waitForSpontaneous(2));
            const QList<Asdu> got = m.spontaneous();
            QCOMPARE(got.size(), 2);
            // The first ASDU holds the voltage: M_ME_NC_1 without time for 65535, M_ME_TF_1 with
            // time for the meter CA.
            QCOMPARE(got[0].type(), broadcast ? TypeId::M_ME_NC_1 : TypeId::M_ME_TF_1);
            QCOMPARE(got[0].ca(), uint16_t(meter_ca));
            QCOMPARE(got[0].objectCount(), 1);
            const auto &value = got[0].objects()[0];
            QCOMPARE(value.ioa, 132u);
            QCOMPARE(value.floatValue, 230.5f);
            QCOMPARE(value.quality, uint8_t(0));
            QCOMPARE(value.time.has_value(), !broadcast);
            if (!broadcast) // the meter's local time: UTC + 3 h
                QCOMPARE(value.time->toMsTimestamp(), uint64_t(reading_s * 1000 + 3 * 3600000));

            QCOMPARE(got[1].type(), broadcast ? TypeId::M_SP_NA_1 : TypeId::M_SP_TB_1);
            // The second ASDU carries all 16 bits of the status word as single points, in bit
            // order.
            QCOMPARE(got[1].objectCount(), 16);
            QCOMPARE(got[1].objects()[0].state, true);
            QCOMPARE(got[1].objects()[1].state, false);
            QCOMPARE(got[1].objects()[2].state, true);
        }
        // Everything is on the wire by now; the master bound to CA 0 got none of it.
        QVERIFY(unbound.received.isEmpty());
    }

    void timeTagCarriesTheMeterTimeZone_data()
    {
        QTest::addColumn<int>("time_zone");
        QTest::newRow("UTC+3") << 3;
        QTest::newRow("UTC-5") << -5;
        // 700 h * 3,600,000 ms overflows 32 bits.
        QTest::newRow("700 hours") << 700;
    }

    void timeTagCarriesTheMeterTimeZone()
    {
        QFETCH(int, time_zone);
        GatewayRig rig(one_meter(time_zone));
        TestMaster &scada = rig.master(meter_ca);
        rig.reading(meter_id, reading_s, {{"0100200700FF", 1.0}});
        QVERIFY(scada.waitForSpontaneous(1));
        // The expected tag is reading_s * 1000 + time_zone * 3,600,000, computed in 64 bits
        // through the qint64 cast. For example, UTC-5 subtracts 18,000,000 ms, and 700 h adds
        // 2,520,000,000 ms.
        const iec60870::InformationObject object = scada.spontaneous()[0].objects()[0];
        QCOMPARE(qint64(object.time->toMsTimestamp()),
                 reading_s * 1000 + qint64(time_zone) * 3600000);
    }

    void closingRemovesTheBinding()
    {
        LogCapture log;
        GatewayRig rig(one_meter());
        TestMaster &leaving = rig.master(meter_ca);
        TestMaster &staying = rig.master(meter_ca);
        QVERIFY(leaving.close());
        // Waits up to 10 s for the log line and requires it exactly once: the closed master
        // removed, the other still active.
        QTRY_COMPARE_WITH_TIMEOUT(LogCapture::count("Removed clients count: 1 Activated clients count: 1"), 1, 10000);

        // The remaining binding still gets the meter's data.
        rig.reading(meter_id, reading_s, {{"0100200700FF", 1.0}});
        QVERIFY(staying.waitForSpontaneous(1));
    }

    // Under a common ASDU a meter CA of 10000 puts IOA 132 at 20,000,132, beyond 24 bits: it is
    // skipped with a log line, never sent as the wrapped 3,222,916 of another meter's block.
    void addressesBeyond24BitsAreNeverSent()
    {
        XmlParam voltage;
        voltage.obis = "1.0.32.7.0.255";
        voltage.ioa = 132;
        XmlMeter far;
        far.modem_id = 4011;
        far.asdu_ca = 10000;
        far.params = {voltage};
        XmlMeter near = far;
        near.modem_id = 4012;
        near.asdu_ca = 1611;
        near.params[0].ioa = 916;
        XmlConfig cfg;
        cfg.meters = {far, near};
        // With common ASDU 0, each meter's IOAs sit at asdu_ca * 2000 + ioa. The near meter's 1611
        // * 2000 + 916 = 3,222,916 is exactly where the far meter's 20,000,132 would land once
        // wrapped to 24 bits.
        cfg.common_asdu = 0;
        LogCapture log;
        GatewayRig rig(cfg);
        // The skip is logged while the rig starts, before any master connects or any reading
        // arrives.
        QCOMPARE(LogCapture::count("Parameter skipped: address beyond 24 bits. meter: 4011 "
                                   "asdu_ca: 10000 ioa: 132"),
                 1);
        TestMaster &scada = rig.master(0);

        rig.reading(4011, reading_s, {{"0100200700FF", 1.0}});
        rig.reading(4012, reading_s, {{"0100200700FF", 2.0}});
        QVERIFY(scada.waitForSpontaneous(1));
        QCOMPARE(objects_of(scada.spontaneous()).size(), 1);
        // Only the near meter's value arrives, at its own address. The far meter's reading
        // produces nothing.
        QCOMPARE(objects_of(scada.spontaneous())[0].ioa, 3222916u);
        QCOMPARE(objects_of(scada.spontaneous())[0].floatValue, 2.0f);

        // The interrogation holds the near meter's modem number and value only.
        const auto answer = objects_of(with_cause(scada.interrogate(0), Cot::InterrogatedByStation));
        // Both IOAs, 3,222,100 for the modem number and 3,222,916 for the voltage, divide by 2000
        // to 1611, so none belongs to the far meter.
        QCOMPARE(answer.size(), 2);
        for (const auto &o : answer)
            QCOMPARE(o.ioa / 2000, 1611u);
    }

    void stopAndStartResetsTheBindingToZero()
    {
        GatewayRig rig(one_meter());
        TestMaster &restarted = rig.master(meter_ca);
        TestMaster &witness = rig.master(meter_ca);
        QVERIFY(restarted.stopDataTransfer());
        QVERIFY(restarted.startDataTransfer());

        rig.reading(meter_id, reading_s, {{"0100200700FF", 1.0}});
        QVERIFY(witness.waitForSpontaneous(1));
        // This is checked only after the witness got the reading, so the reading was already
        // delivered when the restarted master showed nothing.
        QVERIFY(restarted.spontaneous().isEmpty());

        // Interrogating binds it again.
        restarted.interrogate(meter_ca);
        // A new timestamp and value make this a change that goes out again.
        rig.reading(meter_id, reading_s + 1, {{"0100200700FF", 2.0}});
        QVERIFY(restarted.waitForSpontaneous(1));
    }
};

QTEST_GUILESS_MAIN(TestGatewayRouting)
#include "tst_gateway_routing.moc"
