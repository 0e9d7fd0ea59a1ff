/*
 * Checks how a meter's events reach IEC 104 masters through the gateway rig. A log event becomes a
 * time-tagged float at IOA 300 on every binding. A status-word input event updates the stored word
 * and its single points. Each test builds a one-meter config with meter_with and feeds events into
 * the gateway. It then calls sync, whose probe reading at IOA 131 shows that everything sent
 * earlier has arrived, and removes the probe ASDUs with without_probe before comparing. LocalZone
 * changes the process TZ for one data row and restores it on destruction.
 */
#include "gateway_rig.h"

#include <QJsonArray>
#include <QtTest>

#include <ctime>

using iec60870::Asdu;
using iec60870::Cot;
using iec60870::TypeId;

namespace {

constexpr uint32_t meter_id = 4501;
constexpr int meter_ca = 15;
constexpr qint64 event_s = 1712318400;
const QString probe_key = "01001F0700FF"; // 1.0.31.7.0.255 at IOA 131

// Builds a one-meter config: the probe at IOA 131, the status word, the invert mask, and event log
// 2 routed to IOA 300. log_sent is passed on as the log's send flag.
XmlConfig meter_with(bool log_sent, uint64_t mask = 0)
{
    XmlParam probe;
    probe.obis = "1.0.31.7.0.255";
    probe.ioa = 131;
    XmlMeter m;
    m.modem_id = meter_id;
    m.asdu_ca = meter_ca;
    // Every expected timestamp below adds this offset as 2 * 3600000 ms to the UTC event time.
    m.time_zone = 2;
    m.params = {probe, status_word_param(), invert_mask_param(mask),
                event_log_param(2, 300, log_sent)};
    XmlConfig cfg;
    cfg.meters = {m};
    return cfg;
}

// A reading whose probe value marks that everything sent before it arrived.
void sync(GatewayRig &rig, const QList<TestMaster *> &masters, int seq)
{
    // The probe value is seq, so each master waits for a float equal to seq at IOA 131. A miss
    // only warns, and the comparisons that follow then fail on the missing data.
    rig.reading(meter_id, event_s, {{probe_key, seq}});
    for (TestMaster *m : masters) {
        const bool through = m->waitFor([seq](const QList<Asdu> &all) {
            for (const auto &o : objects_of(all))
                if (o.ioa == 131 && o.floatValue == float(seq))
                    return true;
            return false;
        });
        if (!through)
            qWarning("probe %d did not come through", seq);
    }
}

// The process's local zone for one test: events arrive as local date-times.
class LocalZone {
public:
    // The old TZ value and whether TZ was set are captured before anything changes. An empty tz
    // leaves the process zone as it is.
    explicit LocalZone(const QByteArray &tz) : previous(qgetenv("TZ")), had(qEnvironmentVariableIsSet("TZ"))
    {
        if (!tz.isEmpty())
            set(tz);
    }
    ~LocalZone()
    {
        // TZ is restored or unset as it was before, and tzset makes the C library read it again.
        if (had)
            set(previous);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    static void set(const QByteArray &tz)
    {
        qputenv("TZ", tz);
        tzset();
    }
    const QByteArray previous;
    const bool had;
};

// Only the first object's IOA decides, so an ASDU that starts with the probe is dropped whole.
// Empty ASDUs are kept.
QList<Asdu> without_probe(const QList<Asdu> &asdus)
{
    QList<Asdu> out;
    for (const Asdu &a : asdus)
        if (a.isEmpty() || a.objects()[0].ioa != 131)
            out.append(a);
    return out;
}

} // namespace

// Meter events and status-word input events.
class TestMeterEvents : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void meterEventRouting_data()
    {
        QTest::addColumn<bool>("log_sent");
        QTest::addColumn<int>("event_code");
        QTest::addColumn<bool>("broadcast_last"); // which binding interrogated last
        QTest::addColumn<QString>("log_line");
        QTest::addColumn<QByteArray>("zone"); // TZ of this process, "" to keep it

        // 0x0205 is event 5 in log 2, and it is sent as the float 517. 0x0305 falls in log 3,
        // which the config does not have.
        QTest::newRow("log 2, 65535 interrogated last") << true << 0x0205 << true << "" << QByteArray();
        QTest::newRow("log 2, meter CA interrogated last") << true << 0x0205 << false << "" << QByteArray();
        // These are POSIX zones: "MSK-3" is UTC+3 and "EST5" is UTC-5.
        QTest::newRow("log 2, device zone UTC+3") << true << 0x0205 << true << "" << QByteArray("MSK-3");
        QTest::newRow("log 2, device zone UTC-5") << true << 0x0205 << false << "" << QByteArray("EST5");
        QTest::newRow("forbidden log") << false << 0x0205 << true
                                       << "Sending all events of log \"0.0.96.11.2.255\" forbidden"
                                       << QByteArray();
        QTest::newRow("log without parameter") << true << 0x0305 << true
                                               << "No need event log: \"0.0.96.11.3.255\""
                                               << QByteArray();
    }

