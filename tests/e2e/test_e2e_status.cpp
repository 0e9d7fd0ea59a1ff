// The "status" request on the settings connection and the periodic status log line, against the
// real daemon with a real broker and two masters on loopback.
#include "bus_listener.h"
#include "e2e_fixture.h"
#include "model/version.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QtTest>

using iec60870::Asdu;
using iec60870::Cot;

namespace {

// Port that both masters connect to on loopback.
constexpr quint16 iec_port = 2404;
constexpr uint32_t meter_a = 5101;
constexpr uint32_t meter_b = 5102;
constexpr uint32_t meter_silent = 5103;
constexpr uint16_t ca_a = 11;
constexpr uint16_t ca_b = 12;
constexpr uint16_t ca_silent = 13;
// A master interrogating this CA gets the spontaneous values of every meter's CA, as the loop
// below checks for meters A, B and the silent one.
constexpr uint16_t broadcast_ca = 65535;
// Not among the configured meters, so its reading is refused and becomes the single rejected
// reading the report must count.
constexpr uint32_t unknown_meter = 5999;
// Also used as the meter time-out. Each loop round waits a third of it (2000 ms) for the
// silent-meter log line.
constexpr int data_wait_s = 6;

// Routing key for the status and version requests.
const char settings_key[] = "cmd.in.iec104";
// Goes in the sender field of each request and is the key the reply listener binds to, so the
// answers arrive here.
const char web_route[] = "iec_test.status_requester";

// The bus groups as the daemon writes them by default, and a status line every second.
bool write_settings(const QString &dir)
{
    QFile file(dir + "/iec_settings.ini");
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray ini = bus_defaults::settings_ini();
    ini += "[log]\nstatus_log_interval=1\n";
    // True only if the whole buffer was written; a short write fails the test.
    return file.write(ini) == ini.size();
}

QByteArray request(const QString &msg_type, const QString &cmd_id)
{
    // Compact JSON with an empty data object. The sender names web_route so the reply comes back
    // to the listener.
    return QJsonDocument(QJsonObject{{"msg_type", msg_type},
                                     {"cmd_id", cmd_id},
                                     {"sender", web_route},
                                     {"data", QJsonObject()}})
        .toJson(QJsonDocument::Compact);
}

// A spontaneous value of the meter at ca reached the master.
bool has_value(const QList<Asdu> &received, uint16_t ca, float value)
{
    // Only spontaneous ASDUs count. Floats are compared with ==, which works because the test
    // sends whole numbers such as 201.0f that a float holds exactly.
    for (const Asdu &asdu : with_cause(received, Cot::Spontaneous)) {
        if (asdu.ca() != ca)
            continue;
        for (const auto &object : asdu.objects()) {
            if (object.ioa == voltage_ioa && object.floatValue == value)
                return true;
        }
    }
    return false;
}

// Any spontaneous ASDU at ca counts, whatever objects it carries.
bool has_spontaneous_of(const QList<Asdu> &received, uint16_t ca)
{
    for (const Asdu &asdu : with_cause(received, Cot::Spontaneous)) {
        if (asdu.ca() == ca)
            return true;
    }
    return false;
}

// Returns the first entry whose "ca" matches, or an empty object that the caller checks with
// isEmpty. An entry with no "ca" reads as 0.
QJsonObject master_with_ca(const QJsonArray &masters, int ca)
{
    for (const QJsonValue &master : masters) {
        if (master.toObject().value("ca").toInt() == ca)
            return master.toObject();
    }
    return {};
}

bool within(const QJsonValue &text, const QDateTime &from, const QDateTime &to)
{
    const QDateTime time = QDateTime::fromString(text.toString(), Qt::ISODateWithMs);
    // The text must parse with milliseconds and carry UTC. One millisecond of slack on each side
    // allows for times that fall right on a bound.
    return time.isValid() && time.timeSpec() == Qt::UTC && time >= from.addMSecs(-1)
           && time <= to.addMSecs(1);
}

} // namespace

