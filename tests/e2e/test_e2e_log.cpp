// What the daemon's log shows at the default level, run by hand: one line per event an
// operator cares about, each with the time and the level, and none of the detail behind it.
#include "bus_listener.h"
#include "e2e_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUuid>
#include <QtTest>

using iec60870::Asdu;
using iec60870::Cot;
using iec60870::InformationObject;
using iec60870::TypeId;

namespace {

// Port the master dials on loopback; the daemon listens on it once started.
constexpr quint16 iec_port = 2404;
constexpr uint16_t meter_ca = 1000;
constexpr uint32_t telecontrol_ioa = 174;

const char settings_key[] = "cmd.in.iec104";
const char web_route[] = "iec_test.log_reader";

// The lines after position from, without their time.
QStringList lines_after(DaemonProcess &daemon, int from)
{
    // Matches the leading UTC timestamp with milliseconds and a trailing Z plus one space, so a
    // line reading "<time> info New connection ..." is cut down to "info New connection ...".
    const QRegularExpression time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
    QStringList lines;
    // The log is read from character offset from, so only lines written after daemon.mark() are
    // seen, and empty lines are skipped.
    for (const QString &line : daemon.log().mid(from).split('\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = time.match(line);
        // A line without the time is kept with a "no time: " prefix, so it fails every expected
        // pattern and shows up in the failure message instead of being dropped.
        lines.append(match.hasMatch() ? line.mid(match.capturedLength()) : "no time: " + line);
    }
    return lines;
}

} // namespace

class TestE2eLog : public QObject {
    Q_OBJECT

    BusClient bus;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(bus.connect(), qPrintable(bus.lastError()));
        QVERIFY(bus.purge(bus_defaults::scada_queue));
        QVERIFY(bus.purge(bus_defaults::settings_queue));
    }

    void defaultLevelShowsOneLinePerOperatorEvent()
    {
        DaemonProcess daemon;
        QVERIFY(write_meters_xml(daemon.dir(), telecontrol_meter()));
        BusListener commands;
        QVERIFY2(commands.listen(bus_defaults::exchange, "cmd.in.radivivuru_local"),
                 qPrintable(commands.lastError()));
        BusListener replies;
        QVERIFY2(replies.listen(bus_defaults::exchange, web_route), qPrintable(replies.lastError()));
        // The level the daemon runs with when nobody set one.
        QVERIFY(daemon.start({"QT_LOGGING_RULES="}));
        // Taken after start, so the startup lines are not compared below.
        const int from = daemon.mark();

        TestMaster master;
        QVERIFY(master.connectAndActivate(iec_port));
        const QList<Asdu> gi = master.interrogate(meter_ca);
        QVERIFY(!gi.isEmpty());
        QCOMPARE(gi.last().cot(), Cot::ActivationTermination);

        // Cleared so that the wait below sees only the answers to the setpoint, not the end of the
        // interrogation.
        master.received.clear();
        Asdu setpoint(TypeId::C_SE_NC_1, Cot::Activation, meter_ca);
        setpoint.addObject(InformationObject::setpointShort(telecontrol_ioa, 12.5f));
        master.master().sendAsdu(setpoint);
        QVERIFY(master.waitFor([](const QList<Asdu> &all) {
            return !all.isEmpty() && all.last().cot() == Cot::ActivationTermination;
        }));
        // The command was published on the bus, which is the event behind the fourth expected
        // line.
        QVERIFY(!commands.take().isEmpty());

        const QString cmd_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QJsonObject refused{
            {"msg_type", "iec_data_write"},
            {"cmd_id", cmd_id},
            {"sender", web_route},
            {"data", QJsonDocument::fromJson(R"({"meters": {"8088080": {"action_type": "update",
                "asdu_ca": "x"}}})").object()}};
        QVERIFY(bus.publish(bus_defaults::exchange, settings_key,
                            QJsonDocument(refused).toJson(QJsonDocument::Compact)));
        QVERIFY(!replies.take().isEmpty());

        QVERIFY(master.close());
        // Waits up to 20000 ms for the close line, searching from the mark, so the full set of
        // lines is in the log before it is read.
        QVERIFY(daemon.waitForLog("closed:", 20000, from));

        // In order, one pattern per operator event; the port of the master is matched by \d+
        // because it changes each run.
        const QStringList expected{
            R"(^info New connection request from "127\.0\.0\.1"$)",
            R"(^info For address: "127\.0\.0\.1:\d+" set ASDU CA= 1000$)",
            R"(^info GI of CA 1000 answered to 127\.0\.0\.1:\d+: \d+ objects in \d+ ms$)",
            R"(^info Command from "127\.0\.0\.1:\d+" to meter 8088080 OBIS: "0000600302[fF]{2}" value: "12\.5"$)",
            "^info Settings write " + cmd_id + " refused with errors: .*asdu_ca",
            R"(^info IEC104 connection "127\.0\.0\.1:\d+" closed: .+$)",
        };
        const QStringList lines = lines_after(daemon, from);
        // An extra or missing line fails here, with every line after the mark in the message.
        QVERIFY2(lines.size() == expected.size(), qPrintable(lines.join('\n')));
        for (int i = 0; i < expected.size(); ++i) {
            QVERIFY2(QRegularExpression(expected.at(i)).match(lines.at(i)).hasMatch(),
                     qPrintable(QString("line %1: %2\nexpected: %3").arg(i).arg(lines.at(i), expected.at(i))));
        }
    }
};

QTEST_GUILESS_MAIN(TestE2eLog)
#include "test_e2e_log.moc"
