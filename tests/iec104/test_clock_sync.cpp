// Clock synchronisation from a master over loopback. The clock command runs a stand-in `sudo`
// that is the only program on PATH, so the machine's clock is never touched.
#include "gateway_rig.h"
#include "stand_in_sudo.h"

#include <QJsonObject>

#include <QFile>
#include <QSignalSpy>
#include <QtTest>

using iec60870::Asdu;
using iec60870::Cot;
using iec60870::CP56Time2a;
using iec60870::InformationObject;
using iec60870::TypeId;

namespace {

// Must equal the asdu_ca that one_meter gives its only meter, since every clock command below is
// addressed to it.
constexpr uint16_t meter_ca = 1000; // the default meter 8088080

// Fixed instant where only the milliseconds vary, so a row can show that milliseconds never reach
// the clock command: 999 ms gives the same arguments as 0 ms.
CP56Time2a master_time(int ms)
{
    const QDateTime time(QDate(2024, 4, 5), QTime(15, 0, 0, ms), Qt::UTC);
    return CP56Time2a::fromMsTimestamp(uint64_t(time.toMSecsSinceEpoch()));
}

// One clock synchronisation activation with a single object at IOA 0; test sets the T bit in the
// ASDU and nothing else.
Asdu clock_command(uint16_t ca, const CP56Time2a &time, bool test = false)
{
    Asdu asdu(TypeId::C_CS_NA_1, Cot::Activation, ca, false, test);
    asdu.addObject(InformationObject::clockSync(0, time));
    return asdu;
}

// One meter 8088080 at meter_ca with one parameter at IOA 101; rows without a common CA keep the
// -1 default, and common_address_rules passes 1 instead.
XmlConfig one_meter(int common_asdu = -1)
{
    XmlParam param;
    param.obis = "1.0.1.7.0.255";
    param.ioa = 101;
    XmlMeter meter;
    meter.modem_id = 8088080;
    meter.asdu_ca = meter_ca;
    meter.params = {param};
    XmlConfig config;
    config.meters = {meter};
    config.common_asdu = common_asdu;
    return config;
}

// Clock synchronisation is switched on the way the web interface does it; the write is saved
// before it takes effect, so wait for that.
void set_clock_synchronization(IEC104_Controller &gateway, bool enabled)
{
    // time_zone_uspd is in seconds: 10800 / 3600 = 3 hours, the UTC+3 that the expected date
    // argument in clock_is_set_or_refused depends on.
    gateway.set_data_settings(QJsonObject{
        {"msg_type", "iec_data_write"},
        {"data", QJsonObject{{"clock_synchronization", enabled}, {"time_zone_uspd", 10800}}}});
    // Polls configuration() within qWaitFor's default time; a miss only warns, so the test's own
    // later checks report the failure.
    if (!QTest::qWaitFor([&] { return gateway.configuration().clock_synchronization == enabled; }))
        qWarning("clock_synchronization was not set");
}

} // namespace

// Each test starts a gateway on loopback, turns clock synchronisation on or off, sends C_CS_NA_1
// and checks both the reply and what the StandInSudo recorded.
class TestClockSync : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void clock_is_set_or_refused_data();
    void clock_is_set_or_refused();
    void common_address_rules_data();
    void common_address_rules();
    void test_bit_is_confirmed_and_clock_left_alone();
    void other_masters_are_served_while_the_command_runs();
    void gateway_can_end_while_the_command_runs();

private:
    // Sends one clock synchronisation and returns the confirmation.
    Asdu synchronise(GatewayRig &rig, uint16_t ca, const CP56Time2a &time);

    // Shared by every test function, so init resets its mode and its recorded run before each one.
    StandInSudo sudo_;
    // PATH of the test process, captured once in initTestCase and put back by cleanup after every
    // test function.
    QByteArray saved_path_;
};

void TestClockSync::initTestCase()
{
    // The directory is published once in IEC_FAKE_SUDO_DIR; PATH itself is switched per test in
    // init.
    QVERIFY(sudo_.valid());
    saved_path_ = qgetenv("PATH");
    qputenv("IEC_FAKE_SUDO_DIR", sudo_.dir().toUtf8());
}

void TestClockSync::init()
{
    // During a test the StandInSudo directory is the only search path, so a clock command can
    // reach no other program.
    qputenv("PATH", sudo_.dir().toUtf8());
    // Clearing the timeout override and the mode keeps a short limit or a hang from one row out of
    // the next.
    qunsetenv("IEC_TEST_CLOCK_TIMEOUT_MS");
    sudo_.set_mode("");
    sudo_.forget_run();
}

void TestClockSync::cleanup()
{
    // Restored even when a row failed part way, since cleanup runs after every test function.
    qputenv("PATH", saved_path_);
}

