#include "messenger_rig.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int timeout_ms = 30000;

} // namespace

// The simulator against the messenger with the daemon's binding keys: what
// it publishes arrives as the kinds the gateway expects, and it shows what
// the daemon publishes.
class TestPlatformSim : public QObject {
    Q_OBJECT

    std::unique_ptr<MessengerRig> rig;
    QString exchange;
    RabbitMessenger *messenger = nullptr;

    QStringList sim_arguments(const QStringList &arguments) const
    {
        return QStringList{"--exchange", exchange} + arguments;
    }

    // Runs the simulator to its end; its standard output.
    QByteArray run_sim(const QStringList &arguments, int expected_exit = 0)
    {
        QProcess sim;
        sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        sim.start(sim_path(), sim_arguments(arguments));
        if (!sim.waitForFinished(timeout_ms) || sim.exitCode() != expected_exit)
            qWarning() << "platform_sim" << arguments << "exit code" << sim.exitCode();
        return sim.exitCode() == expected_exit ? sim.readAllStandardOutput() : QByteArray("failed");
    }

    static QString sim_path() { return qEnvironmentVariable("IEC_BINARY_DIR") + "/bin/platform_sim"; }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(AmqpPeer::ensure_local_broker(), "no RabbitMQ on localhost:5672");
        rig = std::make_unique<MessengerRig>();
        exchange = rig->exchange;
        // The simulator declares the exchange itself.
        QVERIFY(run_sim({"--routing-key", "nowhere", "event", "--modem", "1", "--code", "1"}).startsWith("sent"));
        QVERIFY(rig->open());
        messenger = rig->messenger.get();
    }

    void cleanupTestCase() { rig.reset(); }

    void reading()
    {
        QSignalSpy messages(messenger, &RabbitMessenger::send_mess_to_SCADA);
        QVERIFY(run_sim({"reading", "--modem", "4001", "--value", "0100200700ff=230.5", "--status", "0x10001",
                         "--time", "60", "--count", "3", "--step", "1", "--rate", "50"})
                    .startsWith("published 3 messages"));
        QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 3, timeout_ms);
        const model::message last = messages.last().first().value<model::message>();
        QCOMPARE(last.modem_id, 4001u);
        QCOMPARE(last.timestamp.toSecsSinceEpoch(), 60);
        QCOMPARE(last.data_values.find("0100200700FF")->number, 232.5);
        QCOMPARE(last.extended_data.find("0000600307FF")->number, 65537.0);
    }

    // Without --time each message carries the time it was sent.
    void readingsStampedWhenSent()
    {
        QSignalSpy messages(messenger, &RabbitMessenger::send_mess_to_SCADA);
        QVERIFY(run_sim({"reading", "--modem", "4003", "--value", "0100200700ff=1", "--count", "3", "--rate", "1"})
                    .startsWith("published 3 messages"));
        QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 3, timeout_ms);
        QList<qint64> stamps;
        for (const QList<QVariant> &message : messages)
            stamps << message.first().value<model::message>().timestamp.toSecsSinceEpoch();
        // One a second: the third is sent two seconds after the first at least.
        QVERIFY2(stamps[0] <= stamps[1] && stamps[1] <= stamps[2] && stamps[2] - stamps[0] >= 2,
                 qPrintable(QStringLiteral("%1 %2 %3").arg(stamps[0]).arg(stamps[1]).arg(stamps[2])));
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("named");
        QTest::newRow("unknown option") << QStringList{"--colour", "listen"} << "colour";
        QTest::newRow("unknown command") << QStringList{"jump"} << "jump";
        QTest::newRow("bad count") << QStringList{"reading", "--modem", "1", "--count", "0"} << "--count";
    }

    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, named);
        QProcess sim;
        sim.start(sim_path(), arguments);
        QVERIFY(sim.waitForFinished(timeout_ms));
        QCOMPARE(sim.exitCode(), 2);
        const QString errors = QString::fromUtf8(sim.readAllStandardError());
        QVERIFY2(errors.contains(named), qPrintable(errors));
    }

    void helpAndVersion()
    {
        QProcess sim;
        sim.start(sim_path(), {"--help"});
        QVERIFY(sim.waitForFinished(timeout_ms));
        QCOMPARE(sim.exitCode(), 0);
        const QString help = QString::fromUtf8(sim.readAllStandardOutput());
        for (const char *text : {"version or status", "(default: 1)", "(default: amqp://guest:guest@localhost/)"})
            QVERIFY2(help.contains(text), qPrintable(help));
        sim.start(sim_path(), {"--version"});
        QVERIFY(sim.waitForFinished(timeout_ms));
        QCOMPARE(sim.readAllStandardOutput(), QByteArray("platform_sim 2.0.0\n"));
    }

    void events()
    {
        QSignalSpy events(messenger, &RabbitMessenger::event_recieved);
        QSignalSpy event_messages(messenger, &RabbitMessenger::event_message_recieved);
        QVERIFY(!run_sim({"event", "--modem", "4002", "--code", "0x0103"}).isEmpty());
        QVERIFY(!run_sim({"input-event", "--modem", "4002", "--input", "14", "--cleared"}).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(events.count(), 1, timeout_ms);
        QTRY_COMPARE_WITH_TIMEOUT(event_messages.count(), 1, timeout_ms);
        QCOMPARE(events.first().first().value<model::dev_event>().event_code, 0x0103);
        const QJsonObject message = event_messages.first().first().toJsonObject();
        const QJsonObject entry = message.value("data").toArray().at(0).toObject();
        QCOMPARE(entry.value("type").toInt(), 10);
        QCOMPARE(entry.value("event").toInt(), 1 | (1 << 4));
    }

    // A settings request and the reply that the gateway sends back.
    void settings_round_trip()
    {
        QSignalSpy requests(messenger, &RabbitMessenger::send_data_settings);
        connect(messenger, &RabbitMessenger::send_data_settings, this, [this](const QJsonObject &request) {
            messenger->send_to_web_settings("{\"cmd_id\":\"" + request.value("cmd_id").toString().toUtf8()
                                                + "\",\"msg_type\":\"response\"}",
                                            request.value("sender").toString());
        });
        QProcess sim;
        sim.start(sim_path(), sim_arguments({"settings", "--type", "version", "--cmd-id", "77", "--reply-to",
                                             "web.sim.reply", "--wait", "20"}));
        QVERIFY(QTest::qWaitFor([&] { return sim.state() == QProcess::NotRunning; }, timeout_ms));
        QCOMPARE(sim.exitCode(), 0);
        QCOMPARE(requests.count(), 1);
        QCOMPARE(requests.first().first().toJsonObject().value("msg_type").toString(), QString("version"));
        QVERIFY(sim.readAllStandardOutput().contains("web.sim.reply {\"cmd_id\":\"77\",\"msg_type\":\"response\"}"));
        disconnect(messenger, &RabbitMessenger::send_data_settings, this, nullptr);
    }

    // Messages from a file, each under the key for its shape or its own.
    void message_file()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath("messages.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"([{"modem_id": 4003, "data": {"data": {}}},
                       {"msg_type": "iec_data_read", "sender": "r", "data": {}},
                       {"routing_key": "x.0.ul_eav.a.b.c.d.e", "message": {"modem_id": 4004, "event_code": 2}}])");
        file.close();
        QSignalSpy messages(messenger, &RabbitMessenger::send_mess_to_SCADA);
        QSignalSpy requests(messenger, &RabbitMessenger::send_data_settings);
        QSignalSpy events(messenger, &RabbitMessenger::event_recieved);
        QVERIFY(run_sim({"file", file.fileName()}).contains("published 3 messages"));
        QTRY_COMPARE_WITH_TIMEOUT(messages.count() + requests.count() + events.count(), 3, timeout_ms);
        QCOMPARE(messages.count(), 1);
        QCOMPARE(requests.count(), 1);
        QCOMPARE(events.count(), 1);
    }

    // listen prints the gateway's requests to the platform.
    void listen()
    {
        QProcess sim;
        sim.start(sim_path(), sim_arguments({"listen", "--seconds", "20"}));
        QVERIFY(sim.waitForStarted());
        // The listener's queue exists once the simulator said so.
        QVERIFY(QTest::qWaitFor([&] { return sim.readAllStandardError().contains("listening on"); }, timeout_ms));
        sim.setReadChannel(QProcess::StandardOutput);
        messenger->send_to_routing_key(R"({"msg_type":"request_meter_data"})", "cmd.in.radivivuru_local");
        QVERIFY(QTest::qWaitFor([&] { return sim.canReadLine(); }, timeout_ms));
        QCOMPARE(sim.readLine(), QByteArray("cmd.in.radivivuru_local {\"msg_type\":\"request_meter_data\"}\n"));
        sim.kill();
        sim.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestPlatformSim)
#include "tst_platform_sim.moc"
