// What the real daemon answers to each kind of request from a master, with the standard's
// answers and with legacy_answers: the answers of the request's own type, what reaches the bus
// and which CA the master is bound to afterwards.
#include "bus_listener.h"
#include "e2e_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUuid>
#include <QtTest>

#include <memory>

using iec60870::Asdu;
using iec60870::Cot;
using iec60870::CP56Time2a;
using iec60870::InformationObject;
using iec60870::TypeId;

namespace {

// The port on which both TestMaster and the Python script reach the daemon.
constexpr quint16 iec_port = 2404;
// Meter 8088080 with the read-only IOA 101 and the writable IOA 174.
constexpr uint16_t meter_ca = 1000;
constexpr uint32_t read_only_ioa = 101;
constexpr uint32_t writable_ioa = 174;
// The CA every row starts bound to.
constexpr uint16_t other_ca = 1001;
// No meter in meters() uses this CA, so requests sent to it take the unknown-CA path.
constexpr uint16_t unknown_ca = 99;
constexpr uint16_t broadcast_ca = 65535;
// Neither meter has a parameter at this IOA.
constexpr uint32_t unknown_ioa = 999;
// Set in each test command; every answer to it must carry this value back unchanged.
constexpr uint16_t test_sequence = 0xabcd;
// The set-points that close the rows, one value each from here up: their answers and
// requests come after the row's, and those of a row that failed midway are told apart.
constexpr float first_closing_value = 4000.0f;

// Routing key of the requests the daemon publishes to the platform; the requests listener binds to
// it.
const char commands_key[] = "cmd.in.radivivuru_local";
const char settings_key[] = "cmd.in.iec104";
// Sent as the sender of each status request, and the replies listener binds to this same key, so
// status replies reach the test.
const char web_route[] = "iec_test.answers";

// One fixed time for both clock and test commands, so a test command's answer can be checked
// against the same time.
const CP56Time2a request_time = CP56Time2a::fromMsTimestamp(1712329200123);

XmlConfig meters()
{
    // The telecontrol meter at meter_ca, plus a voltage meter at other_ca. Every row interrogates
    // other_ca to bind the master there before sending its request.
    XmlConfig config = telecontrol_meter();
    config.meters.append(voltage_meter(8088081, other_ca));
    return config;
}

// Builds the one object that a request of the given type carries at ioa. Only the interrogation
// uses qoi.
InformationObject request_object(TypeId type, uint32_t ioa, uint8_t qoi)
{
    switch (type) {
    case TypeId::C_SC_NA_1: return InformationObject::singleCommand(ioa, true);
    case TypeId::C_SE_NA_1: return InformationObject::setpointNormalized(ioa, 0.5f);
    case TypeId::C_SE_NC_1: return InformationObject::setpointShort(ioa, 12.5f);
    case TypeId::C_BO_NA_1: return InformationObject::bitstring32(ioa, 5);
    case TypeId::C_IC_NA_1: return InformationObject::interrogation(ioa, qoi);
    case TypeId::C_CS_NA_1: return InformationObject::clockSync(ioa, request_time);
    case TypeId::C_TS_TA_1: return InformationObject::testCommand(ioa, test_sequence, request_time);
    // The double command is built from a read object with dcs set to 2.
    case TypeId::C_DC_NA_1: {
        InformationObject on = InformationObject::read(ioa);
        on.dcs = 2;
        return on;
    }
    // C_RD_NA_1, and any type not listed above, gets a bare read object.
    default: return InformationObject::read(ioa);
    }
}

// The value a request to the platform carries; NaN for a read, which carries none.
double request_value(const QByteArray &body)
{
    // The value sits three levels deep, under data.data.data; e.g. a body whose inner object is
    // {"data": 12.5} gives 12.5.
    const QJsonObject command = QJsonDocument::fromJson(body).object().value("data").toObject()
                                    .value("data").toObject();
    return command.contains("data") ? command.value("data").toDouble() : qQNaN();
}

bool is_closing_value(double value)
{
    // A read's NaN is never a closing value, because every comparison with NaN is false. answers()
    // therefore counts a read among the row's requests.
    return value >= first_closing_value;
}

bool is_closing(const Asdu &asdu)
{
    // Rows send their own short set-points with the value 12.5, far below the closing values, so
    // only closing set-points match here.
    return asdu.type() == TypeId::C_SE_NC_1 && !asdu.objects().empty()
           && is_closing_value(asdu.objects().front().floatValue);
}

// "7+ 10+": the cause and P/N of each answer.
QString answer_text(const QList<Asdu> &answers)
{
    QStringList out;
    // E.g. cause 7 positive followed by cause 10 positive gives "7+ 10+". An empty list gives the
    // empty string that rows without answers expect.
    for (const Asdu &asdu : answers)
        out << QString::number(int(asdu.cot())) + (asdu.isNegative() ? "-" : "+");
    return out.join(' ');
}

} // namespace