// Returns the first ASDU the master receives, or a default Asdu if waitFor gives up, so the
// caller's type comparison fails instead of reading an empty list.
Asdu TestClockSync::synchronise(GatewayRig &rig, uint16_t ca, const CP56Time2a &time)
{
    TestMaster &master = rig.master();
    master.master().sendAsdu(clock_command(ca, time));
    if (!master.waitFor([](const QList<Asdu> &all) { return !all.isEmpty(); }))
        return Asdu();
    return master.received.at(0);
}

// confirmed is whether the confirmation is positive; command_run is whether the StandInSudo
// recorded any arguments. Only the rows that run the command without a fault confirm.
void TestClockSync::clock_is_set_or_refused_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("ms");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<bool>("command_run");

    QTest::newRow("set") << true << 0 << "" << true << true;
    QTest::newRow("milliseconds dropped") << true << 999 << "" << true << true;
    // Disabled: refused without running anything and without the error log line.
    QTest::newRow("disabled") << false << 0 << "" << false << false;
    QTest::newRow("standard error") << true << 0 << "stderr" << false << true;
    QTest::newRow("non-zero exit") << true << 0 << "exit" << false << true;
    // Works only together with the 500 ms limit the test sets: the gateway gives up and refuses.
    QTest::newRow("hangs past the limit") << true << 0 << "hang" << false << true;
    // sudo cannot be found on PATH, so nothing is recorded, yet the refusal is still logged as an
    // error.
    QTest::newRow("no sudo") << true << 0 << "missing" << false << false;
}

void TestClockSync::clock_is_set_or_refused()
{
    QFETCH(bool, enabled);
    QFETCH(int, ms);
    QFETCH(QString, mode);
    QFETCH(bool, confirmed);
    QFETCH(bool, command_run);

    LogCapture log;
    GatewayRig rig(one_meter());
    QVERIFY(rig.started);
    set_clock_synchronization(*rig.gateway, enabled);
    // The missing row swaps PATH for the working directory so that sudo is not found; the other
    // rows pass their mode to the StandInSudo.
    if (mode == "missing")
        qputenv("PATH", QDir::currentPath().toUtf8());
    else
        sudo_.set_mode(mode.toUtf8());
    // A 500 ms limit keeps the hang row short; init removes it again before the next test
    // function.
    qputenv("IEC_TEST_CLOCK_TIMEOUT_MS", "500");

    const CP56Time2a time = master_time(ms);
    const Asdu reply = synchronise(rig, meter_ca, time);
    QCOMPARE(reply.type(), TypeId::C_CS_NA_1);
    QCOMPARE(reply.cot(), Cot::ActivationCon);
    QCOMPARE(reply.isNegative(), !confirmed);
    QCOMPARE(reply.objectCount(), 1);
    if (confirmed) {
        // A positive confirmation echoes IOA 0 and the master's time unchanged, milliseconds
        // included.
        QCOMPARE(reply.objects().front().ioa, 0u);
        QVERIFY(reply.objects().front().time == time);
    }
    // 2024-04-05 15:00 as the device's local time at UTC+3 is 12:00 UTC.
    const QStringList expected{"date", "+%s", "-s", "@1712318400"};
    // Rows that never run the command must leave the recorded arguments empty.
    QCOMPARE(sudo_.arguments(), command_run ? expected : QStringList());
    QCOMPARE(LogCapture::count("USPD date time set succsessful!"), confirmed ? 1 : 0);
    // The error line appears only when synchronisation was enabled and then failed; the disabled
    // row refuses silently.
    QCOMPARE(LogCapture::count("Error on set USPD date:"), enabled && !confirmed ? 1 : 0);
}

// legacy selects the older AnswerRules: a CA with no meter still gets cause 7, but negative, and a
// non-zero IOA is accepted.
void TestClockSync::common_address_rules_data()
{
    QTest::addColumn<int>("common_asdu");
    QTest::addColumn<int>("ca");
    QTest::addColumn<uint32_t>("ioa");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<int>("cause");
    QTest::addColumn<bool>("confirmed");

    const int con = int(Cot::ActivationCon);
    const int unknown_ca = int(Cot::UnknownCa);
    QTest::newRow("meter CA") << -1 << int(meter_ca) << 0u << false << con << true;
    // 65535 is the broadcast CA and is accepted whatever the configuration.
    QTest::newRow("broadcast") << -1 << 65535 << 0u << false << con << true;
    QTest::newRow("CA of no meter") << -1 << 7 << 0u << false << unknown_ca << false;
    QTest::newRow("legacy: CA of no meter") << -1 << 7 << 0u << true << con << false;
    QTest::newRow("IOA not 0") << -1 << int(meter_ca) << 3u << false << int(Cot::UnknownIoa) << false;
    QTest::newRow("legacy: IOA not 0") << -1 << int(meter_ca) << 3u << true << con << true;
    // With common CA 1 the command is accepted at 1 even though no meter sits there.
    QTest::newRow("common CA without a meter") << 1 << 1 << 0u << false << con << true;
    QTest::newRow("broadcast with common CA") << 1 << 65535 << 0u << false << con << true;
    // A common CA does not make every CA valid: 7 has no meter and is refused with UnknownCa.
    QTest::newRow("other CA with common CA, no meter") << 1 << 7 << 0u << false << unknown_ca << false;
    QTest::newRow("other CA with common CA, a meter") << 1 << int(meter_ca) << 0u << false << con << true;
}

