// Commands and reads from a master over loopback become requests to the platform.
#include "gateway_rig.h"

#include <QDateTime>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <limits>

using iec60870::Asdu;
using iec60870::Cot;
using iec60870::InformationObject;
using iec60870::TypeId;

// Lets Asdu and InformationObject serve as QTest data columns and as QFETCH targets.
Q_DECLARE_METATYPE(iec60870::Asdu)
Q_DECLARE_METATYPE(iec60870::InformationObject)

namespace {

// Meter 8088080 at CA 1000: IOA 174 is the writable telecontrol output 0.0.96.3.2.255,
// IOA 101 the read-only 1.0.1.7.0.255.
constexpr uint16_t meter_ca = 1000;
constexpr uint32_t telecontrol_ioa = 174;
constexpr uint32_t read_only_ioa = 101;


// A command ASDU with a single object; cot and test default to an activation without T, so rows
// state only what differs.
Asdu command(TypeId type, uint16_t ca, const InformationObject &object,
             Cot cot = Cot::Activation, bool test = false)
{
    Asdu asdu(type, cot, ca, false, test);
    asdu.addObject(object);
    return asdu;
}

// A gateway with one master connected and the requests it publishes.
struct CommandRig {
    // Members are built in declaration order: rig first, then the spy on its gateway, then the
    // master, so the spy exists before any request can be sent.
    explicit CommandRig(const XmlConfig &config = telecontrol_meter()) : rig(config) {}
    GatewayRig rig;
    // Each emission carries the request bytes at index 0 and the routing key at index 1.
    QSignalSpy published{rig.gateway.get(), &IEC104_Controller::data_from_SCADA_to_routing_key};
    TestMaster &master = rig.master();
};

bool has_ended(const QList<Asdu> &received, TypeId type)
{
    return !received.isEmpty() && received.last().type() == type
           && received.last().cot() == Cot::ActivationTermination;
}

// Routing key that every published command and read request must carry.
const QString commands_key = "cmd.in.radivivuru_local";

// The request with its random cmd_id replaced by "ID", after checking its form.
QByteArray without_cmd_id(const QByteArray &request)
{
    // Static, so it is compiled only once; it accepts only a lower-case UUID in braces.
    static const QRegularExpression braced_uuid(
        "\"cmd_id\":\"\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}\"");
    QByteArray text = request;
    // On a mismatch the result begins with an explanation, so the later QCOMPARE fails and shows
    // the request.
    if (!braced_uuid.match(QString::fromUtf8(text)).hasMatch())
        return "cmd_id without the braced UUID form: " + request;
    return QString::fromUtf8(text).replace(braced_uuid, "\"cmd_id\":\"ID\"").toUtf8();
}

// Exact bytes of a published request with cmd_id already replaced by ID. An empty data leaves out
// "data", so cmd 1.0.1.7.0.255_2 gives the inner object {"cmd":"1.0.1.7.0.255_2"}, which is the
// read form.
QByteArray expected_request(uint32_t meter, const QString &cmd, const QString &data)
{
    const QString inner = data.isEmpty() ? QString("{\"cmd\":\"%1\"}").arg(cmd)
                                         : QString("{\"cmd\":\"%1\",\"data\":%2}").arg(cmd, data);
    return QString("{\"cmd_id\":\"ID\",\"data\":{\"api_key\":[],\"data\":%1,\"modem_id\":[%2]},"
                   "\"msg_type\":\"send_dl_msg\",\"sender\":\"cmd.in.http_proxy_google_r_radivivuru\"}")
        .arg(inner)
        .arg(meter)
        .toUtf8();
}

} // namespace

class TestCommands : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void accepted_command_is_confirmed_and_published_data();
    void accepted_command_is_confirmed_and_published();
    void refused_command_publishes_nothing_data();
    void refused_command_publishes_nothing();
    void common_asdu_address_selects_meter_and_ioa();
    void test_bit_is_answered_and_nothing_carried_out_data();
    void test_bit_is_answered_and_nothing_carried_out();
    void read_is_published_and_refused_only_when_due_data();
    void read_is_published_and_refused_only_when_due();
    void read_value_goes_to_the_askers_with_cause_request_data();
    void read_value_goes_to_the_askers_with_cause_request();
    void unanswered_read_is_logged_with_its_master();
};

