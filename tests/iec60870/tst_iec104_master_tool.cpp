// The iec104_master tool against a test station: the lines it prints and
// its exit code.
#include "iec60870/tls_files.h"
#include "test_station.h"

#include <QSslCertificate>
#include <QTemporaryDir>

#include <QProcess>
#include <QTest>

class TestMasterTool : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void commandsConfirmed();
    void refusedCommandFails();
    void overTls_data();
    void overTls();
    void badArguments_data();
    void badArguments();
    void version();
};

namespace {

// Result of one tool run; exitCode stays -1 on a timeout or a crash.
struct Run {
    int exitCode = -1;
    QStringList lines;
    QString errors; // standard error
};

// Starts the tool from its build path and waits up to 60 s while the event loop runs, so the
// station in this process keeps answering. On a timeout the tool is killed and an empty Run is
// returned.
Run runTool(const QStringList &args)
{
    QProcess tool;
    tool.start(QStringLiteral(IEC104_MASTER_PATH), args);
    Run run;
    if (!QTest::qWaitFor([&] { return tool.state() == QProcess::NotRunning; }, 60000)) {
        tool.kill();
        tool.waitForFinished();
        return run;
    }
    // A crash counts as -1, the same as a timeout.
    run.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    // Empty lines are dropped, and the remaining lines keep their order.
    run.lines = QString::fromUtf8(tool.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    run.errors = QString::fromUtf8(tool.readAllStandardError());
    return run;
}

} // namespace

void TestMasterTool::commandsConfirmed()
{
    TestStation station;
    // The extra monitor types make GI also print the single point, timed single point and timed
    // float lines.
    station.giAllMonitorTypes = true;
    // Commands run in order against CA 1: GI, four commands, a read, and a clock sync whose
    // timestamp matches the one the station puts in its timed objects.
    const Run run = runTool({"-p", QString::number(station.port()), "-a", "1", "gi",
                             "float", "10", "12.5", "single", "5", "on", "normalized", "11", "0.5",
                             "bits", "12", "0x80000001", "read", "10", "clock", "1712329200123"});
    const QString output = run.lines.join('\n');
    QVERIFY2(run.exitCode == 0, qPrintable(output));
    const QStringList expected = {
        "C_IC_NA_1(100) cot=ACTIVATION_CON(7) pn=positive ca=1: ioa=0 qoi=20",
        "M_ME_NC_1(13) cot=INTERROGATED_BY_STATION(20) pn=positive ca=1: ioa=100 value=1 quality=good",
        "M_SP_NA_1(1) cot=INTERROGATED_BY_STATION(20) pn=positive ca=1: ioa=1 value=on quality=good",
        "M_SP_TB_1(30) cot=INTERROGATED_BY_STATION(20) pn=positive ca=1: ioa=2 value=off quality=IV "
        "time=2024-04-05 15:00:00.123 dow=5 flags=SU",
        "M_ME_TF_1(36) cot=INTERROGATED_BY_STATION(20) pn=positive ca=1: ioa=3 value=-1.5 quality=NT "
        "time=2024-04-05 15:00:00.123 dow=5 flags=SU",
        "C_IC_NA_1(100) cot=ACTIVATION_TERMINATION(10) pn=positive ca=1: ioa=0 qoi=20",
        "# gi: terminated",
        "C_SE_NC_1(50) cot=ACTIVATION_CON(7) pn=positive ca=1: ioa=10 value=12.5 se=execute qualifier=0",
        "C_SE_NC_1(50) cot=ACTIVATION_TERMINATION(10) pn=positive ca=1: ioa=10 value=12.5 se=execute qualifier=0",
        "# float 10 12.5: terminated",
        "C_SC_NA_1(45) cot=ACTIVATION_CON(7) pn=positive ca=1: ioa=5 value=on se=execute qualifier=0",
        "# single 5 on: terminated",
        "C_SE_NA_1(48) cot=ACTIVATION_CON(7) pn=positive ca=1: ioa=11 value=0.5 raw=16384 se=execute qualifier=0",
        "# normalized 11 0.5: terminated",
        "C_BO_NA_1(51) cot=ACTIVATION_CON(7) pn=positive ca=1: ioa=12 value=0x80000001",
        "# bits 12 0x80000001: terminated",
        "M_ME_NC_1(13) cot=REQUEST(5) pn=positive ca=1: ioa=10 value=2 quality=good",
        "# read 10: answered",
        "C_CS_NA_1(103) cot=ACTIVATION_CON(7) pn=positive ca=1: ioa=0 time=2024-04-05 15:00:00.123 dow=5 flags=-",
        "# clock 1712329200123: confirmed",
    };
    // Each expected line must appear somewhere; order and extra lines are not checked.
    for (const QString &line : expected)
        QVERIFY2(run.lines.contains(line), qPrintable("missing: " + line + "\n" + output));
    // The station's log shows each request reached its handler once, in the order given.
    QCOMPARE(station.calls, (QStringList{"interrogation qoi=20", "asdu C_SE_NC_1", "asdu C_SC_NA_1",
                                         "asdu C_SE_NA_1", "asdu C_BO_NA_1", "read ioa=10",
                                         "clock 1712329200123"}));
    // The tool closing when it is done is no news.
    QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors));
}