// One bus client, connected once in initTestCase and shared by the test slots.
class TestE2eStatus : public QObject {
    Q_OBJECT

    BusClient bus;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(bus.connect(), qPrintable(bus.lastError()));
    }

    // Two masters (one bound to a meter's CA, one to the broadcast CA), three meters of which
    // one stays silent, readings and one rejected reading: the reply and the log line tell
    // exactly that.
    void statusTellsTheKnownState()
    {
        // Purging first keeps leftovers from earlier runs from showing up as handled readings or
        // as answers.
        QVERIFY(bus.purge(bus_defaults::scada_queue));
        QVERIFY(bus.purge(bus_defaults::settings_queue));
        DaemonProcess daemon;
        XmlConfig cfg;
        cfg.meters = {voltage_meter(meter_a, ca_a), voltage_meter(meter_b, ca_b), voltage_meter(meter_silent, ca_silent)};
        cfg.meter_timeout = data_wait_s;
        QVERIFY(write_meters_xml(daemon.dir(), cfg));
        QVERIFY(write_settings(daemon.dir()));
        BusListener replies;
        QVERIFY2(replies.listen(bus_defaults::exchange, web_route), qPrintable(replies.lastError()));

        // Taken before the start, so it is the lower bound for "started" and the base for the
        // uptime limit.
        const QDateTime launched = QDateTime::currentDateTimeUtc();
        // Later waitForLog calls search only the log written after this mark.
        const int from = daemon.mark();
        QVERIFY(daemon.start());
        // This time and after_masters bracket the connected_since of both masters.
        const QDateTime before_masters = QDateTime::currentDateTimeUtc();
        TestMaster bound;
        QVERIFY(bound.connectAndActivate(iec_port));
        // Non-empty only if the interrogation ended, by termination or by refusal, within the
        // wait.
        QVERIFY(!bound.interrogate(ca_a).isEmpty());
        TestMaster broadcast;
        QVERIFY(broadcast.connectAndActivate(iec_port));
        QVERIFY(!broadcast.interrogate(broadcast_ca).isEmpty());
        const QDateTime after_masters = QDateTime::currentDateTimeUtc();

        QVERIFY(bus.publish(bus_defaults::exchange, bus_defaults::scada_routing_key,
                            reading_json(unknown_meter, launched.toSecsSinceEpoch(),
                                         {{"0100200700FF", 1.0}})));
        QVERIFY(daemon.waitForLog(QString("Meter %1 does not set for sending to SCADA").arg(unknown_meter),
                                  20000, from));

        // Meters A and B talk until the third has gone silent, and once more after that.
        const QDateTime first_reading = QDateTime::currentDateTimeUtc();
        int readings = 0;
        bool silent_seen = false;
        // Each round publishes 200 + round for A and B, waits until the broadcast master has both
        // values, then waits up to 2000 ms for the silent log line. Once that line has been seen,
        // one more round runs and the loop breaks. Example: the line appears during the wait of
        // round 3; round 4 sends 204 twice and breaks, so readings is 8.
        for (int round = 1; round <= 20; ++round) {
            const float value = 200.0f + round;
            for (uint32_t id : {meter_a, meter_b}) {
                QVERIFY(bus.publish(bus_defaults::exchange, bus_defaults::scada_routing_key,
                                    reading_json(id, QDateTime::currentSecsSinceEpoch(),
                                                 {{"0100200700FF", value}})));
                ++readings;
            }
            QVERIFY(broadcast.waitFor([value](const QList<Asdu> &all) {
                return has_value(all, ca_a, value) && has_value(all, ca_b, value);
            }));
            if (silent_seen)
                break;
            silent_seen = daemon.waitForLog(QString("No data from meter: %1").arg(meter_silent),
                                            data_wait_s * 1000 / 3, from);
        }
        // Fails if the meter never went silent within 20 rounds.
        QVERIFY(silent_seen);
        QVERIFY(broadcast.waitFor([](const QList<Asdu> &all) { return has_spontaneous_of(all, ca_silent); }));
        // The master bound to ca_a must have received ca_a's first value, 201.
        QVERIFY(bound.waitFor([](const QList<Asdu> &all) { return has_value(all, ca_a, 200.0f + 1); }));
        // Upper bound for the last_reading of meters A and B.
        const QDateTime last_reading = QDateTime::currentDateTimeUtc();

        // The status request, then a version request: the gateway answers only the second.
        const QString status_id = QUuid::createUuid().toString();
        const QString version_id = QUuid::createUuid().toString();
        // Replies are taken in arrival order: the first must answer the status request and the
        // second the version request.
        QVERIFY(bus.publish(bus_defaults::exchange, settings_key, request("status", status_id)));
        QVERIFY(bus.publish(bus_defaults::exchange, settings_key, request("version", version_id)));
        const QJsonObject reply = QJsonDocument::fromJson(replies.take()).object();
        // Upper bound for "started" and for the uptime.
        const QDateTime answered = QDateTime::currentDateTimeUtc();
        QCOMPARE(reply.value("cmd_id").toString(), status_id);
        QCOMPARE(reply.value("msg_type").toString(), QString("response"));
        const QJsonObject version_reply = QJsonDocument::fromJson(replies.take()).object();
        QCOMPARE(version_reply.value("cmd_id").toString(), version_id);
        QVERIFY(version_reply.value("data").toObject().contains("version"));

        const QJsonObject status = reply.value("data").toObject();
        QCOMPARE(status.value("version").toString(), app_version::number);
        QCOMPARE(status.value("build").toString(),
                 app_version::build_date + " " + app_version::build_time);
        QVERIFY(within(status.value("started"), launched, answered));
        const qint64 uptime = status.value("uptime_s").toVariant().toLongLong();
        // secsTo counts whole seconds, so one more is allowed. Example: launched at 10.9 s and
        // answered at 13.1 s gives 2, while the daemon may report 3.
        QVERIFY(uptime >= 0 && uptime <= launched.secsTo(answered) + 1);

        // Both bus connections must be up with no reconnects, and their addresses must name
        // localhost without showing guest credentials.
        for (const char *name : {"scada_data", "settings"}) {
            const QJsonObject connection = status.value("bus").toObject().value(name).toObject();
            QVERIFY2(connection.value("connected").toBool(), name);
            // A default of -1 makes a missing field fail instead of passing as 0.
            QCOMPARE(connection.value("reconnects").toInt(-1), 0);
            const QString address = connection.value("address").toString();
            QVERIFY2(address.contains("localhost") && !address.contains(":guest@"), qPrintable(address));
        }

        const QJsonArray masters = status.value("masters").toArray();
        QCOMPARE(masters.size(), 2);
        for (const auto &[ca, master] : {std::pair<int, TestMaster *>{ca_a, &bound},
                                         std::pair<int, TestMaster *>{broadcast_ca, &broadcast}}) {
            const QJsonObject entry = master_with_ca(masters, ca);
            QVERIFY2(!entry.isEmpty(), qPrintable(QString::number(ca)));
            QVERIFY(entry.value("address").toString().startsWith("127.0.0.1:"));
            QCOMPARE(entry.value("state").toString(), QString("active"));
            QCOMPARE(entry.value("queued_asdus").toInt(-1), 0);
            QCOMPARE(entry.value("queued_events").toInt(-1), 0);
            QCOMPARE(entry.value("pending_objects").toInt(-1), 0);
            QCOMPARE(entry.value("superseded").toInt(-1), 0);
            // Each master must have connected between the two bracketing times.
            QVERIFY(within(entry.value("connected_since"), before_masters, after_masters));
            // Everything sent before the report has reached the master, and nothing else came.
            const int sent = entry.value("asdus_sent").toInt(-1);
            // Waits until the master holds at least the number of ASDUs the report says were sent,
            // then requires the two counts to be equal at that moment.
            QVERIFY(master->waitFor([sent](const QList<Asdu> &all) { return all.size() >= sent; }));
            QCOMPARE(master->received.size(), sent);
        }
        // Different addresses mean two separate connections.
        QVERIFY(master_with_ca(masters, ca_a).value("address") != master_with_ca(masters, broadcast_ca).value("address"));

        const QJsonArray meters = status.value("meters").toArray();
        // Meters appear in configuration order A, B, silent, and are checked by index.
        QCOMPARE(meters.size(), 3);
        const QList<std::pair<uint32_t, int>> expected{{meter_a, ca_a}, {meter_b, ca_b}, {meter_silent, ca_silent}};
        for (int i = 0; i < 3; ++i) {
            const QJsonObject entry = meters.at(i).toObject();
            const bool silent = expected[i].first == meter_silent;
            QCOMPARE(entry.value("modem_id").toVariant().toLongLong(), qint64(expected[i].first));
            QCOMPARE(entry.value("ca").toInt(), expected[i].second);
            QCOMPARE(entry.value("valid").toBool(), true);
            QCOMPARE(entry.value("silent").toBool(), silent);
            if (silent)
                QVERIFY(entry.value("last_reading").isNull());
            else
                QVERIFY(within(entry.value("last_reading"), first_reading, last_reading));
        }

        const QJsonObject counts = status.value("readings").toObject();
        // Handled counts only A's and B's readings; the unknown meter's reading is counted under
        // rejected.
        QCOMPARE(counts.value("handled").toInt(-1), readings);
        QCOMPARE(counts.value("rejected").toInt(-1), 1);
        QCOMPARE(status.value("settings_writes").toObject(), (QJsonObject{{"applied", 0}, {"refused", 0}}));
        QCOMPARE(status.value("event_queue_overflows").toInt(-1), 0);
        QCOMPARE(status.value("buffered_events").toInt(-1), 0);

        // The same counters in the periodic log line.
        const QString counters = QString("readings handled %1, rejected 1").arg(readings);
        // The ", rejected 1" suffix keeps "handled 8" from matching a longer count such as
        // "handled 80".
        QVERIFY(daemon.waitForLog(counters, 10000, from));
        const QString log = daemon.log();
        const int at = log.indexOf(counters, from);
        // Cuts from just after the previous newline up to the counters. Example: a newline at 100
        // and at = 150 give mid(101, 49).
        const QString line = log.mid(log.lastIndexOf('\n', at) + 1, at - log.lastIndexOf('\n', at) - 1);
        QVERIFY2(line.contains("Status: up "), qPrintable(line));
        QVERIFY2(line.contains("bus scada_data connected (0 reconnects), settings connected (0 reconnects)"),
                 qPrintable(line));
        QVERIFY2(line.contains("masters 2 ["), qPrintable(line));
        QVERIFY2(line.contains(QString("active CA %1 queued 0 events 0 pending 0 sent ").arg(ca_a)), qPrintable(line));
        QVERIFY2(line.contains("active CA 65535 queued 0 events 0 pending 0 sent "), qPrintable(line));
        // Twice, once for each master.
        QVERIFY2(line.count("superseded 0") == 2, qPrintable(line));
        QVERIFY2(line.contains("]; event queue overflows 0, buffered events 0; "), qPrintable(line));
        QVERIFY2(line.contains("meters 3, silent 1, invalid 0; "), qPrintable(line));
        // The rest of the line after the counters must end with the settings-write part.
        QVERIFY2(log.mid(at).section('\n', 0, 0).endsWith("; settings writes applied 0, refused 0"),
                 qPrintable(log.mid(at).section('\n', 0, 0)));
    }
};

QTEST_GUILESS_MAIN(TestE2eStatus)
#include "test_e2e_status.moc"