    void meterEventRouting()
    {
        QFETCH(bool, log_sent);
        QFETCH(int, event_code);
        QFETCH(bool, broadcast_last);
        QFETCH(QString, log_line);
        QFETCH(QByteArray, zone);
        const LocalZone local_zone(zone);
        // Checks that a zone row really moved the process away from UTC, or the row would test
        // nothing.
        QVERIFY(zone.isEmpty() || QDateTime::fromSecsSinceEpoch(event_s).offsetFromUtc() != 0);
        LogCapture log;
        GatewayRig rig(meter_with(log_sent));
        TestMaster *to_ca = nullptr;
        TestMaster *to_all = nullptr;
        // Swapping the order of the rig.master calls decides which binding interrogated last.
        if (broadcast_last) {
            to_ca = &rig.master(meter_ca);
            to_all = &rig.master(65535);
        } else {
            to_all = &rig.master(65535);
            to_ca = &rig.master(meter_ca);
        }
        rig.gateway->process_event_to_scada(
            GatewayRig::from_json<model::dev_event>(event_json(meter_id, event_s, event_code)));
        sync(rig, {to_ca, to_all}, 1);

        for (TestMaster *m : {to_ca, to_all}) {
            const QList<Asdu> events = without_probe(m->spontaneous());
            // In a forbidden or unconfigured log row, neither master may get anything besides the
            // probe.
            if (!log_line.isEmpty()) {
                QVERIFY(events.isEmpty());
                continue;
            }
            // Time-tagged to both bindings, with the meter's local time
            // whatever the zone of the device.
            QCOMPARE(events.size(), 1);
            QCOMPARE(events[0].type(), TypeId::M_ME_TF_1);
            QCOMPARE(events[0].objects()[0].ioa, 300u);
            QCOMPARE(events[0].objects()[0].floatValue, 517.0f);
            // The expected time is event_s * 1000 + 7200000, the meter's time_zone 2 added
            // whatever TZ the process has.
            QCOMPARE(events[0].objects()[0].time->toMsTimestamp(),
                     uint64_t(event_s * 1000 + 2 * 3600000));
        }
        if (!log_line.isEmpty())
            QCOMPARE(LogCapture::count(log_line), 1);
        else
            QCOMPARE(LogCapture::count("Time event include time zone: \"05.04.2024 14:00:00\""), 1);
    }

    void inputEventUpdatesTheWord_data()
    {
        QTest::addColumn<uint64_t>("mask");
        QTest::addColumn<bool>("sent_state");
        QTest::newRow("no mask") << uint64_t(0) << true;
        QTest::newRow("input 15 inverted") << (uint64_t(1) << 14) << false;
    }

    void inputEventUpdatesTheWord()
    {
        QFETCH(uint64_t, mask);
        QFETCH(bool, sent_state);
        LogCapture log;
        GatewayRig rig(meter_with(true, mask));
        TestMaster &timed = rig.master(meter_ca);
        TestMaster &untimed = rig.master(65535);

        // Group 1, index 2, set: input 15.
        rig.gateway->process_event_message_to_scada(
            QJsonDocument::fromJson(input_events_json(meter_id, {input_event(0x52, event_s)}))
                .object());
        sync(rig, {&timed, &untimed}, 1);
        QCOMPARE(LogCapture::count("No data telesignalisation! Assign it."), 1);
        // The meter's own CA binding gets the time-tagged M_SP_TB_1, and the 65535 binding gets
        // the untimed M_SP_NA_1.
        const QList<Asdu> ts = without_probe(timed.spontaneous());
        QCOMPARE(ts.size(), 1);
        QCOMPARE(ts[0].type(), TypeId::M_SP_TB_1);
        QCOMPARE(ts[0].objects()[0].ioa, 15u);
        QCOMPARE(ts[0].objects()[0].state, sent_state);
        QCOMPARE(ts[0].objects()[0].time->toMsTimestamp(), uint64_t(event_s * 1000 + 2 * 3600000));
        const QList<Asdu> na = without_probe(untimed.spontaneous());
        QCOMPARE(na.size(), 1);
        QCOMPARE(na[0].type(), TypeId::M_SP_NA_1);
        QCOMPARE(rig.state(meter_id).word.value_or(0), uint64_t(1) << 14);

        // An interrogation shows the word as the event left it.
        TestMaster &late = rig.master();
        // A master that connects after the event still sees the masked state in its untimed
        // interrogation answer at IOA 15.
        const auto answer = objects_of(with_cause(late.interrogate(meter_ca), Cot::InterrogatedByStation));
        bool found = false;
        for (const auto &o : answer) {
            if (o.ioa == 15 && !o.time) {
                QCOMPARE(o.state, sent_state);
                found = true;
            }
        }
        QVERIFY(found);
    }

    void onlyInputEventsCountInOrder()
    {
        GatewayRig rig(meter_with(true));
        TestMaster &scada = rig.master(meter_ca);
        QJsonObject other = input_event(0x41, event_s);
        // Type 3 makes this event something other than an input event, so only the next two count.
        // 0x00 gives IOA 1 false and 0x41 gives IOA 2 true, in the order they came.
        other["type"] = 3;
        rig.gateway->process_event_message_to_scada(
            QJsonDocument::fromJson(input_events_json(
                                        meter_id, {other, input_event(0x00, event_s),
                                                   input_event(0x41, event_s)}))
                .object());
        sync(rig, {&scada}, 1);
        const auto points = objects_of(without_probe(scada.spontaneous()));
        QCOMPARE(points.size(), 2);
        QCOMPARE(points[0].ioa, 1u);
        QCOMPARE(points[0].state, false);
        QCOMPARE(points[1].ioa, 2u);
        QCOMPARE(points[1].state, true);
    }
};

QTEST_GUILESS_MAIN(TestMeterEvents)
#include "tst_meter_events.moc"