class TestE2eAnswers : public QObject {
    Q_OBJECT

    BusClient bus;
    // Requests the daemon publishes for the platform, taken in the order they arrive.
    BusListener requests;
    // Replies to the status requests that bound_ca() sends.
    BusListener replies;
    std::unique_ptr<DaemonProcess> daemon;
    // Which legacy_answers setting the running daemon has, so that rows with the same setting
    // share one daemon.
    bool daemon_legacy = false;
    std::unique_ptr<TestMaster> master;
    // Raised by one before each row, so each row closes with its own value; the first row uses
    // 4001.
    float closing_value = first_closing_value;

    // A daemon with the answers asked for, and a master connected to it.
    bool daemon_with(bool legacy)
    {
        // answers_data groups the rows by setting, so the daemon is restarted only when the
        // setting changes.
        if (daemon && daemon_legacy == legacy)
            return true;
        // The master is dropped first, so its connection closes before the daemon it talks to is
        // stopped.
        master.reset();
        daemon.reset();
        daemon = std::make_unique<DaemonProcess>();
        daemon_legacy = legacy;
        // Both the meter file and the settings file are written into the daemon's directory before
        // start().
        if (!write_meters_xml(daemon->dir(), meters()))
            return false;
        QFile ini(daemon->dir() + "/iec_settings.ini");
        if (!ini.open(QIODevice::WriteOnly))
            return false;
        // The shared bus settings, followed by an [iec104] section that sets legacy_answers from
        // the argument.
        ini.write(bus_defaults::settings_ini() + "[iec104]\nlegacy_answers="
                  + (legacy ? "true" : "false") + "\n");
        ini.close();
        if (!daemon->start())
            return false;
        master = std::make_unique<TestMaster>();
        // True only once the master has connected on iec_port and connectAndActivate succeeds.
        return master->connectAndActivate(iec_port);
    }

    // The CA the daemon's one master is bound to, from the status request.
    int bound_ca()
    {
        // A fresh id for each request, so that a reply left over from an earlier call is skipped
        // instead of read.
        const QString cmd_id = QUuid::createUuid().toString();
        const QJsonObject request{{"msg_type", "status"},
                                  {"cmd_id", cmd_id},
                                  {"sender", web_route},
                                  {"data", QJsonObject()}};
        if (!bus.publish(bus_defaults::exchange, settings_key,
                         QJsonDocument(request).toJson(QJsonDocument::Compact)))
            return -1;
        QJsonObject reply;
        // Takes replies until the one carrying this cmd_id arrives. An empty body ends the wait
        // with -1.
        while (reply.value("cmd_id").toString() != cmd_id) {
            const QByteArray body = replies.take();
            if (body.isEmpty())
                return -1;
            reply = QJsonDocument::fromJson(body).object();
        }
        const QJsonArray masters = reply.value("data").toObject().value("masters").toArray();
        // -1 unless exactly one master is listed, and also when that master has no integer ca.
        return masters.size() == 1 ? masters.first().toObject().value("ca").toInt(-1) : -1;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(bus.connect(), qPrintable(bus.lastError()));
        // The queues are emptied before the listeners start, so leftovers from earlier runs are
        // not read as this run's messages.
        QVERIFY(bus.purge(bus_defaults::scada_queue));
        QVERIFY(bus.purge(bus_defaults::settings_queue));
        QVERIFY2(requests.listen(bus_defaults::exchange, commands_key), qPrintable(requests.lastError()));
        QVERIFY2(replies.listen(bus_defaults::exchange, web_route), qPrintable(replies.lastError()));
    }

    void cleanupTestCase()
    {
        master.reset();
        daemon.reset();
    }