void TestCommands::accepted_command_is_confirmed_and_published_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<InformationObject>("object");
    QTest::addColumn<QString>("published_value");

    // Each row gives the command type, its object and the text the published request must hold as
    // the value.
    QTest::newRow("short float set-point 12.5")
        << int(TypeId::C_SE_NC_1) << InformationObject::setpointShort(telecontrol_ioa, 12.5f)
        << "12.5";
    QTest::newRow("single command on") << int(TypeId::C_SC_NA_1)
                                       << InformationObject::singleCommand(telecontrol_ioa, true)
                                       << "1";
    QTest::newRow("single command off") << int(TypeId::C_SC_NA_1)
                                        << InformationObject::singleCommand(telecontrol_ioa, false)
                                        << "0";
    QTest::newRow("bit string 5") << int(TypeId::C_BO_NA_1)
                                  << InformationObject::bitstring32(telecontrol_ioa, 5) << "5";
    // A float holds 24 bits: every bit string goes out exactly.
    for (uint32_t bits : {0u, 1u, (1u << 24) + 1, (1u << 31) + 1, 0xFFFFFFFFu}) {
        QTest::addRow("bit string %u", bits)
            << int(TypeId::C_BO_NA_1) << InformationObject::bitstring32(telecontrol_ioa, bits)
            << QString::number(bits);
    }
    // A normalized set-point is published as its fraction, 0.5, not as a scaled integer.
    QTest::newRow("normalized set-point 0.5")
        << int(TypeId::C_SE_NA_1) << InformationObject::setpointNormalized(telecontrol_ioa, 0.5f)
        << "0.5";
}

void TestCommands::accepted_command_is_confirmed_and_published()
{
    QFETCH(int, type);
    QFETCH(InformationObject, object);
    QFETCH(QString, published_value);

    LogCapture log;
    CommandRig rig;
    QVERIFY(rig.rig.started);
    QSignalSpy &published = rig.published;
    TestMaster &master = rig.master;

    master.master().sendAsdu(command(TypeId(type), meter_ca, object));
    // Waits for both the confirmation and the termination before checking either one.
    QVERIFY(master.waitFor([](const QList<Asdu> &all) { return all.size() >= 2; }));
    const Asdu confirmation = master.received.at(0);
    QCOMPARE(confirmation.cot(), Cot::ActivationCon);
    QVERIFY(!confirmation.isNegative());
    QCOMPARE(int(confirmation.type()), type);
    QCOMPARE(confirmation.objects().front().ioa, telecontrol_ioa);
    QCOMPARE(master.received.at(1).cot(), Cot::ActivationTermination);
    QVERIFY(!master.received.at(1).isNegative());

    // Exactly one request per accepted command, on the commands key.
    QCOMPARE(published.size(), 1);
    QCOMPARE(published.at(0).at(1).toString(), commands_key);
    QCOMPARE(without_cmd_id(published.at(0).at(0).toByteArray()),
             expected_request(8088080, "0.0.96.3.2.255_2", published_value));
    // Only the row with value 5 checks the log: 5 written as 32 binary digits is 29 zeros followed
    // by 101.
    if (TypeId(type) == TypeId::C_BO_NA_1 && object.bits == 5)
        QCOMPARE(LogCapture::count("bit string: \"" + QString(29, '0') + "101\""), 1);
}

