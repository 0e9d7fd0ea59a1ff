// Requests from SCADA and the web interface through the real daemon, a real broker and a
// master on loopback.
#include "bus_listener.h"
#include "e2e_fixture.h"
#include "stand_in_sudo.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QtTest>

using iec60870::Asdu;
using iec60870::Cot;
using iec60870::CP56Time2a;
using iec60870::InformationObject;
using iec60870::TypeId;

namespace {

constexpr quint16 iec_port = 2404;
constexpr uint32_t meter_id = 8088080;
constexpr uint16_t meter_ca = 1000;
constexpr uint32_t telecontrol_ioa = 174;

// Settings requests reach the daemon under this key; replies go to the request's sender.
const char settings_key[] = "cmd.in.iec104";
const char web_route[] = "iec_test.web_interface";


// Builds a compact request with a new braced UUID as cmd_id and the web route as sender, so the
// reply comes back under web_route.
QByteArray settings_request(const QString &msg_type, const QJsonValue &data)
{
    // A fresh cmd_id keeps repeated requests apart for the broker's duplicate check.
    const QJsonObject request{{"msg_type", msg_type},
                              {"cmd_id", QUuid::createUuid().toString()},
                              {"sender", web_route},
                              {"data", data}};
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}

bool wait_for_termination(TestMaster &master)
{
    // True once the last ASDU the master received is an activation termination; waitFor decides
    // how long to wait.
    return master.waitFor([](const QList<Asdu> &all) {
        return !all.isEmpty() && all.last().cot() == Cot::ActivationTermination;
    });
}

} // namespace

class TestE2eRequests : public QObject {
    Q_OBJECT

    BusClient bus;

    // Publishes a settings request and returns the reply published under its sender.
    QJsonObject settings(BusListener &replies, const QString &msg_type, const QJsonValue &data)
    {
        // An empty object on a failed publish makes the comparisons that follow fail instead of
        // waiting for a reply.
        if (!bus.publish(bus_defaults::exchange, settings_key, settings_request(msg_type, data)))
            return {};
        return QJsonDocument::fromJson(replies.take()).object();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(bus.connect(), qPrintable(bus.lastError()));
    }

    // Run before each test, so messages left by an earlier test cannot be taken as replies.
    void init()
    {
        QVERIFY(bus.purge(bus_defaults::scada_queue));
        QVERIFY(bus.purge(bus_defaults::settings_queue));
    }

    void commandReachesTheBroker()
    {
        DaemonProcess daemon;
        QVERIFY(write_meters_xml(daemon.dir(), telecontrol_meter()));
        BusListener requests;
        QVERIFY2(requests.listen(bus_defaults::exchange, "cmd.in.radivivuru_local"),
                 qPrintable(requests.lastError()));
        QVERIFY(daemon.start());
        TestMaster master;
        QVERIFY(master.connectAndActivate(iec_port));

        // A short floating setpoint of 12.5 to the telecontrol IOA of the meter's CA.
        Asdu setpoint(TypeId::C_SE_NC_1, Cot::Activation, meter_ca);
        setpoint.addObject(InformationObject::setpointShort(telecontrol_ioa, 12.5f));
        master.master().sendAsdu(setpoint);
        QVERIFY(wait_for_termination(master));
        // Exactly two answers: the positive confirmation and the termination awaited above.
        QCOMPARE(master.received.size(), 2);
        QCOMPARE(master.received.at(0).cot(), Cot::ActivationCon);
        QVERIFY(!master.received.at(0).isNegative());

        const QByteArray published = requests.take();
        const QJsonObject request = QJsonDocument::fromJson(published).object();
        // The payload must be compact JSON exactly as Qt writes the parsed object, byte for byte.
        QCOMPARE(QJsonDocument(request).toJson(QJsonDocument::Compact), published);
        // QUuid::toString writes braces by default, so the cmd_id must be a braced UUID in the
        // form Qt writes; any other spelling changes on the round trip.
        QVERIFY(QUuid::fromString(request.value("cmd_id").toString()).toString()
                == request.value("cmd_id").toString());
        QCOMPARE(request.value("msg_type").toString(), QString("send_dl_msg"));
        QCOMPARE(request.value("sender").toString(),
                 QString("cmd.in.http_proxy_google_r_radivivuru"));
        const QJsonObject data = request.value("data").toObject();
        // The meter id goes out as a one-element modem_id array, with an empty api_key array.
        QCOMPARE(data.value("modem_id").toArray(), QJsonArray{qint64(meter_id)});
        QCOMPARE(data.value("api_key").toArray(), QJsonArray());
        // The setpoint becomes a cmd with the parameter and its index, and the value as a JSON
        // number.
        QCOMPARE(data.value("data").toObject(),
                 (QJsonObject{{"cmd", "0.0.96.3.2.255_2"}, {"data", 12.5}}));

        // A read-only parameter is refused and nothing is published.
        master.received.clear();
        Asdu refused(TypeId::C_SE_NC_1, Cot::Activation, meter_ca);
        // IOA 101 is the read-only parameter; the setpoint is confirmed negatively without a
        // termination, so the wait is for any answer.
        refused.addObject(InformationObject::setpointShort(101, 1.0f));
        master.master().sendAsdu(refused);
        QVERIFY(master.waitFor([](const QList<Asdu> &all) { return !all.isEmpty(); }));
        QCOMPARE(master.received.at(0).cot(), Cot::ActivationCon);
        QVERIFY(master.received.at(0).isNegative());
        // Nothing reached the command route for the refused setpoint.
        QCOMPARE(requests.pending(), 0);
    }

