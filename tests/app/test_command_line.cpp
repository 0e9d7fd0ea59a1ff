// The daemon's command line: --help, --version, --check-config and usage
// errors, run on the real binary in a temporary directory that must stay as
// it was (no settings or meter file written).
#include "meters_xml.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestCommandLine : public QObject {
    Q_OBJECT

    struct Run {
        int exit_code = -1;
        QString out;
        QString err;
    };

    static Run run(const QString &dir, const QStringList &arguments)
    {
        QProcess p;
        p.setWorkingDirectory(dir);
        p.start(qEnvironmentVariable("IEC_BINARY_DIR") + "/bin/iec_controller", arguments);
        Run r;
        if (!p.waitForFinished(20000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    static void write(const QString &path, const QByteArray &text)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    }

    static QStringList listing(const QString &dir)
    {
        return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    static QByteArray bus_groups()
    {
        return "[rabbit_data_to_scada]\nconn_path=amqp://u:secret@broker/\nvhost=/api\nqueue_name=q1\n"
               "[rabbit_events_to_scada_and_app_send_settings]\nconn_path=amqp://u:secret@broker/\n"
               "vhost=/api\nqueue_name=q2\n";
    }

    static QByteArray good_ini()
    {
        return bus_groups() + "[iec104]\nallowed_masters=10.0.0.5\nk=12\n[log]\nlog_level=info\n";
    }

private Q_SLOTS:
    void options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: iec_controller" << "";
        QTest::newRow("-h") << QStringList{"-h"} << 0 << "--check-config" << "";
        QTest::newRow("version") << QStringList{"--version"} << 0 << "iec_controller 2.0.0 (build 05.04.2024 12:19)"
                                 << "";
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << "" << "\"--frobnicate\"";
        QTest::newRow("argument after --version") << QStringList{"--version", "x"} << 2 << "" << "\"x\"";
        QTest::newRow("two directories") << QStringList{"--check-config", "a", "b"} << 2 << "" << "\"b\"";
        QTest::newRow("no such directory") << QStringList{"--check-config", "/nonexistent/dir"} << 2 << ""
                                           << "/nonexistent/dir";
        QTest::newRow("check of an empty directory")
            << QStringList{"--check-config"} << 0 << "daemon would start cleanly" << "";
    }

    void options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exit_code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QTemporaryDir dir;
        const Run r = run(dir.path(), arguments);
        QCOMPARE(r.exit_code, exit_code);
        QVERIFY2(r.out.contains(out), qPrintable(r.out));
        QVERIFY2(r.err.contains(err), qPrintable(r.err));
        QCOMPARE(listing(dir.path()), QStringList());
    }

    // Each problem is named with its file and key or meter, and what the daemon
    // would do; the files are left as they were.
    void checkConfigReportsProblems_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QByteArray>("xml"); // empty: two good meters
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("clean") << good_ini() << QByteArray() << 0
                               << QStringList{"No problems: the daemon would start cleanly"};
        QFile example(qEnvironmentVariable("IEC_SOURCE_DIR") + "/docs/iec_settings.ini");
        QVERIFY(example.open(QIODevice::ReadOnly));
        QTest::newRow("the example settings file") << example.readAll() << QByteArray() << 0
                                                   << QStringList{"No problems"};
        QTest::newRow("unknown key") << good_ini() + "alowed_masters=10.0.0.6\n" << QByteArray() << 1
                                     << QStringList{"iec_settings.ini: unknown key alowed_masters in [log]: ignored",
                                                    "1 problem(s)"};
        QTest::newRow("bad values")
            << bus_groups() + "[iec104]\nk=many\nallowed_masters=10.0.0.5, nowhere\n[log]\nlog_level=chatty\n"
            << QByteArray() << 1
            << QStringList{"iec_settings.ini: IEC104 setting k = \"many\" is not a number from 1 to 32767 ; default 12 kept",
                           "iec_settings.ini: [iec104] allowed_masters: \"nowhere\" is neither an address nor a subnet: left out",
                           "iec_settings.ini: Unknown log_level \"chatty\" (debug, info or warning); info is used"};
        QTest::newRow("a value derived from the other of its pair is a note")
            << bus_groups() + "[iec104]\nk=3\n" << QByteArray() << 0
            << QStringList{"iec_settings.ini: note: IEC104 settings: w = 2 derived from k = 3",
                           "No problems: the daemon would start cleanly"};
        QTest::newRow("no broker")
            << QByteArray("[rabbit_data_to_scada]\nqueue_name=q\n") << QByteArray() << 1
            << QStringList{"[rabbit_data_to_scada] conn_path is empty: this bus connection would never connect",
                           "[rabbit_events_to_scada_and_app_send_settings] conn_path is empty"};
        QTest::newRow("meter file does not parse")
            << good_ini() << QByteArray("<meters><meter_param") << 1
            << QStringList{"meters_for_scada.xml: cannot be read (",
                           "the daemon would keep it aside as meters_for_scada.xml.bad-<time> and serve no meters"};
        QTest::newRow("shared CA")
            << good_ini()
            << QByteArray("<?xml version=\"1.0\"?><meters_for_scada>"
                          "<meter_param modem_id=\"7\" asdu_ca=\"4\" obis=\"1.0.32.7.0.255\" iec_address=\"1\"/>"
                          "<meter_param modem_id=\"9\" asdu_ca=\"4\" obis=\"1.0.32.7.0.255\" iec_address=\"1\"/>"
                          "<common_params meter_timeout=\"0\"/></meters_for_scada>")
            << 1
            << QStringList{"meters_for_scada.xml: meters 7, 9 share CA 4: masters reach only one of them",
                           "meters_for_scada.xml: Ignored meter_timeout \"0\" below 1 sec"};
    }

    void checkConfigReportsProblems()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QByteArray, xml);
        QFETCH(int, exit_code);
        QFETCH(QStringList, lines);
        QTemporaryDir dir;
        write(dir.filePath("iec_settings.ini"), ini);
        if (xml.isEmpty())
            QVERIFY(write_meters_xml(dir.path(), two_meters()));
        else
            write(dir.filePath("meters_for_scada.xml"), xml);
        const QStringList before = listing(dir.path());

        // Run from elsewhere: the directory is the argument.
        const Run r = run(QDir::tempPath(), {"--check-config", dir.path()});
        QCOMPARE(r.exit_code, exit_code);
        for (const QString &line : lines)
            QVERIFY2(r.out.contains(line), qPrintable(r.out));
        QVERIFY2(!r.out.contains("secret"), qPrintable(r.out));
        QCOMPARE(listing(dir.path()), before);
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_command_line.moc"
