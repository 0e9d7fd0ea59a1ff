// IEC 104 over TLS against the real daemon: a TLS-only station (port=0) with certificates the
// test makes, read by the real master tool with its own certificate.
#include "e2e_fixture.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

constexpr uint32_t meter_id = 5301;
constexpr int meter_ca = 31;
constexpr float published = 231.25f;
constexpr quint16 plain_port = 2404;

// A port nobody listens on right now, for the daemon's TLS listener.
quint16 free_port()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool make_certs(const QString &dir)
{
    QProcess make;
    make.start("bash", {QStringLiteral(IEC60870_TEST_DIR) + "/make_test_certs.sh", dir});
    return make.waitForFinished(60000) && make.exitStatus() == QProcess::NormalExit
           && make.exitCode() == 0;
}

bool write_settings(const QString &dir, const QString &certs, quint16 tls_port)
{
    QFile file(dir + "/iec_settings.ini");
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray ini = bus_defaults::settings_ini();
    ini += "[iec104]\nport=0\ntls_port=" + QByteArray::number(tls_port) + "\n";
    ini += "tls_cert_file=" + (certs + "/station.pem").toUtf8() + "\n";
    ini += "tls_key_file=" + (certs + "/station.key").toUtf8() + "\n";
    ini += "tls_ca_file=" + (certs + "/ca.pem").toUtf8() + "\n";
    return file.write(ini) == ini.size();
}

struct Run {
    int exitCode = -1;
    QString output;
};

// One GI by the real master tool over TLS; the station is verified against ca.pem.
Run gi_over_tls(const QString &certs, quint16 port, const QString &master)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(qEnvironmentVariable("IEC_BINARY_DIR") + "/bin/iec104_master",
               {"--tls", "--cafile", certs + "/ca.pem", "--cert", certs + "/" + master + ".pem",
                "--key", certs + "/" + master + ".key", "-p", QString::number(port), "-a",
                QString::number(meter_ca), "-t", "5", "gi"});
    Run run;
    if (!tool.waitForStarted(10000) || !QTest::qWaitFor([&] { return tool.state() == QProcess::NotRunning; }, 60000)) {
        tool.kill();
        tool.waitForFinished();
        return run;
    }
    run.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    run.output = QString::fromUtf8(tool.readAll());
    return run;
}

bool plain_port_refused()
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, plain_port);
    return !socket.waitForConnected(5000) && socket.error() == QAbstractSocket::ConnectionRefusedError;
}

} // namespace

class TestE2eTls : public QObject {
    Q_OBJECT

    BusClient bus;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(bus.connect(), qPrintable(bus.lastError()));
    }

    void giOverTls_data()
    {
        QTest::addColumn<QString>("master");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("master certificate of the operator's CA") << "master" << true;
        QTest::newRow("master certificate of another CA") << "master_other_ca" << false;
    }

    // The value of a reading reaches a master only over TLS and only with a certificate the
    // operator's CA issued; plain TCP stays closed.
    void giOverTls()
    {
        QFETCH(QString, master);
        QFETCH(bool, accepted);
        QTemporaryDir certs;
        QVERIFY(make_certs(certs.path()));
        DaemonProcess daemon;
        XmlConfig cfg;
        cfg.meters = {voltage_meter(meter_id, meter_ca)};
        QVERIFY(write_meters_xml(daemon.dir(), cfg));
        const quint16 tls_port = free_port();
        QVERIFY(tls_port != 0);
        QVERIFY(write_settings(daemon.dir(), certs.path(), tls_port));
        QVERIFY(bus.purge(bus_defaults::scada_queue));
        QVERIFY(daemon.start());
        QVERIFY2(daemon.log().contains(QString("TLS 1.2/1.3 on port %1").arg(tls_port)),
                 qPrintable(daemon.log()));
        QVERIFY(plain_port_refused());

        QVERIFY(bus.publish(bus_defaults::exchange, bus_defaults::scada_routing_key,
                            reading_json(meter_id, QDateTime::currentSecsSinceEpoch(),
                                         {{"0100200700FF", published}})));
        // The value among the objects of its meter's ASDU.
        const QRegularExpression value_line(QString("ca=%1: (.*; )?ioa=%2 value=%3 ").arg(meter_ca).arg(voltage_ioa).arg(published));
        if (accepted) {
            // The reading is stored asynchronously: GI until it is in the answer.
            Run run;
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             run = gi_over_tls(certs.path(), tls_port, master);
                             return run.exitCode != 0 || run.output.contains(value_line);
                         },
                         30000),
                     qPrintable(run.output));
            QVERIFY2(run.exitCode == 0, qPrintable(run.output));
            QVERIFY(run.output.contains("# gi: terminated"));
        } else {
            const Run run = gi_over_tls(certs.path(), tls_port, master);
            QVERIFY2(run.exitCode != 0, qPrintable(run.output));
            QVERIFY(!run.output.contains(value_line));
            QVERIFY2(daemon.waitForLog("IEC104 TLS connection from \"127.0.0.1\" closed:"), qPrintable(daemon.log()));
        }
    }
};

QTEST_GUILESS_MAIN(TestE2eTls)
#include "test_e2e_tls.moc"