void TestCommands::refused_command_publishes_nothing_data()
{
    QTest::addColumn<Asdu>("asdu");
    QTest::addColumn<QString>("log");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<int>("cause");

    // No factory is used here; dcs 2 is set directly on a bare object.
    InformationObject double_command;
    double_command.ioa = telecontrol_ioa;
    double_command.dcs = 2;
    const InformationObject setpoint = InformationObject::setpointShort(telecontrol_ioa, 1.0f);

    struct Row {
        QString name;
        Asdu asdu;
        QString log;
        Cot cause;
    };
    // Each row pairs a refused ASDU with its log line and its cause under the current rules.
    QList<Row> rows{
        {"read-only parameter",
         command(TypeId::C_SE_NC_1, meter_ca, InformationObject::setpointShort(read_only_ioa, 12.5f)),
         "Can't set parameter to meter. Access denied. OBIS: \"0100010700ff\"", Cot::ActivationCon},
        {"scaled set-point",
         command(TypeId::C_SE_NB_1, meter_ca, InformationObject::setpointScaled(telecontrol_ioa, 5)),
         "Not need command type. TypeID: C_SE_NB_1 val type id: 49", Cot::UnknownTypeId},
        {"double command", command(TypeId::C_DC_NA_1, meter_ca, double_command),
         "Not need command type. TypeID: C_DC_NA_1", Cot::UnknownTypeId},
        {"no meter at the CA", command(TypeId::C_SE_NC_1, 999, setpoint),
         "No meter for asdu ca: 999", Cot::UnknownCa},
        {"no parameter at the IOA",
         command(TypeId::C_SE_NC_1, meter_ca, InformationObject::setpointShort(4321, 1.0f)),
         "No meter parameter with ioa 4321", Cot::UnknownIoa},
        {"deactivation of an unknown IOA",
         command(TypeId::C_SE_NC_1, meter_ca, InformationObject::setpointShort(4321, 1.0f),
                 Cot::Deactivation),
         "No meter parameter with ioa 4321", Cot::UnknownIoa},
        {"select of a read-only parameter",
         command(TypeId::C_SC_NA_1, meter_ca, InformationObject::singleCommand(read_only_ioa, true, true)),
         "Can't set parameter to meter. Access denied.", Cot::ActivationCon},
        {"command with cause spontaneous",
         command(TypeId::C_SE_NC_1, meter_ca, setpoint, Cot::Spontaneous),
         "Cause of transmission not taken. TypeID: C_SE_NC_1 COT: SPONTANEOUS", Cot::UnknownCot},
        {"read with cause activation",
         command(TypeId::C_RD_NA_1, meter_ca, InformationObject::read(read_only_ioa)),
         "Cause of transmission not taken. TypeID: C_RD_NA_1 COT: ACTIVATION", Cot::UnknownCot},
        {"clock synchronisation with cause deactivation",
         command(TypeId::C_CS_NA_1, meter_ca, InformationObject::clockSync(0, {}), Cot::Deactivation),
         "Cause of transmission not taken. TypeID: C_CS_NA_1 COT: DEACTIVATION", Cot::UnknownCot},
    };
    // NaN and the two infinities are added as rows, named "set-point nan", "set-point inf" and
    // "set-point -inf" by QString::number; each is refused with a negative ActivationCon.
    for (float value : {std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity()}) {
        rows.append({"set-point " + QString::number(value),
                     command(TypeId::C_SE_NC_1, meter_ca,
                             InformationObject::setpointShort(telecontrol_ioa, value)),
                     "Set-point refused: value not finite.", Cot::ActivationCon});
    }
    // The old answers: cause 44 for every refusal.
    for (bool legacy : {false, true}) {
        // Every row appears twice, the second time with a "legacy: " prefix to its name.
        for (const Row &row : rows) {
            QTest::addRow("%s%s", legacy ? "legacy: " : "", qPrintable(row.name))
                << row.asdu << row.log << legacy
                << int(legacy ? Cot::UnknownTypeId : row.cause);
        }
    }
}

void TestCommands::refused_command_publishes_nothing()
{
    QFETCH(Asdu, asdu);
    QFETCH(QString, log);
    QFETCH(bool, legacy);
    QFETCH(int, cause);

    LogCapture capture;
    CommandRig rig;
    QVERIFY(rig.rig.started);
    rig.rig.gateway->set_answer_rules(AnswerRules{legacy});
    QSignalSpy &published = rig.published;
    TestMaster &master = rig.master;

    master.master().sendAsdu(asdu);
    QVERIFY(master.waitFor([](const QList<Asdu> &all) { return !all.isEmpty(); }));
    const Asdu reply = master.received.at(0);
    QCOMPARE(int(reply.cot()), cause);
    // Every refusal is negative and keeps the type of the command, whatever its cause.
    QVERIFY(reply.isNegative());
    QCOMPARE(reply.type(), asdu.type());
    QCOMPARE(published.size(), 0);
    // The log line must appear exactly once, so a refusal is neither logged twice nor missed.
    QCOMPARE(LogCapture::count(log), 1);
    // The refusal is the whole answer: a probe interrogation's replies come next.
    master.interrogate(meter_ca);
    // A C_IC_NA_1 at index 1 shows that exactly one reply came back for the refused command.
    QCOMPARE(master.received.at(1).type(), TypeId::C_IC_NA_1);
}

