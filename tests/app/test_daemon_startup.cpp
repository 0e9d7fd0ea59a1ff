#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

// Runs the real daemon binary in temporary working directories.
class TestDaemonStartup : public QObject {
    Q_OBJECT

    static QString binary()
    {
        return qEnvironmentVariable("IEC_BINARY_DIR") + "/bin/iec_controller";
    }

    static void start(QProcess &p, const QString &dir)
    {
        p.setWorkingDirectory(dir);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(binary(), QStringList());
        QVERIFY2(p.waitForStarted(10000), qPrintable(p.errorString()));
    }

    static void wait_for_output(QProcess &p, QByteArray &out, const QByteArray &text)
    {
        QTRY_VERIFY_WITH_TIMEOUT((out += p.readAll()).contains(text), 20000);
    }

    static void stop(QProcess &p)
    {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(10000);
        }
    }

private Q_SLOTS:
    void firstStartWritesDefaultsAndLogsVersion()
    {
        QTemporaryDir dir;
        QProcess daemon;
        start(daemon, dir.path());
        QByteArray out;
        wait_for_output(daemon, out, "IEC_Controller. Version:  \"2.0.0 Build: 05.04.2024 12:19\"");
        QVERIFY(!out.contains("guest:guest"));

        const QString ini = dir.filePath("iec_settings.ini");
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(ini).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
        QSettings settings(ini, QSettings::IniFormat);
        QCOMPARE(settings.allKeys().size(), 10);

        QFile xml(dir.filePath("meters_for_scada.xml"));
        QVERIFY(xml.open(QIODevice::ReadOnly));
        QDomDocument doc;
        QVERIFY(doc.setContent(&xml));
        const QDomNodeList params = doc.documentElement().elementsByTagName("meter_param");
        QCOMPARE(params.size(), 41);
        for (int i = 0; i < params.size(); ++i) {
            const QDomElement e = params.at(i).toElement();
            QCOMPARE(e.attribute("modem_id"), QString("8088080"));
            QCOMPARE(e.attribute("asdu_ca"), QString("1000"));
        }

        QTest::qWait(500);
        QCOMPARE(daemon.state(), QProcess::Running);
        stop(daemon);
    }

    void secondInstanceExitsWithOneAndKilledInstanceIsCleared()
    {
        QTemporaryDir first_dir, second_dir;
        QProcess first;
        start(first, first_dir.path());
        QByteArray out;
        wait_for_output(first, out, "IEC_Controller. Version:");

        QProcess second;
        start(second, second_dir.path());
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 1);
        QVERIFY(second.readAll().contains("IEC Controller already running. Exit..."));
        QVERIFY(!QFile::exists(second_dir.filePath("iec_settings.ini")));
        QCOMPARE(first.state(), QProcess::Running);

        // SIGKILL leaves the marker behind; the next start must clear it.
        first.kill();
        QVERIFY(first.waitForFinished(10000));

        QProcess third;
        start(third, second_dir.path());
        QByteArray third_out;
        wait_for_output(third, third_out, "IEC_Controller. Version:");
        QTest::qWait(500);
        QCOMPARE(third.state(), QProcess::Running);
        stop(third);
    }

    // A service stop or Ctrl-C leaves the event loop: exit code 0 and the
    // log complete to its last line.
    void stopSignalEndsInOrder_data()
    {
        QTest::addColumn<int>("signal_number");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void stopSignalEndsInOrder()
    {
        QFETCH(int, signal_number);
        // Started from a background shell, this test would pass SIGINT on
        // ignored, and the daemon rightly keeps it so.
        std::signal(SIGINT, SIG_DFL);
        QTemporaryDir dir;
        QProcess daemon;
        start(daemon, dir.path());
        QByteArray out;
        wait_for_output(daemon, out, "IEC Controller started");

        QCOMPARE(::kill(pid_t(daemon.processId()), signal_number), 0);
        QVERIFY(daemon.waitForFinished(10000));
        QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
        QCOMPARE(daemon.exitCode(), 0);
        out += daemon.readAll();
        QVERIFY(out.contains("IEC Controller stopping, signal " + QByteArray::number(signal_number) + "\n"));
        QVERIFY(out.endsWith("IEC Controller stopped\n"));
    }

    // The daemon takes log_level from its settings file: an unknown value is
    // logged, and the default level keeps the lifecycle lines.
    void unknownLogLevelIsLoggedAndInfoKept()
    {
        QTemporaryDir dir;
        QFile ini(dir.filePath("iec_settings.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[log]\nlog_level=chatty\n");
        ini.close();
        QProcess daemon;
        start(daemon, dir.path());
        QByteArray out;
        wait_for_output(daemon, out, "IEC Controller started");
        QVERIFY(out.contains("Unknown log_level \"chatty\" (debug, info or warning); info is used\n"));
        QVERIFY(out.contains("IEC_Controller. Version:"));
        stop(daemon);
    }

    // Only the hosts of allowed_masters get an IEC 104 session.
    void allowedMastersDecideWhoConnects_data()
    {
        QTest::addColumn<QByteArray>("allowed");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("loopback allowed") << QByteArray("10.1.2.3, 127.0.0.0/8") << true;
        QTest::newRow("loopback not allowed") << QByteArray("10.1.2.3") << false;
    }

    void allowedMastersDecideWhoConnects()
    {
        QFETCH(QByteArray, allowed);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        QFile ini(dir.filePath("iec_settings.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[iec104]\nallowed_masters=" + allowed + "\n");
        ini.close();
        QProcess daemon;
        start(daemon, dir.path());
        QByteArray out;
        wait_for_output(daemon, out, "IEC Controller started");
        QVERIFY(out.contains("IEC104 masters allowed from: \"" + allowed + "\""));

        QTcpSocket master;
        master.connectToHost(QHostAddress::LocalHost, 2404);
        QVERIFY(master.waitForConnected(5000));
        const QByteArray startdt_act = QByteArray::fromHex("680407000000");
        const QByteArray startdt_con = QByteArray::fromHex("68040b000000");
        master.write(startdt_act);
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT((got += master.readAll()).size() >= startdt_con.size()
                                     || master.state() == QAbstractSocket::UnconnectedState,
                                 5000);
        QCOMPARE(got == startdt_con, accepted);
        if (!accepted) {
            wait_for_output(daemon, out, "IEC104 connection request from \"127.0.0.1\" refused");
            QCOMPARE(master.state(), QAbstractSocket::UnconnectedState);
        }
        stop(daemon);
    }
};

QTEST_GUILESS_MAIN(TestDaemonStartup)
#include "test_daemon_startup.moc"
