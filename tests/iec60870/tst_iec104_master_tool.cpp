// The iec104_master tool against a test station: the lines it prints and
// its exit code.
#include "test_station.h"

#include <QProcess>
#include <QTest>

class TestMasterTool : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void commandsConfirmed();
    void refusedCommandFails();
    void badArguments_data();
    void badArguments();
};

namespace {

struct Run {
    int exitCode = -1;
    QStringList lines;
};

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
    run.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    run.lines = QString::fromUtf8(tool.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    return run;
}

} // namespace

void TestMasterTool::commandsConfirmed()
{
    TestStation station;
    station.giAllMonitorTypes = true;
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
    for (const QString &line : expected)
        QVERIFY2(run.lines.contains(line), qPrintable("missing: " + line + "\n" + output));
    QCOMPARE(station.calls, (QStringList{"interrogation qoi=20", "asdu C_SE_NC_1", "asdu C_SC_NA_1",
                                         "asdu C_SE_NA_1", "asdu C_BO_NA_1", "read ioa=10",
                                         "clock 1712329200123"}));
}

void TestMasterTool::refusedCommandFails()
{
    TestStation station;
    station.accept = false;
    const Run run = runTool({"-p", QString::number(station.port()), "float", "10", "1"});
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.lines.contains("C_SE_NC_1(50) cot=UNKNOWN_TYPE_ID(44) pn=negative ca=1: ioa=10 "
                               "value=1 se=execute qualifier=0"));
    QVERIFY(run.lines.contains("# float 10 1: refused"));
}

void TestMasterTool::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("unknown command") << QStringList{"jump"};
    QTest::newRow("single without state") << QStringList{"single", "5"};
    QTest::newRow("normalized out of range") << QStringList{"normalized", "5", "1.5"};
    QTest::newRow("IOA too large") << QStringList{"read", "16777216"};
    QTest::newRow("bits too large") << QStringList{"bits", "1", "0x100000000"};
    QTest::newRow("bad port") << QStringList{"-p", "70000", "gi"};
}

void TestMasterTool::badArguments()
{
    QFETCH(QStringList, args);
    QCOMPARE(runTool(args).exitCode, 2);
}

QTEST_MAIN(TestMasterTool)
#include "tst_iec104_master_tool.moc"