void TestCommands::common_asdu_address_selects_meter_and_ioa()
{
    XmlParam writable;
    writable.obis = "1.0.1.8.0.255";
    writable.ioa = 5;
    // mode_rw 2 marks the parameter as writable, as the telecontrol output is.
    writable.mode_rw = 2;
    XmlMeter meter;
    meter.modem_id = 4242;
    meter.asdu_ca = 2;
    meter.params = {writable};
    XmlConfig config = telecontrol_meter();
    config.meters.append(meter);
    // With a common CA set, the IOA carries the meter: meter CA × 2000 + IOA, so 2 × 2000 + 5 =
    // 4005.
    config.common_asdu = 7;
    CommandRig rig(config);
    QVERIFY(rig.rig.started);
    QSignalSpy &published = rig.published;
    TestMaster &master = rig.master;

    // The ASDU's own CA plays no part: 4005 is meter CA 2, IOA 5.
    master.master().sendAsdu(command(TypeId::C_SE_NC_1, 3, InformationObject::setpointShort(4005, 2.0f)));
    QVERIFY(master.waitFor([](const QList<Asdu> &all) { return all.size() >= 2; }));
    QCOMPARE(master.received.at(0).cot(), Cot::ActivationCon);
    QVERIFY(!master.received.at(0).isNegative());
    QCOMPARE(published.size(), 1);
    QCOMPARE(without_cmd_id(published.at(0).at(0).toByteArray()),
             expected_request(4242, "1.0.1.8.0.255_2", "2"));
}

void TestCommands::test_bit_is_answered_and_nothing_carried_out_data()
{
    QTest::addColumn<Asdu>("asdu");
    QTest::addColumn<bool>("accepted");

    // accepted rows expect a positive confirmation and a termination; the others only have their T
    // bit checked.
    QTest::newRow("single command") << command(TypeId::C_SC_NA_1, meter_ca,
        InformationObject::singleCommand(telecontrol_ioa, true), Cot::Activation, true) << true;
    QTest::newRow("short float set-point") << command(TypeId::C_SE_NC_1, meter_ca,
        InformationObject::setpointShort(telecontrol_ioa, 12.5f), Cot::Activation, true) << true;
    QTest::newRow("bit string") << command(TypeId::C_BO_NA_1, meter_ca,
        InformationObject::bitstring32(telecontrol_ioa, 5), Cot::Activation, true) << true;
    QTest::newRow("read-only parameter") << command(TypeId::C_SE_NC_1, meter_ca,
        InformationObject::setpointShort(read_only_ioa, 1.0f), Cot::Activation, true) << false;
    // A read is never published, even with T set.
    QTest::newRow("read") << command(TypeId::C_RD_NA_1, meter_ca,
        InformationObject::read(read_only_ioa), Cot::Request, true) << false;
}

// T=1: checked and answered as the real request, with T=1, and never published.
void TestCommands::test_bit_is_answered_and_nothing_carried_out()
{
    QFETCH(Asdu, asdu);
    QFETCH(bool, accepted);

    CommandRig rig;
    QVERIFY(rig.rig.started);
    rig.master.master().sendAsdu(asdu);
    // The probe interrogation's answer comes after the whole answer to the request.
    QVERIFY(!rig.master.interrogate(65535).isEmpty());
    QList<Asdu> answer;
    // Keeps only the replies of the request's own type, which drops the interrogation's replies.
    for (const Asdu &reply : rig.master.received) {
        if (reply.type() == asdu.type())
            answer.append(reply);
    }
    if (accepted) {
        QCOMPARE(answer.size(), 2);
        QCOMPARE(answer.at(0).cot(), Cot::ActivationCon);
        QVERIFY(!answer.at(0).isNegative());
        QCOMPARE(answer.at(1).cot(), Cot::ActivationTermination);
    }
    // Every reply carries T, refusals included.
    for (const Asdu &reply : answer)
        QVERIFY(reply.isTest());
    QCOMPARE(rig.published.size(), 0);
}