    void settingsWriteIsAnsweredAndSurvivesARestart()
    {
        DaemonProcess daemon;
        QVERIFY(write_meters_xml(daemon.dir(), telecontrol_meter()));
        BusListener replies;
        QVERIFY2(replies.listen(bus_defaults::exchange, web_route),
                 qPrintable(replies.lastError()));
        QVERIFY(daemon.start());

        // Moves the meter to CA 1001 and sets one full parameter plus the global time_zone_uspd,
        // so each kind of setting can be read back after the restart.
        const QJsonObject update = QJsonDocument::fromJson(R"({"meters": {"8088080": {
            "action_type": "update", "asdu_ca": 1001, "time_zone": 5,
            "meter_params": {"0100010700FF": {"ioa": 111, "delta": 0.5, "b": 0, "k": 2,
              "is_send": true, "percent": 0, "zero_left": -0.001, "zero_right": 0.001,
              "multiplier": 1, "unit_ratio": 0, "mode_rw": 1}}}},
            "time_zone_uspd": 7200})").object();
        // The reply is a response whose data holds only write_result true.
        const QJsonObject written = settings(replies, "iec_data_write", update);
        QCOMPARE(written.value("msg_type").toString(), QString("response"));
        QCOMPARE(written.value("data").toObject(), (QJsonObject{{"write_result", true}}));

        // A write with errors changes nothing in the file.
        QFile file(daemon.dir() + "/meters_for_scada.xml");
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray saved = file.readAll();
        file.close();
        const QJsonObject refused = settings(
            replies, "iec_data_write",
            QJsonDocument::fromJson(R"({"meters": {"8088080": {"action_type": "update",
                "asdu_ca": "x"}}})").object());
        // The default of true means a reply without write_result also fails.
        QCOMPARE(refused.value("data").toObject().value("write_result").toBool(true), false);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), saved);
        file.close();

        // After a restart the values can only come from the saved file.
        daemon.stop();
        QVERIFY(daemon.start());
        const QJsonObject read = settings(replies, "iec_data_read", QJsonObject()).value("data").toObject();
        QCOMPARE(read.value("time_zone_uspd").toInt(), 7200);
        const QJsonObject meter = read.value("meters").toObject().value("8088080").toObject();
        QCOMPARE(meter.value("asdu_ca").toInt(), 1001);
        QCOMPARE(meter.value("time_zone").toInt(), 5);
        const QJsonObject param = meter.value("meter_params").toObject().value("0100010700FF").toObject();
        QCOMPARE(param.value("ioa").toInt(), 111);
        QCOMPARE(param.value("k").toDouble(), 2.0);

        // A version request carries 0 as its data; the reply data holds the version text.
        const QJsonObject version = settings(replies, "version", 0);
        QCOMPARE(version.value("data").toObject(),
                 (QJsonObject{{"version", "2.0.0. Build date: 05.04.2024 12:19"}}));
    }

    void clockIsSetThroughTheStandIn()
    {
        // StandInSudo must be usable before the daemon is started with its directory.
        StandInSudo sudo;
        QVERIFY(sudo.valid());
        DaemonProcess daemon;
        QVERIFY(write_meters_xml(daemon.dir(), telecontrol_meter()));
        BusListener replies;
        QVERIFY(replies.listen(bus_defaults::exchange, web_route));
        // PATH points at the StandInSudo directory so the daemon runs the sudo found there; the
        // 1500 ms timeout lets the hang case below fail within the wait.
        QVERIFY(daemon.start({"PATH=" + sudo.dir(), "IEC_FAKE_SUDO_DIR=" + sudo.dir(),
                              "IEC_TEST_CLOCK_TIMEOUT_MS=1500"}));
        // Clock synchronisation is off until this write turns it on, together with the time zone
        // of the device.
        const QJsonObject enabled = settings(
            replies, "iec_data_write",
            QJsonObject{{"clock_synchronization", true}, {"time_zone_uspd", 10800}});
        QCOMPARE(enabled.value("data").toObject(), (QJsonObject{{"write_result", true}}));

        TestMaster master;
        QVERIFY(master.connectAndActivate(iec_port));
        // A fixed time sent by the master, so the arguments passed to date can be compared
        // exactly.
        const CP56Time2a time = CP56Time2a::fromMsTimestamp(
            uint64_t(QDateTime(QDate(2024, 4, 5), QTime(15, 0), Qt::UTC).toMSecsSinceEpoch()));
        Asdu sync(TypeId::C_CS_NA_1, Cot::Activation, meter_ca);
        sync.addObject(InformationObject::clockSync(0, time));

        master.master().sendAsdu(sync);
        QVERIFY(master.waitFor([](const QList<Asdu> &all) { return !all.isEmpty(); }));
        QCOMPARE(master.received.at(0).cot(), Cot::ActivationCon);
        QVERIFY(!master.received.at(0).isNegative());
        // The confirmation carries back the time that was sent.
        QVERIFY(master.received.at(0).objects().front().time == time);
        // date runs through the StandInSudo with epoch seconds derived from the time sent and the
        // time_zone_uspd written above.
        QCOMPARE(sudo.arguments(), (QStringList{"date", "+%s", "-s", "@1712318400"}));
        QVERIFY(daemon.waitForLog("USPD date time set succsessful!"));

        // A command that does not end in time is a failure.
        sudo.set_mode("hang");
        master.received.clear();
        master.master().sendAsdu(sync);
        QVERIFY(master.waitFor([](const QList<Asdu> &all) { return !all.isEmpty(); }));
        QCOMPARE(master.received.at(0).cot(), Cot::ActivationCon);
        // A command cut off by the timeout gives a negative confirmation and an error line.
        QVERIFY(master.received.at(0).isNegative());
        QVERIFY(daemon.waitForLog("Error on set USPD date:"));
    }
};

QTEST_GUILESS_MAIN(TestE2eRequests)
#include "test_e2e_requests.moc"