    // The test command as a master we did not write sends and reads it, with and without T.
    void testCommandReadByScapy()
    {
        QVERIFY(daemon_with(false));
        QProcess scapy;
        scapy.setProcessChannelMode(QProcess::MergedChannels);
        // The script gets the port and meter_ca as arguments. Its channels are merged, so its
        // error output also lands in the failure message.
        scapy.start("/usr/bin/python3", {qEnvironmentVariable("IEC_SOURCE_DIR")
                                             + "/tests/e2e/scapy_test_command.py",
                                         QString::number(iec_port), QString::number(meter_ca)});
        // Waits up to 60 seconds. Besides a zero exit code, the script's output must contain "test
        // command ok".
        QVERIFY(scapy.waitForFinished(60000));
        const QByteArray output = scapy.readAll();
        QVERIFY2(scapy.exitStatus() == QProcess::NormalExit && scapy.exitCode() == 0,
                 output.constData());
        QVERIFY2(output.contains("test command ok"), output.constData());
    }

    // Rows of one legacy setting together: each setting starts one daemon.
    void answers_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("cause");
        QTest::addColumn<bool>("test");
        QTest::addColumn<int>("ca");
        QTest::addColumn<uint32_t>("ioa");
        QTest::addColumn<int>("qoi");
        QTest::addColumn<QString>("answers");  // of the request's type: cause and P/N
        QTest::addColumn<bool>("published");   // a request to the platform
        QTest::addColumn<int>("bound");        // the master's CA afterwards

        const int sc = int(TypeId::C_SC_NA_1);
        const int dc = int(TypeId::C_DC_NA_1);
        const int se = int(TypeId::C_SE_NA_1);
        const int sf = int(TypeId::C_SE_NC_1);
        const int bo = int(TypeId::C_BO_NA_1);
        const int rd = int(TypeId::C_RD_NA_1);
        const int cs = int(TypeId::C_CS_NA_1);
        const int ic = int(TypeId::C_IC_NA_1);
        const int ts = int(TypeId::C_TS_TA_1);
        const uint32_t rw = writable_ioa;
        const uint32_t ro = read_only_ioa;
        const uint32_t no = unknown_ioa;
        const int mc = meter_ca;
        const int oc = other_ca;
        const int uc = unknown_ca;

