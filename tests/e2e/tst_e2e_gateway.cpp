/*
 * Drives the real daemon end to end: each test writes a meter registry, starts a daemon process,
 * connects IEC 104 masters on loopback, publishes readings and events on the bus and checks the
 * ASDUs each master gets. A master bound by interrogating the meter's CA gets time-tagged types,
 * while one bound to 65535 gets untimed ones. A Python master decodes the same bytes with scapy's
 * codec as a cross-check. init purges both queues before every test. The three non-numeric slots
 * share one daemon and master, built in the first data row and released by
 * nonNumericValueLoggedOnce, so they depend on QtTest running slots in declaration order.
 */
#include "e2e_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QtTest>

using iec60870::Asdu;
using iec60870::Cot;
using iec60870::TypeId;

namespace {

constexpr quint16 iec_port = 2404;
constexpr uint32_t meter_id = 5001;
constexpr int meter_ca = 20;
constexpr qint64 reading_s = 1712318400; // 2024-04-05 12:00:00 UTC

// time_zone 3 is the hour offset the tests add to reading times (3 * 3600000 ms) when checking
// time tags. power_control_bit 3 is the power input, input 4, in the power-loss tests.
XmlMeter test_meter()
{
    XmlMeter m;
    m.modem_id = meter_id;
    m.asdu_ca = meter_ca;
    m.time_zone = 3;
    m.power_control_bit = 3;
    // The order matters: index 2 is the invert mask, which silentMeterSendsTheTimeoutWord replaces
    // in place.
    m.params = {voltage_param(), status_word_param(), invert_mask_param(0),
                event_log_param(2, 300)};
    return m;
}

// scapy's master (scapy_master.py): READY after its interrogation, then one
// JSON line per spontaneous ASDU.
class ScapyMaster {
public:
    // The script's path comes from IEC_SOURCE_DIR. Its stderr is forwarded to this process, so
    // script errors appear in the test output, while stdout stays readable line by line. Nothing
    // waits for the start here; the first waitForLine does.
    explicit ScapyMaster(int ca)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start("/usr/bin/python3",
                      {qEnvironmentVariable("IEC_SOURCE_DIR") + "/tests/e2e/scapy_master.py",
                       "--ca", QString::number(ca), "--port", QString::number(iec_port)});
    }
    // Kills the script and waits up to 5 s for it to exit, so no Python process outlives the test.
    ~ScapyMaster()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    // Spins the event loop for up to 30 s until a whole line is buffered. On timeout, line is set
    // empty and false is returned, so a check such as line == "READY" fails either way.
    bool waitForLine(QByteArray &line)
    {
        const bool got = QTest::qWaitFor([this] { return process.canReadLine(); }, 30000);
        line = got ? process.readLine().trimmed() : QByteArray();
        return got;
    }
    QProcess process;
};

} // namespace

// The real daemon with a real broker and masters on loopback.
class TestE2eGateway : public QObject {
    Q_OBJECT

    BusClient bus;
    // One daemon and master for every row of the non-numeric table.
    std::unique_ptr<DaemonProcess> nonNumericDaemon;
    std::unique_ptr<TestMaster> nonNumericMaster;

    // Every test message goes to the one exchange and routing key that feed scada_queue.
    bool publish(const QByteArray &json)
    {
        return bus.publish(bus_defaults::exchange, bus_defaults::scada_routing_key, json);
    }

private Q_SLOTS:
    // The broker connection is made once for the whole run. lastError goes into the failure
    // message.
    void initTestCase()
    {
        QVERIFY2(bus.connect(), qPrintable(bus.lastError()));
    }

    // Purging before every test keeps readings left over from a previous test from reaching a new
    // daemon.
    void init()
    {
        QVERIFY(bus.purge(bus_defaults::scada_queue));
        QVERIFY(bus.purge(bus_defaults::settings_queue));
    }