void TestMasterTool::refusedCommandFails()
{
    TestStation station;
    // With accept cleared, the asdu handler returns false; the tool is expected to print a
    // negative confirmation with cause 44 and exit with 1.
    station.accept = false;
    const Run run = runTool({"-p", QString::number(station.port()), "float", "10", "1"});
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.lines.contains("C_SE_NC_1(50) cot=UNKNOWN_TYPE_ID(44) pn=negative ca=1: ioa=10 "
                               "value=1 se=execute qualifier=0"));
    QVERIFY(run.lines.contains("# float 10 1: refused"));
}

void TestMasterTool::overTls_data()
{
    QTest::addColumn<QString>("cafile");
    QTest::addColumn<QString>("cert");
    QTest::addColumn<int>("exitCode");
    // Both TLS failures exit with 2, and the station then logs no call.
    QTest::newRow("station verified, master certificate accepted") << "ca.pem" << "master" << 0;
    QTest::newRow("station of another CA: the tool refuses it") << "other_ca.pem" << "master" << 2;
    QTest::newRow("master certificate of another CA: the station closes")
        << "ca.pem" << "master_other_ca" << 2;
}

void TestMasterTool::overTls()
{
    QFETCH(QString, cafile);
    QFETCH(QString, cert);
    QFETCH(int, exitCode);
    QTemporaryDir certs;
    QProcess make;
    // Certificates are made fresh into the temporary directory by a script from the test
    // directory, and the rows pick files from there.
    make.start("bash", {QStringLiteral(IEC60870_TEST_DIR) + "/make_test_certs.sh", certs.path()});
    QVERIFY(make.waitForFinished(60000) && make.exitCode() == 0);
    TestStation station;
    // The station is restarted with plain TCP off and TLS only, listening on a free port read back
    // through tlsServerPort.
    station.server.stop();
    iec60870::TlsOptions tls;
    tls.configuration = QSslConfiguration::defaultConfiguration();
    tls.configuration.setLocalCertificateChain(QSslCertificate::fromPath(certs.filePath("station.pem")));
    tls.configuration.setPrivateKey(iec60870::readPrivateKey(certs.filePath("station.key")));
    // The station trusts only ca.pem, so a master certificate from another CA is refused.
    tls.configuration.setCaCertificates(QSslCertificate::fromPath(certs.filePath("ca.pem")));
    tls.port = 0;
    station.server.setTls(tls);
    station.server.setPlainTcp(false);
    QVERIFY(station.server.start());
    const Run run = runTool({"--tls", "--cafile", certs.filePath(cafile), "--cert",
                             certs.filePath(cert + ".pem"), "--key", certs.filePath(cert + ".key"),
                             "-H", "localhost", "-p", QString::number(station.server.tlsServerPort()),
                             "gi"});
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.lines.join('\n')));
    QCOMPARE(run.lines.contains("# gi: terminated"), exitCode == 0);
    // A GI reaches the station only when the handshake succeeded.
    QCOMPARE(station.calls.size(), exitCode == 0 ? 1 : 0);
}

void TestMasterTool::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("named"); // what the error names
    QTest::newRow("unknown command") << QStringList{"jump"} << "jump";
    QTest::newRow("single without state") << QStringList{"single", "5"} << "single";
    QTest::newRow("normalized out of range") << QStringList{"normalized", "5", "1.5"} << "normalized:";
    QTest::newRow("IOA too large") << QStringList{"read", "16777216"} << "read:";
    QTest::newRow("bits too large") << QStringList{"bits", "1", "0x100000000"} << "bits:";
    // A port above 65535, a CA that is not a number, and a timeout of zero.
    QTest::newRow("bad port") << QStringList{"-p", "70000", "gi"} << "--port \"70000\"";
    QTest::newRow("bad CA") << QStringList{"-a", "x", "gi"} << "--ca \"x\"";
    QTest::newRow("bad timeout") << QStringList{"-t", "0", "gi"} << "--timeout \"0\"";
    QTest::newRow("unknown option") << QStringList{"--colour", "gi"} << "colour";
    // A key given without a certificate is rejected, and the error names the missing option.
    QTest::newRow("TLS key without certificate") << QStringList{"--tls", "--key", "k.pem", "gi"} << "--cert";
}

void TestMasterTool::badArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QString, named);
    const Run run = runTool(args);
    // Every bad-argument case exits with 2, and standard error names the offending argument.
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.errors.contains(named), qPrintable(run.errors));
}

void TestMasterTool::version()
{
    const Run run = runTool({"--version"});
    // Exactly one line is printed.
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.lines, QStringList{"iec104_master 2.0.0"});
}

QTEST_MAIN(TestMasterTool)
#include "tst_iec104_master_tool.moc"