void TestCommands::read_is_published_and_refused_only_when_due_data()
{
    QTest::addColumn<uint16_t>("ca");
    QTest::addColumn<uint32_t>("ioa");
    QTest::addColumn<bool>("legacy");
    // answer lists the causes of the immediate C_RD_NA_1 replies in order; request is the
    // published read, or empty when nothing may be published.
    QTest::addColumn<QList<int>>("answer");
    QTest::addColumn<QByteArray>("request");

    const QByteArray configured = expected_request(8088080, "1.0.1.7.0.255_2", QString());
    const int term = int(Cot::ActivationTermination);
    // Negative causes as negated numbers.
    QTest::newRow("configured IOA") << meter_ca << read_only_ioa << false << QList<int>()
                                    << configured;
    // Standard IEC 60870-5 causes: 47 is an unknown IOA and 46 an unknown CA, both negative.
    QTest::newRow("unknown IOA") << meter_ca << 4321u << false << QList<int>{-47} << QByteArray();
    QTest::newRow("unknown CA") << uint16_t(999) << read_only_ioa << false << QList<int>{-46}
                                << QByteArray();
    // The earlier answers: 46 and a termination at once, whatever the read.
    QTest::newRow("legacy: configured IOA") << meter_ca << read_only_ioa << true
                                            << QList<int>{-46, term} << configured;
    QTest::newRow("legacy: unknown IOA") << meter_ca << 4321u << true << QList<int>{-46, term}
                                         << QByteArray();
    QTest::newRow("legacy: unknown CA") << uint16_t(999) << read_only_ioa << true
                                        << QList<int>{-46, term} << QByteArray();
}

void TestCommands::read_is_published_and_refused_only_when_due()
{
    QFETCH(uint16_t, ca);
    QFETCH(uint32_t, ioa);
    QFETCH(bool, legacy);
    QFETCH(QList<int>, answer);
    QFETCH(QByteArray, request);

    CommandRig rig;
    QVERIFY(rig.rig.started);
    rig.rig.gateway->set_answer_rules(AnswerRules{legacy});
    TestMaster &master = rig.master;

    master.master().sendAsdu(
        command(TypeId::C_RD_NA_1, ca, InformationObject::read(ioa), Cot::Request));
    // Whatever answers the read at once comes before the probe interrogation's replies.
    QVERIFY(!master.interrogate(65535).isEmpty());
    QList<int> causes;
    for (const Asdu &reply : master.received) {
        if (reply.type() != TypeId::C_RD_NA_1)
            continue;
        QCOMPARE(reply.objects().front().ioa, ioa);
        QCOMPARE(reply.ca(), ca);
        // A negative reply is recorded as its cause negated, so that a single list holds both
        // facts.
        causes.append(reply.isNegative() ? -int(reply.cot()) : int(reply.cot()));
    }
    QCOMPARE(causes, answer);
    // Only a configured read is published, and then once.
    QCOMPARE(rig.published.size(), request.isEmpty() ? 0 : 1);
    if (!request.isEmpty()) {
        QCOMPARE(rig.published.at(0).at(1).toString(), commands_key);
        QCOMPARE(without_cmd_id(rig.published.at(0).at(0).toByteArray()), request);
    }
}

void TestCommands::read_value_goes_to_the_askers_with_cause_request_data()
{
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<bool>("bound_asker_gone");

    QTest::newRow("askers connected") << false << false;
    QTest::newRow("an asker gone before the answer") << false << true;
    QTest::newRow("legacy") << true << false;
}