    // A listener already holding the IEC port on every IPv4 address makes the daemon's server
    // fail. The test checks that the controller reports it did not start and still consumes the
    // bus.
    void busRunsWhenThePortIsTaken()
    {
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::AnyIPv4, iec_port));
        DaemonProcess daemon;
        XmlConfig cfg;
        cfg.meters = {test_meter()};
        QVERIFY(write_meters_xml(daemon.dir(), cfg));
        // The reading's trace line shows it was taken off the bus.
        QVERIFY(daemon.launch({"QT_LOGGING_RULES=default.debug=true;iec.trace.gateway.debug=true"}));
        QVERIFY(daemon.log().contains("IEC Controller not started"));
        QVERIFY(!daemon.log().contains("IEC Controller started"));
        // Readings are still taken off the bus.
        QVERIFY(publish(reading_json(meter_id, reading_s, {{"0100200700FF", 230.5}})));
        // The trace category enabled at launch makes send_mess_to_SCADA log the meter number. That
        // line is the only evidence here that the reading was taken off the bus.
        QVERIFY(daemon.waitForLog("IEC104_Controller::send_mess_to_SCADA: meter number: 5001"));
    }

    // unbound connects and activates but never interrogates, and at the end it must have received
    // nothing. So only an interrogation binds a connection to spontaneous data, and the CA it
    // asked for picks which ASDUs it gets.
    void readingReachesMastersByBinding()
    {
        DaemonProcess daemon;
        XmlConfig cfg;
        cfg.meters = {test_meter()};
        QVERIFY(write_meters_xml(daemon.dir(), cfg));
        QVERIFY(daemon.start());

        TestMaster to_ca, to_all, unbound;
        QVERIFY(to_ca.connectAndActivate(iec_port));
        QVERIFY(to_all.connectAndActivate(iec_port));
        QVERIFY(unbound.connectAndActivate(iec_port));
        QVERIFY(!to_ca.interrogate(meter_ca).isEmpty());
        QVERIFY(!to_all.interrogate(65535).isEmpty());
        // Each scapy master interrogates on its own and prints READY afterwards. Waiting for both
        // READY lines makes the publish come after every master is bound.
        ScapyMaster scapy_ca(meter_ca), scapy_all(65535);
        QByteArray line;
        QVERIFY(scapy_ca.waitForLine(line) && line == "READY");
        QVERIFY(scapy_all.waitForLine(line) && line == "READY");
        // Dropping the interrogation answers makes spontaneous()[0] the first ASDU caused by this
        // reading.
        to_ca.received.clear();
        to_all.received.clear();

        // One voltage value plus a status word, so each bound master expects two spontaneous
        // ASDUs.
        QVERIFY(publish(reading_json(meter_id, reading_s, {{"0100200700FF", 230.5}},
                                     status_word(0x5))));

        // Ours: the CA binding time-tagged, 65535 untimed, both the status word.
        QVERIFY(to_ca.waitForSpontaneous(2));
        QVERIFY(to_all.waitForSpontaneous(2));
        const Asdu tf = to_ca.spontaneous()[0];
        QCOMPARE(tf.type(), TypeId::M_ME_TF_1);
        QCOMPARE(tf.objects()[0].floatValue, 230.5f);
        // Meter-local time: 1712318400 * 1000 + 3 * 3600000 = 1712329200000 ms.
        QCOMPARE(tf.objects()[0].time->toMsTimestamp(), uint64_t(reading_s * 1000 + 3 * 3600000));
        QCOMPARE(to_ca.spontaneous()[1].type(), TypeId::M_SP_TB_1);
        QCOMPARE(to_all.spontaneous()[0].type(), TypeId::M_ME_NC_1);
        QCOMPARE(to_all.spontaneous()[1].type(), TypeId::M_SP_NA_1);

        // scapy reads the same bytes with its own codec.
        QVERIFY(scapy_ca.waitForLine(line));
        QJsonObject asdu = QJsonDocument::fromJson(line).object();
        // 36 and 13 are the standard type identifiers of M_ME_TF_1 and M_ME_NC_1, checked above
        // with our own codec.
        QCOMPARE(asdu["type"].toInt(), 36);
        QCOMPARE(asdu["ca"].toInt(), meter_ca);
        QJsonObject object = asdu["objects"].toArray()[0].toObject();
        QCOMPARE(object["ioa"].toInt(), voltage_ioa);
        QCOMPARE(object["value"].toDouble(), 230.5);
        // 2024-04-05 15:00:00.000, the meter's local time.
        QCOMPARE(object["time"].toArray(), (QJsonArray{24, 4, 5, 15, 0, 0}));
        QVERIFY(scapy_all.waitForLine(line));
        asdu = QJsonDocument::fromJson(line).object();
        QCOMPARE(asdu["type"].toInt(), 13);
        QCOMPARE(asdu["objects"].toArray()[0].toObject()["value"].toDouble(), 230.5);

        QVERIFY(unbound.received.isEmpty());

        // A later interrogation returns the image: modem number, value, status word.
        TestMaster late;
        QVERIFY(late.connectAndActivate(iec_port));
        const QList<Asdu> answer = late.interrogate(meter_ca);
        // At least the confirmation, two station-interrogated ASDUs and the termination.
        QVERIFY(answer.size() >= 4);
        QCOMPARE(answer.first().cot(), Cot::ActivationCon);
        QCOMPARE(answer.last().cot(), Cot::ActivationTermination);
        const auto objects = objects_of(with_cause(answer, Cot::InterrogatedByStation));
        // Modem number, voltage, then the 16 points of the status word: 18 objects.
        QCOMPARE(objects.size(), 1 + 1 + 16);
        // IOA 100 carries the modem id as a float, here 5001.0.
        QCOMPARE(objects[0].ioa, 100u);
        QCOMPARE(objects[0].floatValue, float(meter_id));
        QCOMPARE(objects[1].floatValue, 230.5f);
        QCOMPARE(objects[2].state, true);
    }

    // A value that is no number goes out as 0 marked invalid; the next number is good again.
    void nonNumericValueGoesOutInvalid_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<float>("good");
        // Each row pairs a non-numeric JSON value with its own good number. The follow-up ASDU of
        // one row therefore cannot be mistaken for another row's.
        QTest::newRow("text Infinity") << QByteArray(R"("Infinity")") << 231.0f;
        QTest::newRow("text NaN") << QByteArray(R"("NaN")") << 232.0f;
        QTest::newRow("other text") << QByteArray(R"("on")") << 233.0f;
        QTest::newRow("true") << QByteArray("true") << 234.0f;
        QTest::newRow("null") << QByteArray("null") << 235.0f;
        QTest::newRow("object") << QByteArray(R"({"x":1})") << 236.0f;
        QTest::newRow("array") << QByteArray("[1]") << 237.0f;
    }

    void nonNumericValueGoesOutInvalid()
    {
        QFETCH(QByteArray, json);
        QFETCH(float, good);
        // The first row builds the shared daemon and master, and later rows reuse them. The daemon
        // thus sees all seven bad values for the same meter and parameter. nonNumericMaster is set
        // only at the end, so if a check fails midway, the next row builds everything again.
        if (!nonNumericMaster) {
            nonNumericDaemon = std::make_unique<DaemonProcess>();
            XmlConfig cfg;
            cfg.meters = {test_meter()};
            QVERIFY(write_meters_xml(nonNumericDaemon->dir(), cfg));
            QVERIFY(nonNumericDaemon->start());
            auto master = std::make_unique<TestMaster>();
            QVERIFY(master->connectAndActivate(iec_port));
            QVERIFY(!master->interrogate(meter_ca).isEmpty());
            nonNumericMaster = std::move(master);
        }
        TestMaster &master = *nonNumericMaster;
        // Splices the raw JSON text into the message, so strings, true, null, objects and arrays
        // reach the daemon exactly as written. Modem id and timestamp match meter_id and
        // reading_s.
        const auto reading = [](const QByteArray &value) {
            return R"({"modem_id":5001,"timestamp":1712318400,"data":{"data":{"0100200700FF":)" + value
                   + "}},\"extended_data\":{}}";
        };
        // Cleared per row, so spontaneous()[0] and [1] are this row's invalid and good values.
        master.received.clear();
        QVERIFY(publish(reading(json)));
        QVERIFY(master.waitForSpontaneous(1));
        const iec60870::InformationObject invalid = master.spontaneous()[0].objects()[0];
        QCOMPARE(invalid.floatValue, 0.0f);
        QCOMPARE(invalid.quality, iec60870::QualityInvalid);

        // QByteArray::number(231.0f) yields "231", a plain JSON number.
        QVERIFY(publish(reading(QByteArray::number(good))));
        QVERIFY(master.waitForSpontaneous(2));
        const iec60870::InformationObject valid = master.spontaneous()[1].objects()[0];
        QCOMPARE(valid.floatValue, good);
        QCOMPARE(valid.quality, iec60870::QualityGood);
    }

    // Logged once per meter and parameter, however often it comes.
    void nonNumericValueLoggedOnce()
    {
        // Depends on every row of nonNumericValueGoesOutInvalid having run against this daemon:
        // seven bad values, exactly one log line. The master is released before the daemon.
        QVERIFY(nonNumericMaster);
        QCOMPARE(nonNumericDaemon->log().count("Value is not a number"), 1);
        nonNumericMaster.reset();
        nonNumericDaemon.reset();
    }

    // Unlike readings, a meter event reaches both bindings time-tagged as M_ME_TF_1. The event
    // code 0x0205 arrives as its value 517 at IOA 300, the IOA given to event_log_param.
    void meterEventsReachBothBindings()
    {
        DaemonProcess daemon;
        XmlConfig cfg;
        cfg.meters = {test_meter()};
        QVERIFY(write_meters_xml(daemon.dir(), cfg));
        QVERIFY(daemon.start());
        TestMaster to_ca, to_all;
        QVERIFY(to_ca.connectAndActivate(iec_port));
        QVERIFY(to_all.connectAndActivate(iec_port));
        to_ca.interrogate(meter_ca);
        to_all.interrogate(65535);
        to_ca.received.clear();
        to_all.received.clear();

        QVERIFY(publish(event_json(meter_id, reading_s, 0x0205)));
        for (TestMaster *m : {&to_ca, &to_all}) {
            QVERIFY(m->waitForSpontaneous(1));
            const Asdu event = m->spontaneous()[0];
            QCOMPARE(event.type(), TypeId::M_ME_TF_1);
            QCOMPARE(event.objects()[0].ioa, 300u);
            QCOMPARE(event.objects()[0].floatValue, 517.0f);
            QCOMPARE(event.objects()[0].time->toMsTimestamp(),
                     uint64_t(reading_s * 1000 + 3 * 3600000));
        }

        // Input 15 set (group 1, index 2).
        QVERIFY(publish(input_events_json(meter_id, {input_event(0x52, reading_s)})));
        QVERIFY(to_ca.waitForSpontaneous(2));
        QVERIFY(to_all.waitForSpontaneous(2));
        const Asdu timed = to_ca.spontaneous()[1];
        QCOMPARE(timed.type(), TypeId::M_SP_TB_1);
        QCOMPARE(timed.objects()[0].ioa, 15u);
        QCOMPARE(timed.objects()[0].state, true);
        // The input event follows the reading pattern: time-tagged single point for the CA
        // binding, untimed for 65535.
        QCOMPARE(to_all.spontaneous()[1].type(), TypeId::M_SP_NA_1);
    }

    void powerLossMarksTheImageInvalidUntilPowerReturns()
    {
        DaemonProcess daemon;
        XmlConfig cfg;
        cfg.meters = {test_meter()};
        QVERIFY(write_meters_xml(daemon.dir(), cfg));
        // IEC_TEST_POWER_GRACE_MS sets a 1500 ms grace. After it, with the power input still
        // cleared, the daemon logs the meter invalid and re-sends its image.
        QVERIFY(daemon.start({"IEC_TEST_POWER_GRACE_MS=1500"}));
        TestMaster scada;
        QVERIFY(scada.connectAndActivate(iec_port));
        scada.interrogate(meter_ca);
        QVERIFY(publish(reading_json(meter_id, reading_s, {{"0100200700FF", 230.5}},
                                     status_word(0xF))));
        QVERIFY(scada.waitForSpontaneous(2));
        scada.received.clear();

        // Input 4 (power_control_bit 3) cleared, then silence.
        QVERIFY(publish(input_events_json(meter_id, {input_event(0x03, reading_s)})));
        QVERIFY(daemon.waitForLog("Data set to invalid for meter 5001"));
        // The input event itself, then the image: modem number, value, 16 points.
        QVERIFY(scada.waitFor([](const QList<Asdu> &all) {
            // One object for the input event plus 18 for the image: 19.
            return objects_of(with_cause(all, Cot::Spontaneous)).size() >= 1 + 1 + 1 + 16;
        }));
        // mid(1) drops the input event, which arrives before the image.
        auto image = objects_of(with_cause(scada.received, Cot::Spontaneous)).mid(1);
        QCOMPARE(image.size(), 18);
        for (const auto &o : image)
            QCOMPARE(o.quality, iec60870::QualityInvalid);
        QCOMPARE(image[0].ioa, 100u);
        QCOMPARE(image[1].floatValue, 230.5f);
        // Index 0 is the modem number, 1 the value and 2 input 1, so 2 + 3 is input 4.
        QCOMPARE(image[2 + 3].state, false); // input 4 as the event left it

        scada.received.clear();
        // The image is resent first and the event arrives last, so index 18 is the event for IOA
        // 4. Index 2 + 3 is input 4 in the image, now set.
        QVERIFY(publish(input_events_json(meter_id, {input_event(0x43, reading_s + 1)})));
        QVERIFY(scada.waitFor([](const QList<Asdu> &all) {
            return objects_of(with_cause(all, Cot::Spontaneous)).size() >= 1 + 18;
        }));
        // Power back: the image is re-sent valid at once, then the event itself.
        image = objects_of(with_cause(scada.received, Cot::Spontaneous));
        for (const auto &o : image)
            QCOMPARE(o.quality, iec60870::QualityGood);
        QCOMPARE(image[0].ioa, 100u);
        QCOMPARE(image[2 + 3].ioa, 4u);
        QCOMPARE(image[2 + 3].state, true);
        QCOMPARE(image[18].ioa, 4u);
    }

    // Under a common CA one power input covers every meter: a meter never heard from is
    // re-sent invalid too, and so is its first reading while the power stays lost.
    void commonCaPowerLossCoversMetersNeverHeardFrom()
    {
        constexpr int common_ca = 7;
        constexpr uint32_t quiet_id = 5002;
        constexpr int quiet_ca = 21;
        DaemonProcess daemon;
        XmlConfig cfg;
        XmlMeter quiet = voltage_meter(quiet_id, quiet_ca);
        cfg.meters = {test_meter(), quiet};
        // With common_asdu set, interrogating CA 7 binds the master to every meter in the
        // registry.
        cfg.common_asdu = common_ca;
        QVERIFY(write_meters_xml(daemon.dir(), cfg));
        QVERIFY(daemon.start({"IEC_TEST_POWER_GRACE_MS=1500"}));
        TestMaster scada;
        QVERIFY(scada.connectAndActivate(iec_port));
        scada.interrogate(common_ca);
        QVERIFY(publish(reading_json(meter_id, reading_s, {{"0100200700FF", 230.5}},
                                     status_word(0xF))));
        QVERIFY(scada.waitForSpontaneous(2));

        // Input 4 (power_control_bit 3) of the first meter cleared, then silence.
        QVERIFY(publish(input_events_json(meter_id, {input_event(0x03, reading_s)})));
        QVERIFY(daemon.waitForLog("All data set to invalid"));
        // Under the common CA, each meter's IOAs are offset by its own CA times 2000. For the
        // quiet meter, 21 * 2000 + 100 = 42100.
        const uint32_t quiet_modem_ioa = quiet_ca * 2000 + 100;
        // Scans every spontaneous object received so far for that IOA and returns the first match
        // or nothing. Each call rescans the current list.
        const auto re_sent = [&] {
            for (const auto &o : objects_of(with_cause(scada.received, Cot::Spontaneous))) {
                if (o.ioa == quiet_modem_ioa)
                    return std::optional<iec60870::InformationObject>(o);
            }
            return std::optional<iec60870::InformationObject>();
        };
        QVERIFY(scada.waitFor([&](const QList<Asdu> &) { return re_sent().has_value(); }));
        QCOMPARE(re_sent()->floatValue, float(quiet_id));
        QCOMPARE(re_sent()->quality, iec60870::QualityInvalid);

        scada.received.clear();
        // The quiet meter's first reading arrives at 21 * 2000 + voltage_ioa and is flagged
        // invalid, because the power is still lost.
        QVERIFY(publish(reading_json(quiet_id, reading_s, {{"0100200700FF", 229.0}})));
        QVERIFY(scada.waitForSpontaneous(1));
        const iec60870::InformationObject value = scada.spontaneous()[0].objects()[0];
        QCOMPARE(value.ioa, uint32_t(quiet_ca * 2000 + voltage_ioa));
        QCOMPARE(value.floatValue, 229.0f);
        QCOMPARE(value.quality, iec60870::QualityInvalid);
    }

    void silentMeterSendsTheTimeoutWord()
    {
        DaemonProcess daemon;
        XmlConfig cfg;
        XmlMeter m = test_meter();
        // Replaces test_meter's invert mask with 0x1, so bit 0 of the word is inverted.
        m.params[2] = invert_mask_param(0x1);
        cfg.meters = {m};
        // With a 2 s timeout and nothing published, the daemon sends the 64-point timeout word on
        // its own.
        cfg.meter_timeout = 2;
        QVERIFY(write_meters_xml(daemon.dir(), cfg));
        QVERIFY(daemon.start());
        TestMaster scada;
        QVERIFY(scada.connectAndActivate(iec_port));
        scada.interrogate(meter_ca);
        scada.received.clear();

        QVERIFY(scada.waitFor([](const QList<Asdu> &all) {
            return objects_of(with_cause(all, Cot::Spontaneous)).size() >= 64;
        }));
        // The word's points use IOA i + 1 for bit i.
        const auto word = objects_of(with_cause(scada.received, Cot::Spontaneous)).mid(0, 64);
        QVERIFY(daemon.waitForLog("No data from meter: 5001"));
        // Time tags are meter-local, now plus 3 h, compared with a 60 s tolerance.
        const qint64 local_now = QDateTime::currentMSecsSinceEpoch() + 3 * 3600000;
        for (int i = 0; i < 64; ++i) {
            QCOMPARE(word[i].ioa, uint32_t(i + 1));
            // IOA 64 is good data; the inputs, never received here, are not topical.
            QCOMPARE(word[i].quality, i == 63 ? uint8_t(0) : iec60870::QualityNotTopical);
            // Bit 63 set, bit 0 inverted by the mask.
            QCOMPARE(word[i].state, i == 63 || i == 0);
            QVERIFY(qAbs(qint64(word[i].time->toMsTimestamp()) - local_now) < 60000);
        }
        // Time-tagged, since this master is bound to the meter's CA.
        QCOMPARE(scada.spontaneous()[0].type(), TypeId::M_SP_TB_1);
    }
};

QTEST_GUILESS_MAIN(TestE2eGateway)
#include "tst_e2e_gateway.moc"
