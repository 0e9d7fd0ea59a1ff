#include "e2e_fixture.h"
#include "raw_peer.h"

#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QtTest>

#include <algorithm>

using iec60870::Asdu;
using iec60870::Cot;
using iec60870::InformationObject;

namespace {

constexpr quint16 iec_port = 2404;
constexpr uint16_t broadcast_ca = 65535;
constexpr int meter_count = 100;
constexpr int values_per_reading = 10;
constexpr qint64 reading_s = 1712318400;

uint32_t meter_id(int index) { return 7001 + uint32_t(index); }
int meter_ca(int index) { return 100 + index; }

// Reading n is for meter n % meter_count; its value i is n * 100 + i, exact in a short float,
// so every value names its reading.
float value_of(int n, int i) { return float(n * 100 + i); }

QList<XmlMeter> meters()
{
    QList<XmlMeter> all;
    for (int m = 0; m < meter_count; ++m)
        all.append(measuring_meter(meter_id(m), meter_ca(m), values_per_reading));
    return all;
}

QByteArray reading(int n)
{
    QVariantMap values;
    for (int i = 0; i < values_per_reading; ++i)
        values.insert(QString::asprintf("0100%02X0700FF", i + 1), value_of(n, i));
    return reading_json(meter_id(n % meter_count), reading_s + n, values);
}

using ObjectKey = QPair<int, uint32_t>; // CA, IOA
struct Held {
    float value;
    uint8_t quality;
    bool operator==(const Held &o) const { return value == o.value && quality == o.quality; }
};
using Image = QMap<ObjectKey, Held>;

// What a master holds after these ASDUs: the last value of every measured value.
void fold(Image &image, const QList<Asdu> &asdus)
{
    for (const Asdu &asdu : asdus) {
        if (asdu.type() != iec60870::TypeId::M_ME_NC_1)
            continue;
        for (const InformationObject &io : asdu.objects())
            image[{asdu.ca(), io.ioa}] = Held{io.floatValue, io.quality};
    }
}

QList<Asdu> decoded(const RawPeer &peer)
{
    QList<Asdu> asdus;
    for (const QByteArray &frame : peer.frames) {
        if ((frame[2] & 0x01) == 0)
            asdus.append(*Asdu::decode(frame.mid(6)));
    }
    return asdus;
}

QString value_key(int ca, uint32_t ioa, float value)
{
    return QStringLiteral("%1/%2/%3").arg(ca).arg(ioa).arg(double(value));
}

// The values of the ASDUs from `from` on added to seen; returns where it stopped.
int add_values(QSet<QString> &seen, const QList<Asdu> &asdus, int from)
{
    for (; from < asdus.size(); ++from) {
        for (const InformationObject &io : asdus.at(from).objects())
            seen.insert(value_key(asdus.at(from).ca(), io.ioa, io.floatValue));
    }
    return from;
}

} // namespace