// Three masters read the same IOA: one bound to the meter's CA, one to 65535, one to no CA;
// a fourth, bound to the meter's CA, only listens.
void TestCommands::read_value_goes_to_the_askers_with_cause_request()
{
    QFETCH(bool, legacy);
    QFETCH(bool, bound_asker_gone);

    GatewayRig rig(telecontrol_meter());
    QVERIFY(rig.started);
    rig.gateway->set_answer_rules(AnswerRules{legacy});
    QSignalSpy published(rig.gateway.get(), &IEC104_Controller::data_from_SCADA_to_routing_key);
    TestMaster &bound = rig.master(meter_ca);
    TestMaster &broadcast = rig.master(65535);
    TestMaster &unbound = rig.master();
    TestMaster &bystander = rig.master(meter_ca);
    for (TestMaster *asker : {&bound, &broadcast, &unbound}) {
        asker->master().sendAsdu(command(TypeId::C_RD_NA_1, meter_ca,
                                         InformationObject::read(read_only_ioa), Cot::Request));
    }
    // One published request per asker, three in all.
    QTRY_COMPARE(published.size(), 3);
    if (bound_asker_gone) {
        QVERIFY(bound.close());
        // 4 connections less the closed one leaves 3, which shows the gateway has dropped it
        // before the answer arrives.
        QTRY_COMPARE(rig.gateway->server().openConnections(), 3);
    }
    // Clears everything received so far, so only the reading and the answer are searched.
    for (TestMaster *m : {&bound, &broadcast, &unbound, &bystander})
        m->received.clear();

    const qint64 time = QDateTime(QDate(2024, 4, 5), QTime(12, 0), Qt::UTC).toSecsSinceEpoch();
    // While the read is pending an ordinary reading goes out as usual ...
    rig.reading(8088080, time, {{"0100010700FF", 231.0}});
    // The ordinary reading has to arrive before the answer is sent.
    QVERIFY(bystander.waitForSpontaneous(1));
    // ... and the platform's answer, without "data", is the read's answer.
    rig.gateway->send_mess_to_SCADA(GatewayRig::from_json<model::message>(
        QString(R"({"modem_id": 8088080, "timestamp": %1, "data": {"1_0_1_7_0_255_2": 230.5}})")
            .arg(time + 1)
            .toUtf8()));

    struct Expected {
        TestMaster *master;
        TypeId type;
        Cot cot;
    };
    // Under legacy rules the answer to a read goes out as spontaneous.
    const Cot asked = legacy ? Cot::Spontaneous : Cot::Request;
    // The broadcast asker is expected to get M_ME_NC_1, while the others get M_ME_TF_1.
    QList<Expected> expected{{&broadcast, TypeId::M_ME_NC_1, asked},
                             {&bystander, TypeId::M_ME_TF_1, Cot::Spontaneous}};
    if (!bound_asker_gone)
        expected.append({&bound, TypeId::M_ME_TF_1, asked});
    // The earlier answers reach the bound masters alone.
    if (!legacy)
        expected.append({&unbound, TypeId::M_ME_TF_1, Cot::Request});
    // 230.5 tells the read's answer apart from the 231.0 reading sent before it.
    const auto is_answer = [](const Asdu &a) {
        return a.objectCount() == 1 && a.objects().front().floatValue == 230.5f;
    };
    for (const Expected &e : expected) {
        QVERIFY(e.master->waitFor([&](const QList<Asdu> &all) {
            return std::any_of(all.begin(), all.end(), is_answer);
        }));
        // Looks up the same match the waitFor found, so that its type and cause can be checked.
        const Asdu answer = *std::find_if(e.master->received.begin(), e.master->received.end(),
                                          is_answer);
        QCOMPARE(answer.type(), e.type);
        QCOMPARE(answer.cot(), e.cot);
        QCOMPARE(answer.objects().front().ioa, read_only_ioa);
    }
    if (legacy) {
        // Nothing but the probe's replies.
        QVERIFY(!unbound.interrogate(meter_ca).isEmpty());
        QCOMPARE(unbound.received.first().type(), TypeId::C_IC_NA_1);
    }
}

// Every read that gets no answer in time is logged with its master; an answer after that is
// no read's answer.
void TestCommands::unanswered_read_is_logged_with_its_master()
{
    // 300 ms appears in the log line as 0.3 s; set before the rig starts.
    qputenv("IEC_TEST_READ_TIMEOUT_MS", "300");
    LogCapture capture;
    GatewayRig rig(telecontrol_meter());
    QVERIFY(rig.started);
    TestMaster &first = rig.master(meter_ca);
    TestMaster &second = rig.master();
    for (TestMaster *m : {&first, &second}) {
        m->master().sendAsdu(command(TypeId::C_RD_NA_1, meter_ca,
                                     InformationObject::read(read_only_ioa), Cot::Request));
    }
    const QString given_up = "Read request unanswered within 0.3 s, given up. meter: 8088080 "
                             "OBIS: \"1.0.1.7.0.255\" IOA: 101 master: \"127.0.0.1:";
    // Both reads time out, each logged once with its own master.
    QTRY_COMPARE(LogCapture::count(given_up), 2);
    // Cleared so that later gateways use their default read timeout.
    qunsetenv("IEC_TEST_READ_TIMEOUT_MS");

    rig.gateway->send_mess_to_SCADA(GatewayRig::from_json<model::message>(
        R"({"modem_id": 8088080, "timestamp": 1712318400, "data": {"1_0_1_7_0_255_2": 230.5}})"));
    // A value that arrives after both reads have given up is logged as having no pending read.
    QCOMPARE(LogCapture::count("Read answer without a pending read. meter: 8088080"), 1);
    for (TestMaster *m : {&first, &second}) {
        QVERIFY(!m->interrogate(meter_ca).isEmpty());
        // Neither master gets a value with cause Request.
        QCOMPARE(with_cause(m->received, Cot::Request).size(), 0);
    }
}

QTEST_GUILESS_MAIN(TestCommands)
#include "test_commands.moc"
