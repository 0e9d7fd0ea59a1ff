// Events for a CA that no master is bound to are kept, across a restart of the daemon, and
// follow the interrogation of the next master of that CA with their own time tags; they leave
// only once a master has acknowledged them.
#include "e2e_fixture.h"
#include "raw_peer.h"

#include <QFileInfo>
#include <QtTest>

using iec60870::Asdu;
using iec60870::Cot;
using iec60870::InformationObject;
using iec60870::TypeId;

namespace {

constexpr quint16 iec_port = 2404;
constexpr uint32_t meter_id = 7001;
constexpr int meter_ca = 100;
constexpr qint64 first_s = 1712318400;
constexpr int per_message = 5;

// Event n: input n % 12 + 1, set in every other run of twelve, at second n of the run.
int input_of(int n) { return n % 12 + 1; }
bool set_in(int n) { return (n / 12) % 2 == 1; }

QByteArray events_message(int first)
{
    QJsonArray entries;
    for (int n = first; n < first + per_message; ++n)
        entries.append(input_event((n % 12) | (set_in(n) ? 0x40 : 0), first_s + n));
    return input_events_json(meter_id, entries);
}

} // namespace

class TestE2eEventBuffer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void eventsWaitForTheNextMasterAcrossARestart()
    {
        constexpr int events = 200;
        BusClient bus;
        QVERIFY(bus.connect());
        QVERIFY(bus.purge(bus_defaults::scada_queue));
        DaemonProcess daemon;
        XmlConfig cfg;
        XmlMeter meter = measuring_meter(meter_id, meter_ca, 1);
        meter.params.append(status_word_param());
        cfg.meters = {meter};
        QVERIFY(write_meters_xml(daemon.dir(), cfg));
        QFile ini(daemon.dir() + "/iec_settings.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(bus_defaults::settings_ini() + "[log]\nstatus_log_interval=1\n");
        ini.close();
        const auto publish_events = [&](int from, int to) {
            for (int n = from; n < to; n += per_message) {
                if (!bus.publish(bus_defaults::exchange, bus_defaults::scada_routing_key, events_message(n)))
                    return false;
            }
            return true;
        };

        // Half the events with no master, kept for the meter's CA and for 65535 alike.
        QVERIFY(daemon.start());
        int mark = daemon.mark();
        QVERIFY(publish_events(0, events / 2));
        QVERIFY(daemon.waitForLog(QStringLiteral("buffered events %1;").arg(events), 30000, mark));
        daemon.stop();
        QVERIFY(QFileInfo(daemon.dir() + "/iec_events.journal").size() > 0);

        mark = daemon.mark();
        QVERIFY(daemon.start());
        QVERIFY(daemon.waitForLog(QStringLiteral("Event buffer: %1 events kept from iec_events.journal").arg(events),
                                  10000, mark));
        QVERIFY(publish_events(events / 2, events));
        QVERIFY(daemon.waitForLog(QStringLiteral("buffered events %1;").arg(2 * events), 30000, mark));

        // A master that drops before acknowledging anything takes nothing away.
        {
            RawPeer dropping(iec_port);
            QTRY_VERIFY(dropping.isOpen());
            dropping.startDataTransfer();
            QTRY_VERIFY(dropping.hasFrame("68 04 0B 00 00 00"));
            dropping.sendHex("68 0E 00 00 00 00 64 01 06 00 64 00 00 00 00 14");
            QTRY_COMPARE(dropping.iFrameCount(), iec60870::ApciParameters().k);
            QVERIFY(daemon.waitForLog(QStringLiteral("bound to CA %1: %2 events kept while no master was bound "
                                                     "follow its interrogation")
                                          .arg(meter_ca)
                                          .arg(events),
                                      10000, mark));
        }
        QVERIFY(daemon.waitForLog("Connection closed", 10000, mark));

        mark = daemon.mark();
        TestMaster scada;
        QVERIFY(scada.connectAndActivate(iec_port));
        QVERIFY(!with_cause(scada.interrogate(meter_ca), Cot::ActivationTermination).isEmpty());
        QVERIFY(scada.waitFor([](const QList<Asdu> &all) {
            return with_cause(all, Cot::Spontaneous).size() >= events;
        }, 30000));
        // The answer first, then every event in order with its own time tag.
        int terminated = 0;
        while (scada.received.at(terminated).cot() != Cot::ActivationTermination)
            QVERIFY(scada.received.at(terminated++).cot() != Cot::Spontaneous);
        const QList<Asdu> kept = with_cause(scada.received, Cot::Spontaneous);
        QCOMPARE(kept.size(), events);
        const uint64_t meter_offset_ms = uint64_t(meter.time_zone) * 3600 * 1000;
        for (int n = 0; n < events; ++n) {
            const Asdu &asdu = kept.at(n);
            QCOMPARE(asdu.type(), TypeId::M_SP_TB_1);
            QCOMPARE(asdu.ca(), uint16_t(meter_ca));
            QCOMPARE(asdu.objects().size(), size_t(1));
            const InformationObject &io = asdu.objects().front();
            QCOMPARE(io.ioa, uint32_t(input_of(n)));
            QCOMPARE(io.state, set_in(n));
            QCOMPARE(io.time->toMsTimestamp(), uint64_t(first_s + n) * 1000 + meter_offset_ms);
        }

        // Acknowledged, they leave the buffer and the journal; those kept for 65535 stay.
        QVERIFY(daemon.waitForLog(QStringLiteral("buffered events %1;").arg(events), 30000, mark));
        daemon.stop();
        mark = daemon.mark();
        QVERIFY(daemon.start());
        QVERIFY(daemon.waitForLog(QStringLiteral("Event buffer: %1 events kept from iec_events.journal for the "
                                                 "next master of their CA (CAs 65535)")
                                      .arg(events),
                                  10000, mark));
    }
};

QTEST_GUILESS_MAIN(TestE2eEventBuffer)
#include "tst_e2e_event_buffer.moc"