// Each master is fed on its own: a master that acknowledges slowly neither pauses the bus nor
// delays another master; it is owed the latest value of each object, never a queue of them.
class TestE2eFlowControl : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void slowMasterHoldsNobodyBackAndConverges()
    {
        BusClient bus;
        QVERIFY(bus.connect());
        QVERIFY(bus.purge(bus_defaults::scada_queue));
        DaemonProcess daemon;
        XmlConfig cfg;
        cfg.meters = meters();
        QVERIFY(write_meters_xml(daemon.dir(), cfg));
        QFile ini(daemon.dir() + "/iec_settings.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(bus_defaults::settings_ini() + "[log]\nstatus_log_interval=1\n");
        ini.close();
        QVERIFY(daemon.start());

        TestMaster good;
        QVERIFY(good.connectAndActivate(iec_port));
        QVERIFY(!good.interrogate(broadcast_ca).isEmpty());
        good.received.clear();

        // The slow master: bound to 65535, it acknowledges once a second (within t1), so the
        // station can send it only k = 12 frames a second.
        RawPeer slow(iec_port);
        QTRY_VERIFY(slow.isOpen());
        slow.startDataTransfer();
        QTRY_VERIFY(slow.hasFrame("68 04 0B 00 00 00"));
        slow.autoAcknowledgeEvery = 8;
        slow.sendHex("68 0E 00 00 00 00 64 01 06 00 FF FF 00 00 00 14");
        QTRY_VERIFY(slow.asdus().contains("64 01 0a 00 ff ff 00 00 00 14")); // GI terminated
        slow.autoAcknowledgeEvery = 0;
        slow.acknowledge();
        QTimer slow_acks;
        connect(&slow_acks, &QTimer::timeout, &slow, &RawPeer::acknowledge);
        slow_acks.start(1000);

        // About 150 readings a second; a meter comes again every 100 readings.
        const int readings = 1500;
        int published = 0;
        QTimer publisher;
        connect(&publisher, &QTimer::timeout, this, [&] {
            for (int burst = 0; burst < 3 && published < readings; ++burst) {
                ++published;
                QVERIFY(bus.publish(bus_defaults::exchange, bus_defaults::scada_routing_key,
                                    reading(published)));
            }
        });
        publisher.start(20);
        QTRY_COMPARE_WITH_TIMEOUT(published, readings, 60000);
        publisher.stop();

        // The good master has every value of every reading while the slow one still lags.
        QSet<QString> expected;
        for (int n = 1; n <= readings; ++n) {
            for (int i = 0; i < values_per_reading; ++i)
                expected.insert(value_key(meter_ca(n % meter_count), uint32_t(101 + i), value_of(n, i)));
        }
        QSet<QString> seen;
        int looked_at = 0;
        QTRY_VERIFY_WITH_TIMEOUT((looked_at = add_values(seen, good.received, looked_at),
                                  seen.contains(expected)),
                                 60000);
        QVERIFY(slow.iFrameCount() < readings);
        QVERIFY(slow.isOpen());

        // The status line: values the slow master never saw are counted, none for the good one.
        const QRegularExpression superseded("CA 65535 queued \\d+ events 0 pending \\d+ sent \\d+ "
                                            "superseded (\\d+)");
        const int mark = daemon.mark();
        QList<qint64> counts;
        QString line;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QString log = daemon.log();
                const int at = log.indexOf("Status:", mark);
                const int end = at < 0 ? -1 : log.indexOf('\n', at);
                if (end < 0)
                    return false;
                line = log.mid(at, end - at);
                counts.clear();
                for (auto it = superseded.globalMatch(line); it.hasNext();)
                    counts.append(it.next().captured(1).toLongLong());
                return true;
            }(),
            20000);
        std::sort(counts.begin(), counts.end());
        QCOMPARE(counts.size(), 2);
        QVERIFY2(counts.first() == 0 && counts.last() > 0, qPrintable(line));

        // Once the load stops, the slow master catches up and holds the station's image.
        slow_acks.stop();
        slow.autoAcknowledgeEvery = 8;
        slow.acknowledge();
        Image latest;
        for (int n = readings - meter_count + 1; n <= readings; ++n) {
            for (int i = 0; i < values_per_reading; ++i)
                latest[{meter_ca(n % meter_count), uint32_t(101 + i)}] = Held{value_of(n, i), 0};
        }
        const auto slow_image = [&] {
            Image image;
            fold(image, decoded(slow));
            return image;
        };
        const auto holds_latest = [&] {
            const Image image = slow_image();
            for (auto it = latest.cbegin(); it != latest.cend(); ++it) {
                if (!(image.value(it.key(), Held{-1, 0xFF}) == it.value()))
                    return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(holds_latest(), 60000);
        const QList<Asdu> answer = good.interrogate(broadcast_ca);
        QVERIFY(!answer.isEmpty());
        Image station;
        fold(station, with_cause(answer, Cot::InterrogatedByStation));
        QCOMPARE(station.size(), meter_count * (values_per_reading + 1)); // and the modem numbers
        const Image slow_holds = slow_image();
        for (auto it = station.cbegin(); it != station.cend(); ++it) {
            const Held held = slow_holds.value(it.key(), Held{-1, 0xFF});
            QVERIFY2(held == it.value(), qPrintable(QStringLiteral("CA %1 IOA %2: %3/%4, station %5/%6")
                                                        .arg(it.key().first)
                                                        .arg(it.key().second)
                                                        .arg(double(held.value))
                                                        .arg(held.quality)
                                                        .arg(double(it.value().value))
                                                        .arg(it.value().quality)));
        }
        QCOMPARE(slow_holds.size(), station.size());
        QVERIFY(slow.isOpen());
        QCOMPARE(daemon.logCount("at its bound of"), 0);
    }

    // Time-tagged events are never coalesced: a master that stops acknowledging (within t1)
    // is closed once its event queue is full; the master beside it gets every event in order
    // and the bus goes on.
    void fullEventQueueClosesOnlyThatMaster()
    {
        constexpr uint32_t id = 7001;
        constexpr int ca = 100;
        constexpr int event_ioa = 300;
        constexpr int queue_size = 30;
        constexpr int events = 200;
        BusClient bus;
        QVERIFY(bus.connect());
        QVERIFY(bus.purge(bus_defaults::scada_queue));
        DaemonProcess daemon;
        XmlConfig cfg;
        XmlMeter meter = measuring_meter(id, ca, 1);
        meter.params.append(event_log_param(2, event_ioa));
        cfg.meters = {meter};
        QVERIFY(write_meters_xml(daemon.dir(), cfg));
        QFile ini(daemon.dir() + "/iec_settings.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(bus_defaults::settings_ini()
                  + QStringLiteral("[iec104]\nt1=120\nevent_queue_size=%1\n[log]\nstatus_log_interval=1\n")
                        .arg(queue_size)
                        .toUtf8());
        ini.close();
        QVERIFY(daemon.start());
        QVERIFY(daemon.waitForLog(QStringLiteral("at most %1 events queued per master").arg(queue_size)));

        TestMaster good;
        QVERIFY(good.connectAndActivate(iec_port));
        QVERIFY(!good.interrogate(ca).isEmpty());
        good.received.clear();

        RawPeer stuck(iec_port);
        QTRY_VERIFY(stuck.isOpen());
        stuck.startDataTransfer();
        QTRY_VERIFY(stuck.hasFrame("68 04 0B 00 00 00"));
        stuck.sendHex("68 0E 00 00 00 00 64 01 06 00 64 00 00 00 00 14");
        QTRY_VERIFY(stuck.asdus().contains("64 01 0a 00 64 00 00 00 00 14")); // GI terminated
        stuck.acknowledge();
        const int answered = stuck.iFrameCount();
        const QString stuck_address = QStringLiteral("127.0.0.1:%1").arg(stuck.socket.localPort());

        // Event i at second i of the run: its time tag names it. Published ten at a time as the
        // good master takes them, so only the stuck master falls behind.
        const int mark = daemon.mark();
        for (int i = 0; i < events; ++i) {
            QVERIFY(bus.publish(bus_defaults::exchange, bus_defaults::scada_routing_key,
                                event_json(id, reading_s + i, 0x0200 + i % 256)));
            if (i % 10 == 9)
                QVERIFY(good.waitFor([&](const QList<Asdu> &all) { return all.size() > i; }));
        }
        QList<uint64_t> times;
        for (const Asdu &asdu : good.received) {
            QCOMPARE(asdu.type(), iec60870::TypeId::M_ME_TF_1);
            QCOMPARE(asdu.cot(), Cot::Spontaneous);
            for (const InformationObject &io : asdu.objects()) {
                QCOMPARE(io.ioa, uint32_t(event_ioa));
                QCOMPARE(io.floatValue, float(0x0200 + times.size() % 256));
                times.append(io.time->toMsTimestamp());
            }
        }
        QCOMPARE(times.size(), events);
        const uint64_t meter_offset_ms = uint64_t(meter.time_zone) * 3600 * 1000;
        for (int i = 0; i < events; ++i)
            QCOMPARE(times.at(i), uint64_t(reading_s + i) * 1000 + meter_offset_ms);

        // The stuck master: the k window it holds, then its queue full, then closed.
        QTRY_VERIFY_WITH_TIMEOUT(stuck.wasClosed(), 20000);
        QCOMPARE(stuck.iFrameCount(), answered + iec60870::ApciParameters().k);
        QVERIFY(daemon.waitForLog(QStringLiteral("IEC104 event queue of %1 full with %2 events: connection closed")
                                      .arg(stuck_address)
                                      .arg(queue_size),
                                  10000, mark));
        QCOMPARE(daemon.logCount("event queue of"), 1);
        QVERIFY(daemon.waitForLog("; event queue overflows 1, buffered events ", 10000, mark));

        // The bus goes on, and the good master is still served.
        good.received.clear();
        QVERIFY(bus.publish(bus_defaults::exchange, bus_defaults::scada_routing_key,
                            reading_json(id, reading_s + events, {{"0100010700FF", 42.0}})));
        QVERIFY(good.waitForSpontaneous(1));
        QCOMPARE(objects_of(good.received).front().floatValue, 42.0f);
    }
};

QTEST_GUILESS_MAIN(TestE2eFlowControl)
#include "tst_e2e_flow_control.moc"