        for (const bool legacy : {false, true}) {
            // Under the legacy setting every row name gets a "legacy: " prefix, and legacy itself
            // is pushed as the first column.
            const auto row = [legacy](const char *name) -> QTestData & {
                return QTest::addRow("%s%s", legacy ? "legacy: " : "", name) << legacy;
            };
            // Refusals of commands: the standard's cause, or 44 for all with legacy_answers.
            const auto refused = [legacy](const char *cause) { return QString(legacy ? "44-" : cause); };

            // E.g. a single command to the writable IOA is confirmed and terminated ("7+ 10+") and
            // published. With T it gets the same answers but is not published.
            row("C_SC_NA_1 executed") << sc << 6 << false << mc << rw << 0 << "7+ 10+" << true << oc;
            row("C_SC_NA_1 with T") << sc << 6 << true << mc << rw << 0 << "7+ 10+" << false << oc;
            row("C_SC_NA_1 deactivated") << sc << 8 << false << mc << rw << 0 << "9+" << false << oc;
            row("C_SC_NA_1 cause 3") << sc << 3 << false << mc << rw << 0 << refused("45-") << false << oc;
            row("C_SC_NA_1 unknown CA") << sc << 6 << false << uc << rw << 0 << refused("46-") << false << oc;
            row("C_SC_NA_1 unknown IOA") << sc << 6 << false << mc << no << 0 << refused("47-") << false << oc;
            row("C_SC_NA_1 read-only IOA") << sc << 6 << false << mc << ro << 0 << refused("7-") << false << oc;
            row("C_SC_NA_1 read-only IOA with T") << sc << 6 << true << mc << ro << 0 << refused("7-") << false << oc;
            // The double command is refused with 44 under both settings, so it doesn't go through
            // refused().
            row("C_DC_NA_1 not supported") << dc << 6 << false << mc << rw << 0 << "44-" << false << oc;
            row("C_SE_NA_1 executed") << se << 6 << false << mc << rw << 0 << "7+ 10+" << true << oc;
            row("C_SE_NC_1 executed") << sf << 6 << false << mc << rw << 0 << "7+ 10+" << true << oc;
            row("C_SE_NC_1 with T") << sf << 6 << true << mc << rw << 0 << "7+ 10+" << false << oc;
            row("C_BO_NA_1 executed") << bo << 6 << false << mc << rw << 0 << "7+ 10+" << true << oc;
            row("C_BO_NA_1 with T") << bo << 6 << true << mc << rw << 0 << "7+ 10+" << false << oc;
            row("C_BO_NA_1 unknown IOA") << bo << 6 << false << mc << no << 0 << refused("47-") << false << oc;

            // A read is answered by its value once the platform answers; legacy: 46 and 10 at once.
            const QString read_at_once = legacy ? "46- 10+" : "";
            // Without legacy, nothing of type C_RD_NA_1 arrives before the closing set-point, yet
            // one request is still published.
            row("C_RD_NA_1 forwarded") << rd << 5 << false << mc << ro << 0 << read_at_once << true << oc;
            row("C_RD_NA_1 with T") << rd << 5 << true << mc << ro << 0 << read_at_once << false << oc;
            row("C_RD_NA_1 unknown CA") << rd << 5 << false << uc << ro << 0 << (legacy ? "46- 10+" : "46-") << false << oc;
            row("C_RD_NA_1 unknown IOA") << rd << 5 << false << mc << no << 0 << (legacy ? "46- 10+" : "47-") << false << oc;
            row("C_RD_NA_1 cause 6") << rd << 6 << false << mc << ro << 0 << refused("45-") << false << oc;

            // Setting the clock is off: a request that passes the checks is confirmed negative.
            row("C_CS_NA_1 not allowed") << cs << 6 << false << mc << 0u << 0 << "7-" << false << oc;
            row("C_CS_NA_1 not allowed with T") << cs << 6 << true << mc << 0u << 0 << "7-" << false << oc;
            row("C_CS_NA_1 cause 8") << cs << 8 << false << mc << 0u << 0 << refused("45-") << false << oc;
            row("C_CS_NA_1 unknown CA") << cs << 6 << false << uc << 0u << 0 << (legacy ? "7-" : "46-") << false << oc;
            row("C_CS_NA_1 IOA not 0") << cs << 6 << false << mc << 5u << 0 << (legacy ? "7-" : "47-") << false << oc;

            // In these rows only interrogations move the binding. A row that passes binds the
            // master to the CA it addressed, meter_ca or 65535.
            row("C_IC_NA_1 of a meter") << ic << 6 << false << mc << 0u << 20 << "7+ 10+" << false << mc;
            row("C_IC_NA_1 of 65535") << ic << 6 << false << int(broadcast_ca) << 0u << 20 << "7+ 10+" << false << int(broadcast_ca);
            // With legacy, an unknown CA or a non-zero IOA is confirmed, and the master binds to
            // the CA it addressed. Without legacy the refusal leaves the master on oc.
            row("C_IC_NA_1 unknown CA") << ic << 6 << false << uc << 0u << 20 << (legacy ? "7+ 10+" : "46-") << false << (legacy ? uc : oc);
            row("C_IC_NA_1 IOA not 0") << ic << 6 << false << mc << 5u << 20 << (legacy ? "7+ 10+" : "47-") << false << (legacy ? mc : oc);
            // A qoi of 21 instead of 20 is confirmed negative under both settings.
            row("C_IC_NA_1 group") << ic << 6 << false << mc << 0u << 21 << "7-" << false << oc;
            row("C_IC_NA_1 cause 3") << ic << 3 << false << mc << 0u << 20 << "45-" << false << oc;
            // The master's own interrogation ended before: nothing to deactivate.
            row("C_IC_NA_1 deactivated, none under way") << ic << 8 << false << mc << 0u << 20 << "9-" << false << oc;
            // The deactivation is refused even for oc, the CA just interrogated, because that
            // interrogation already finished during the setup in answers().
            row("C_IC_NA_1 deactivated, same CA") << ic << 8 << false << oc << 0u << 20 << "9-" << false << oc;

            row("C_TS_TA_1 answered") << ts << 6 << false << mc << 0u << 0 << "7+" << false << oc;
            row("C_TS_TA_1 with T") << ts << 6 << true << mc << 0u << 0 << "7+" << false << oc;
            // A test command to 65535 is answered, and the binding stays on oc.
            row("C_TS_TA_1 to 65535") << ts << 6 << false << int(broadcast_ca) << 0u << 0 << "7+" << false << oc;
            row("C_TS_TA_1 cause 8") << ts << 8 << false << mc << 0u << 0 << refused("45-") << false << oc;
            row("C_TS_TA_1 unknown CA") << ts << 6 << false << uc << 0u << 0 << (legacy ? "7-" : "46-") << false << oc;
            // With legacy the IOA is not checked, so the test command is answered positively.
            row("C_TS_TA_1 IOA not 0") << ts << 6 << false << mc << 5u << 0 << (legacy ? "7+" : "47-") << false << oc;
        }
    }

    void answers()
    {
        QFETCH(bool, legacy);
        QFETCH(int, type);
        QFETCH(int, cause);
        QFETCH(bool, test);
        QFETCH(int, ca);
        QFETCH(uint32_t, ioa);
        QFETCH(int, qoi);
        QFETCH(QString, answers);
        QFETCH(bool, published);
        QFETCH(int, bound);

        QVERIFY(daemon_with(legacy));
        // Binds the master to other_ca before each request, so the bound column can show whether
        // the request moved it.
        QVERIFY(!master->interrogate(other_ca).isEmpty());
        QCOMPARE(bound_ca(), int(other_ca));
        // Drops the answers to the binding interrogation, so they are not counted as the row's.
        master->received.clear();
        closing_value += 1;

        // test sets the request's T bit, which every answer must then mirror.
        Asdu request(TypeId(type), Cot(cause), uint16_t(ca), false, test);
        const InformationObject object = request_object(TypeId(type), ioa, uint8_t(qoi));
        request.addObject(object);
        master->master().sendAsdu(request);
        // Splitting an empty string would give one element, so an empty answers column counts as
        // zero; "7+ 10+" counts as two.
        const int expected = answers.isEmpty() ? 0 : int(answers.split(' ').size());
        const auto of_request_type = [type](const QList<Asdu> &all) {
            QList<Asdu> out;
            for (const Asdu &asdu : all) {
                // Closing set-points are left out, because for C_SE_NC_1 rows they share the
                // request's type.
                if (int(asdu.type()) == type && !is_closing(asdu))
                    out << asdu;
            }
            return out;
        };
        // When zero answers are expected this wait succeeds at once. The closing set-point below
        // is what keeps late answers inside the row.
        QVERIFY(master->waitFor([&](const QList<Asdu> &all) { return of_request_type(all).size() >= expected; }));

        // A set-point that is carried out: what the row answered or published comes before its.
        Asdu closing(TypeId::C_SE_NC_1, Cot::Activation, meter_ca);
        // Sent after the row's request, so the daemon's answers and published request for this
        // set-point follow everything the row produced.
        closing.addObject(InformationObject::setpointShort(writable_ioa, closing_value));
        master->master().sendAsdu(closing);
        const auto closes_row = [this](const Asdu &asdu) {
            return is_closing(asdu) && asdu.objects().front().floatValue == closing_value;
        };
        QVERIFY(master->waitFor([&](const QList<Asdu> &all) {
            // Done when the last ASDU received is this row's closing set-point with cause
            // ActivationTermination.
            return !all.isEmpty() && closes_row(all.last()) && all.last().cot() == Cot::ActivationTermination;
        }));
        QList<Asdu> before;
        // Stops at this row's closing ASDU and skips the closing ASDUs of earlier rows, so before
        // holds only what the row produced.
        for (const Asdu &asdu : master->received) {
            if (closes_row(asdu))
                break;
            if (!is_closing(asdu))
                before << asdu;
        }

        const QList<Asdu> got = of_request_type(before);
        QCOMPARE(answer_text(got), answers);
        for (const Asdu &answer : got) {
            // Each answer must echo the T bit, the CA and the IOA of the request.
            QCOMPARE(answer.isTest(), test);
            QCOMPARE(int(answer.ca()), ca);
            QCOMPARE(answer.objects().front().ioa, ioa);
            if (answer.type() == TypeId::C_TS_TA_1) {
                QCOMPARE(answer.objects().front().testSequence, test_sequence);
                QVERIFY(answer.objects().front().time == request_time);
            }
        }
        // Nothing else but an interrogation's objects.
        for (const Asdu &asdu : before)
            QVERIFY2(int(asdu.type()) == type || asdu.cot() == Cot::InterrogatedByStation,
                     iec60870::typeIdToString(asdu.type()));

        QList<double> requested;
        // Takes requests until this row's closing value arrives. Values of earlier closing
        // set-points are skipped, while a read's NaN is kept.
        for (;;) {
            const QByteArray body = requests.take();
            QVERIFY(!body.isEmpty());
            const double value = request_value(body);
            // closing_value is widened to double to be compared with the value parsed from the
            // JSON.
            if (value == double(closing_value))
                break;
            if (!is_closing_value(value))
                requested << value;
        }
        // Exactly one request when the row publishes, and none otherwise.
        QCOMPARE(requested.size(), published ? 1 : 0);
        // Checked last, after every answer and every request of the row has come in.
        QCOMPARE(bound_ca(), bound);
    }
};

QTEST_GUILESS_MAIN(TestE2eAnswers)
#include "test_e2e_answers.moc"