void TestClockSync::common_address_rules()
{
    QFETCH(int, common_asdu);
    QFETCH(int, ca);
    QFETCH(uint32_t, ioa);
    QFETCH(bool, legacy);
    QFETCH(int, cause);
    QFETCH(bool, confirmed);

    GatewayRig rig(one_meter(common_asdu));
    QVERIFY(rig.started);
    // Answer rules are set before synchronisation is enabled, so the settings write runs under the
    // rules of the row.
    rig.gateway->set_answer_rules(AnswerRules{legacy});
    set_clock_synchronization(*rig.gateway, true);

    // Built here rather than with clock_command so that the object's IOA can differ from 0.
    Asdu asdu(TypeId::C_CS_NA_1, Cot::Activation, uint16_t(ca));
    asdu.addObject(InformationObject::clockSync(ioa, master_time(0)));
    TestMaster &master = rig.master();
    master.master().sendAsdu(asdu);
    QVERIFY(master.waitFor([](const QList<Asdu> &all) { return !all.isEmpty(); }));
    const Asdu reply = master.received.at(0);
    QCOMPARE(int(reply.cot()), cause);
    QCOMPARE(reply.isNegative(), !confirmed);
    // The command runs exactly when the answer is positive, for legacy rows too.
    QCOMPARE(!sudo_.arguments().isEmpty(), confirmed);
}

// With T=1 the gateway answers as if it had set the clock (positive, T set, time echoed) but runs
// nothing.
void TestClockSync::test_bit_is_confirmed_and_clock_left_alone()
{
    GatewayRig rig(one_meter());
    QVERIFY(rig.started);
    set_clock_synchronization(*rig.gateway, true);
    TestMaster &master = rig.master();
    const CP56Time2a time = master_time(0);

    master.master().sendAsdu(clock_command(meter_ca, time, true));
    QVERIFY(master.waitFor([](const QList<Asdu> &all) { return !all.isEmpty(); }));
    const Asdu reply = master.received.at(0);
    QCOMPARE(reply.cot(), Cot::ActivationCon);
    QVERIFY(!reply.isNegative());
    QVERIFY(reply.isTest());
    QVERIFY(reply.objects().front().time == time);
    QVERIFY(sudo_.arguments().isEmpty());
}

void TestClockSync::other_masters_are_served_while_the_command_runs()
{
    GatewayRig rig(one_meter());
    QVERIFY(rig.started);
    set_clock_synchronization(*rig.gateway, true);
    sudo_.set_mode("hang");
    // The 5 s limit keeps the hung command open long enough for another master's interrogation to
    // finish first, and it still ends within waitFor.
    qputenv("IEC_TEST_CLOCK_TIMEOUT_MS", "5000");
    TestMaster &clock_master = rig.master();
    TestMaster &other = rig.master();

    clock_master.master().sendAsdu(clock_command(meter_ca, master_time(0)));
    // Recorded arguments mean the command is running; waits up to 10 s for that.
    QVERIFY(QTest::qWaitFor([this] { return !sudo_.arguments().isEmpty(); }, 10000));
    // A broadcast interrogation from a second connection, answered in full while the clock command
    // is still open.
    const QList<Asdu> answer = other.interrogate(65535);
    QVERIFY(!answer.isEmpty());
    QCOMPARE(answer.last().cot(), Cot::ActivationTermination);
    // The interrogation was answered while the clock command was still running.
    QVERIFY(clock_master.received.isEmpty());

    // Once the limit passes, the clock master gets a negative confirmation.
    QVERIFY(clock_master.waitFor([](const QList<Asdu> &all) { return !all.isEmpty(); }));
    QCOMPARE(clock_master.received.at(0).cot(), Cot::ActivationCon);
    QVERIFY(clock_master.received.at(0).isNegative());
}

void TestClockSync::gateway_can_end_while_the_command_runs()
{
    GatewayRig rig(one_meter());
    QVERIFY(rig.started);
    set_clock_synchronization(*rig.gateway, true);
    // No timeout override is set, since init removed it, so the hung command is still running when
    // the gateway is destroyed.
    sudo_.set_mode("hang");
    TestMaster &master = rig.master();

    master.master().sendAsdu(clock_command(meter_ca, master_time(0)));
    QVERIFY(QTest::qWaitFor([this] { return !sudo_.arguments().isEmpty(); }, 10000));
    // The child is ended with the gateway; the late answer goes nowhere.
    rig.gateway.reset();
    // The predicate ignores the received list and only waits for the connection to drop.
    QVERIFY(master.waitFor([&](const QList<Asdu> &) { return !master.master().isConnected(); }));
    QVERIFY(master.received.isEmpty());
}

QTEST_GUILESS_MAIN(TestClockSync)
#include "test_clock_sync.moc"
