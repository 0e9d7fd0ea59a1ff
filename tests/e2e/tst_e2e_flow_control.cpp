#include "e2e_fixture.h"
#include "raw_peer.h"

#include <QTimer>
#include <QtTest>

namespace {

constexpr quint16 iec_port = 2404;
constexpr uint32_t meter_id = 6001;
constexpr int meter_ca = 30;
constexpr int values_per_reading = 20;
constexpr qint64 reading_s = 1712318400;

XmlMeter twenty_values()
{
    XmlMeter m;
    m.modem_id = meter_id;
    m.asdu_ca = meter_ca;
    for (int i = 0; i < values_per_reading; ++i) {
        XmlParam p;
        p.obis = QStringLiteral("1.0.%1.7.0.255").arg(i + 1);
        p.ioa = 101 + i;
        m.params.append(p);
    }
    return m;
}

// Reading n: every value differs from reading n - 1, so each reading is one ASDU to the
// broadcast master (20 untimed objects) and two to the CA-bound one.
QByteArray reading(int n)
{
    QVariantMap values;
    for (int i = 0; i < values_per_reading; ++i)
        values.insert(QString::asprintf("0100%02X0700FF", i + 1), n + i / 100.0);
    return reading_json(meter_id, reading_s + n, values);
}

} // namespace

// A master that reads slowly fills its queue; the daemon then stops taking readings from the
// bus (they wait at the broker) until the queue drains, and no master loses any of them.
class TestE2eFlowControl : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void slowMasterPausesTheBusAndNothingIsLost()
    {
        BusClient bus;
        QVERIFY(bus.connect());
        QVERIFY(bus.purge(bus_defaults::scada_queue));
        DaemonProcess daemon;
        XmlConfig cfg;
        cfg.meters = {twenty_values()};
        QVERIFY(write_meters_xml(daemon.dir(), cfg));
        QVERIFY(daemon.start());

        TestMaster fast;
        QVERIFY(fast.connectAndActivate(iec_port));
        QVERIFY(!fast.interrogate(meter_ca).isEmpty());
        fast.received.clear();

        // The slow master: bound to 65535, it acknowledges once a second, so the server can
        // send it only k = 12 frames a second.
        RawPeer slow(iec_port);
        QTRY_VERIFY(slow.isOpen());
        slow.startDataTransfer();
        QTRY_VERIFY(slow.hasFrame("68 04 0B 00 00 00"));
        slow.keepFrames = false;
        slow.sendHex("68 0E 00 00 00 00 64 01 06 00 FF FF 00 00 00 14");
        QTRY_VERIFY(slow.iFrameCount() >= 3); // confirmation, modem number, termination
        slow.acknowledge();
        const int before = slow.iFrameCount();
        QTimer slow_acks;
        connect(&slow_acks, &QTimer::timeout, &slow, &RawPeer::acknowledge);
        slow_acks.start(1000);

        const int readings = 6000;
        const int mark = daemon.mark();
        for (int n = 1; n <= readings; ++n)
            QVERIFY(bus.publish(bus_defaults::exchange, bus_defaults::scada_routing_key, reading(n)));
        QVERIFY(daemon.waitForLog("Bus intake paused", 60000, mark));

        // The slow master catches up; the bus is taken again and everything arrives.
        slow_acks.stop();
        slow.autoAcknowledgeEvery = 8;
        slow.acknowledge();
        QVERIFY(daemon.waitForLog("Bus intake resumed", 120000, mark));
        QTRY_COMPARE_WITH_TIMEOUT(slow.iFrameCount() - before, readings, 120000);
        QVERIFY(slow.isOpen());
        QTRY_COMPARE_WITH_TIMEOUT(objects_of(fast.spontaneous()).size(),
                                  readings * values_per_reading, 120000);
        QCOMPARE(daemon.logCount("at its bound of"), 0);
    }
};

QTEST_GUILESS_MAIN(TestE2eFlowControl)
#include "tst_e2e_flow_control.moc"
