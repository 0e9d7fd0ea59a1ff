// Settings requests of the web interface: writes, reads and the version, with their replies.
#include "gateway_rig.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Written by the gateway when a write saves; tests compare its bytes before and after to see
// whether anything was saved.
const QString meters_file = "meters_for_scada.xml";

// An unreadable file gives an empty array, so two missing files compare equal.
QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Any malformed JSON in a test aborts the run through qFatal; text that is not an object gives an
// empty object.
QJsonObject json(const QByteArray &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad test JSON %s: %s", text.constData(), qPrintable(error.errorString()));
    return document.object();
}

// True when every key of `expected` has the same value in `actual`; the expected value
// "ABSENT" means the key must not be there.
bool contains(const QJsonValue &actual, const QJsonValue &expected, QString *where)
{
    // Arrays and scalars are compared whole, with no subset matching inside arrays.
    if (!expected.isObject() || !actual.isObject()) {
        if (actual == expected)
            return true;
        *where += QString(": got %1").arg(QString::fromUtf8(
            QJsonDocument(QJsonArray{actual}).toJson(QJsonDocument::Compact)));
        return false;
    }
    const QJsonObject want = expected.toObject();
    const QJsonObject have = actual.toObject();
    for (auto it = want.begin(); it != want.end(); ++it) {
        // Path to this key, used in the failure message.
        const QString path = *where + "/" + it.key();
        // ABSENT needs the key to be missing; a null value still counts as present.
        if (it.value() == QJsonValue("ABSENT")) {
            if (have.contains(it.key())) {
                *where = path + ": present";
                return false;
            }
            continue;
        }
        QString inner = path;
        // A missing key gives an undefined value, which matches no expected value, so missing keys
        // fail unless the expectation is ABSENT.
        if (!contains(have.value(it.key()), it.value(), &inner)) {
            *where = inner;
            return false;
        }
    }
    return true;
}


// Every field of one parameter entry, without braces, so it can be spliced into {%1} and edited as
// text by without and with.
const char full_param[] = R"("ioa": 150, "delta": 0.5, "b": 0, "k": 2, "is_send": true,
    "percent": 0, "zero_left": -0.001, "zero_right": 0.001, "multiplier": 1, "unit_ratio": 0,
    "mode_rw": 1)";

QByteArray write_request(const QByteArray &data)
{
    // cmd_id 7 and sender r1 are what request_gets_its_reply expects to see echoed in the reply
    // and used as the route.
    return R"({"msg_type": "iec_data_write", "cmd_id": "7", "sender": "r1", "data": )" + data
           + "}";
}

// Update of meter 1001 at asdu_ca, with a single parameter under the key 0100010700FF.
QByteArray update_1001(int asdu_ca, const QByteArray &param)
{
    return write_request(QString(R"({"meters": {"1001": {"action_type": "update", "asdu_ca": %1,
        "meter_params": {"0100010700FF": {%2}}}}})")
                             .arg(asdu_ca)
                             .arg(QString::fromUtf8(param))
                             .toUtf8());
}

QByteArray without(const QByteArray &field)
{
    QByteArray param = full_param;
    // Cuts from the quoted name up to and including the next comma: without("k") drops "k": 2,
    // from full_param.
    const int at = param.indexOf("\"" + field + "\"");
    const int end = param.indexOf(',', at);
    return param.remove(at, end + 1 - at);
}

QByteArray with(const QByteArray &field, const QByteArray &value)
{
    // Appends the field again at the end with the new value, so each key appears once.
    return without(field) + ", \"" + field + "\": " + value;
}

QByteArray response(const QByteArray &data)
{
    // The reply envelope that echoes cmd_id 7 around the expected data.
    return R"({"cmd_id": "7", "msg_type": "response", "data": )" + data + "}";
}

} // namespace

class TestSettingsRequests : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void request_gets_its_reply_data();
    void request_gets_its_reply();
    void bad_input_gives_errors_or_is_ignored_data();
    void bad_input_gives_errors_or_is_ignored();
    void each_write_reports_only_its_own_errors();
    void addresses_beyond_24_bits_are_refused_and_never_shown();
    void written_meters_survive_a_restart();
    void read_document_written_back_changes_nothing();

private:
    // Hands the request to the gateway; the reply and its routing key, or an empty object.
    QJsonObject request(IEC104_Controller &gateway, const QByteArray &text, QString *route = nullptr);
};

QJsonObject TestSettingsRequests::request(IEC104_Controller &gateway, const QByteArray &text,
                                          QString *route)
{
    // The spy is made before the call, so a reply sent during set_data_settings is still counted.
    QSignalSpy replies(&gateway, &IEC104_Controller::settings_data_to_web_interface);
    const QJsonObject settings = json(text);
    gateway.set_data_settings(settings);
    // A write that saves is answered once the file has been written.
    if (replies.isEmpty() && settings.value("msg_type") == "iec_data_write"
        && settings.contains("data"))
        replies.wait(10000);
    // No reply, or more than one, gives an empty object, which the rows without a reply expect.
    if (replies.size() != 1)
        return {};
    if (route)
        *route = replies.at(0).at(1).toString();
    const QByteArray reply = replies.at(0).at(0).toByteArray();
    // Only warns if the reply is not compact; it is still parsed and compared.
    if (reply.contains(' ') || reply.contains('\n'))
        qWarning() << "reply not compact:" << reply;
    return json(reply);
}

void TestSettingsRequests::request_gets_its_reply_data()
{
    QTest::addColumn<QByteArray>("request");
    // file_unchanged says whether meters_file must match its bytes from before the request.
    QTest::addColumn<QByteArray>("reply"); // empty: no reply at all
    QTest::addColumn<bool>("file_unchanged");
    QTest::addColumn<QByteArray>("configuration"); // expected in the read document

    // A successful global write is saved, so the file changes.
    QTest::newRow("clock synchronisation")
        << write_request(R"({"clock_synchronization": true})")
        << response(R"({"write_result": true})") << false
        << QByteArray(R"({"clock_synchronization": true})");
    // Round trip of every field; the read document also shows time_zone 3 and power_control_bit -1
    // for meter 1001.
    QTest::newRow("update") << update_1001(6, R"("ioa": 150, "delta": 0.5, "b": 1, "k": 2,
        "is_send": false, "percent": 3, "zero_left": -1, "zero_right": 1, "multiplier": 10,
        "unit_ratio": 1, "mode_rw": 2)")
                            << response(R"({"write_result": true})") << false
                            << QByteArray(R"({"meters": {"1001": {"asdu_ca": 6, "time_zone": 3,
        "power_control_bit": -1, "meter_params": {"0100010700FF": {"ioa": 150, "delta": 0.5,
        "b": 1, "k": 2, "is_send": false, "percent": 3, "zero_left": -1, "zero_right": 1,
        "multiplier": 10, "unit_ratio": 1, "mode_rw": 2}}}}})");
    // CA 5 belongs to meter 1002, so the error names it as exist_modem and 1001 keeps CA 4.
    QTest::newRow("asdu_ca of another meter")
        << update_1001(5, full_param)
        << response(R"({"write_result": false,
               "errors": {"asdu_ca": 5, "exist_modem": 1002, "modem_id": 1001}})")
        << true << QByteArray(R"({"meters": {"1001": {"asdu_ca": 4}}})");
    // A missing required field is reported as null under modem_id, meter and OBIS key.
    QTest::newRow("parameter without k")
        << update_1001(4, without("k"))
        << response(R"({"write_result": false,
               "errors": {"modem_id": {"1001": {"0100010700FF": {"k": null}}}}})")
        << true << QByteArray("{}");
    QTest::newRow("zero_right not a number")
        << update_1001(4, with("zero_right", R"("x")"))
        << response(R"({"write_result": false,
               "errors": {"modem_id": {"1001": {"0100010700FF": {"zero_right": "x"}}}}})")
        << true << QByteArray("{}");
    // Appending with no parameters gives the meter two default parameters, at IOA 101 and 174.
    QTest::newRow("append without parameters")
        << write_request(R"({"meters": {"3000": {"action_type": "append", "asdu_ca": 3}}})")
        << response(R"({"write_result": true})") << false
        << QByteArray(R"({"meters": {"3000": {"asdu_ca": 3, "time_zone": 3,
               "power_control_bit": -1, "meter_params": {"0100010700FF": {"ioa": 101},
               "0000600302FF": {"ioa": 174, "mode_rw": 2}}}}})");
    QTest::newRow("append without parameters, asdu_ca not a number")
        << write_request(R"({"meters": {"3000": {"action_type": "append", "asdu_ca": "x"}}})")
        << response(R"({"write_result": false, "errors": {"asdu_ca": "x", "modem_id": 3000}})")
        << true << QByteArray(R"({"meters": {"3000": "ABSENT"}})");
    // An empty meter_params is refused instead of being treated like a missing one.
    QTest::newRow("append with empty meter_params")
        << write_request(R"({"meters": {"3000": {"action_type": "append", "asdu_ca": 3,
               "meter_params": {}}}})")
        << response(R"({"write_result": false, "errors": {"meter_params": {}, "modem_id": 3000}})")
        << true << QByteArray(R"({"meters": {"3000": "ABSENT"}})");
    // Removing every parameter is refused and the meter keeps its parameter.
    QTest::newRow("remove_setting of every parameter")
        << write_request(R"({"meters": {"1001": {"action_type": "remove_setting",
               "meter_params": {"0100010700FF": {}, "0100200700FF": {}}}}})")
        << response(R"({"write_result": false, "errors": {"meter_params":
               {"0100010700FF": {}, "0100200700FF": {}}, "modem_id": 1001}})")
        << true << QByteArray(R"({"meters": {"1001": {"meter_params": {"0100010700FF": {"ioa": 101}}}}})");
    QTest::newRow("append without parameters at a CA in use")
        << write_request(R"({"meters": {"3000": {"action_type": "append", "asdu_ca": 4}}})")
        << response(R"({"write_result": false,
               "errors": {"asdu_ca": 4, "exist_modem": 1001, "modem_id": 3000}})")
        << true << QByteArray(R"({"meters": {"3000": "ABSENT"}})");
    // The second claim is reported against the first; since neither meter appears afterwards, the
    // whole write is refused.
    QTest::newRow("two entries claim one new CA")
        << write_request(QString(R"({"meters": {
               "3000": {"action_type": "append", "asdu_ca": 9},
               "3001": {"action_type": "append", "asdu_ca": 9, "meter_params": {"0100010700FF": {%1}}}}})")
                             .arg(full_param).toUtf8())
        << response(R"({"write_result": false,
               "errors": {"asdu_ca": 9, "exist_modem": 3000, "modem_id": 3001}})")
        << true << QByteArray(R"({"meters": {"3000": "ABSENT", "3001": "ABSENT"}})");
    // Only a JSON boolean is taken: both a text and a number are refused and the setting stays
    // false.
    QTest::newRow("clock_synchronization a text")
        << write_request(R"({"clock_synchronization": "no"})")
        << response(R"({"write_result": false, "errors": {"clock_synchronization": "no"}})")
        << true << QByteArray(R"({"clock_synchronization": false})");
    QTest::newRow("clock_synchronization a number")
        << write_request(R"({"clock_synchronization": 1})")
        << response(R"({"write_result": false, "errors": {"clock_synchronization": 1}})")
        << true << QByteArray(R"({"clock_synchronization": false})");
    // 8389 × 2000 = 16,778,000 is already past 16,777,215, so common_asdu 0 is refused while the
    // move to 8389 is saved, and the shifted address reads as -1.
    QTest::newRow("common ASDU that would push a meter beyond 24 bits")
        << write_request(R"({"meters": {"1001": {"action_type": "update", "asdu_ca": 8389}},
               "common_asdu": 0})")
        << response(R"({"write_result": false, "errors": {"common_asdu": 0}})") << false
        << QByteArray(R"({"common_asdu": -1, "meters": {"1001": {"asdu_ca": 8389,
               "meter_params": {"0100010700FF": {"ioa_shift_asdu": -1}}}}})");
    // A refused meter does not fail the write when a global key succeeds; the errors are still
    // reported alongside write_result true.
    QTest::newRow("meter errors and a valid time zone")
        << write_request(R"({"meters": {"1001": {"action_type": "update", "asdu_ca": 5}},
               "time_zone_uspd": 7200})")
        << response(R"({"write_result": true,
               "errors": {"asdu_ca": 5, "exist_modem": 1002, "modem_id": 1001}})")
        << false << QByteArray(R"({"time_zone_uspd": 7200, "meters": {"1001": {"asdu_ca": 4}}})");
    // An unknown meter in a removal is skipped without any error.
    QTest::newRow("remove meters, one unknown")
        << write_request(R"({"meters": {"1002": {"action_type": "remove_meter"},
               "777": {"action_type": "remove_meter"}}})")
        << response(R"({"write_result": true})") << false
        << QByteArray(R"({"meters": {"1002": "ABSENT", "1001": {"asdu_ca": 4}}})");
    // The OBIS key is matched regardless of case, so the lower-case key removes the upper-case
    // parameter.
    QTest::newRow("remove a parameter")
        << write_request(R"({"meters": {"1001": {"action_type": "remove_setting",
               "meter_params": {"0100010700ff": {}}}}})")
        << response(R"({"write_result": true})") << false
        << QByteArray(R"({"meters": {"1001": {"meter_params": {"0100010700FF": "ABSENT",
               "0100200700FF": {"ioa": 132}}}}})");
    // Action names are case-sensitive: "Update" is skipped, the file stays as it was and the
    // result is still true.
    QTest::newRow("unknown action skipped")
        << write_request(R"({"meters": {"1001": {"action_type": "Update", "asdu_ca": 9}}})")
        << response(R"({"write_result": true})") << true
        << QByteArray(R"({"meters": {"1001": {"asdu_ca": 4}}})");
    // Global keys left out of the write read back as 0.
    QTest::newRow("global parameters with one key")
        << write_request(R"({"global_meter_params": {"gr_u_delta": 1.5}})")
        << response(R"({"write_result": true})") << false
        << QByteArray(R"({"global_meter_params": {"gr_u_delta": 1.5, "gr_u_percent": 0,
               "gr_i_delta": 0, "coeff_transform_u": 0, "coeff_transform_i": 0,
               "voltage_units": 0, "power_units": 0}})");
    // write_result follows the last global key: clock_synchronization succeeds, so the result is
    // true despite the error on common_asdu.
    QTest::newRow("last global key decides the result")
        << write_request(R"({"common_asdu": "x", "clock_synchronization": true})")
        << response(R"({"write_result": true, "errors": {"common_asdu": "x"}})") << false
        << QByteArray(R"({"common_asdu": -1, "clock_synchronization": true})");
    QTest::newRow("version")
        << QByteArray(R"({"msg_type": "version", "cmd_id": "7", "sender": "r1", "data": 0})")
        << response(R"({"version": "2.0.0. Build date: 05.04.2024 12:19"})") << true
        << QByteArray("{}");
    // An unknown msg_type gets a reply with no data.
    QTest::newRow("unknown msg_type")
        << QByteArray(R"({"msg_type": "iec_data_erase", "cmd_id": "7", "sender": "r1",
               "data": {}})")
        << QByteArray(R"({"cmd_id": "7", "msg_type": "response"})") << true << QByteArray("{}");
    // These last rows get no reply at all.
    QTest::newRow("write without data")
        << QByteArray(R"({"msg_type": "iec_data_write", "cmd_id": "7", "sender": "r1"})")
        << QByteArray() << true << QByteArray("{}");
    QTest::newRow("read without data")
        << QByteArray(R"({"msg_type": "iec_data_read", "cmd_id": "7", "sender": "r1"})")
        << QByteArray() << true << QByteArray("{}");
    QTest::newRow("version without data")
        << QByteArray(R"({"msg_type": "version", "cmd_id": "7", "sender": "r1"})")
        << QByteArray() << true << QByteArray("{}");
    QTest::newRow("no msg_type")
        << QByteArray(R"({"cmd_id": "7", "sender": "r1", "data": {}})") << QByteArray() << true
        << QByteArray("{}");
}

void TestSettingsRequests::request_gets_its_reply()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(bool, file_unchanged);
    QFETCH(QByteArray, configuration);

    GatewayRig rig(two_meters());
    IEC104_Controller &gateway = *rig.gateway;
    const QByteArray file_before = read_file(meters_file);

    QString route;
    const QJsonObject answer = this->request(gateway, request, &route);
    if (reply.isEmpty()) {
        QVERIFY2(answer.isEmpty(), QJsonDocument(answer).toJson().constData());
    } else {
        QCOMPARE(route, QString("r1"));
        QCOMPARE(answer, json(reply));
    }
    // Confirms the save, or its absence, that the row calls for.
    QCOMPARE(read_file(meters_file) == file_before, file_unchanged);

    // A read with data null is answered, unlike a read with no data at all.
    const QJsonObject read = this->request(gateway, R"({"msg_type": "iec_data_read",
        "cmd_id": "8", "sender": "r2", "data": null})");
    QCOMPARE(read.value("cmd_id").toString(), QString("8"));
    QString where;
    QVERIFY2(contains(read.value("data"), json(configuration), &where), qPrintable(where));
}

void TestSettingsRequests::bad_input_gives_errors_or_is_ignored_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply"); // expected within the reply

    // 500 levels of nested arrays around 1, given as asdu_ca in one row.
    QByteArray nested = "1";
    for (int i = 0; i < 500; ++i)
        nested = "[" + nested + "]";

    // A data that is not an object fails without any errors member.
    QTest::newRow("data a number") << write_request("5")
                                   << response(R"({"write_result": false, "errors": "ABSENT"})");
    QTest::newRow("data an array") << write_request("[1, 2]")
                                   << response(R"({"write_result": false})");
    QTest::newRow("data empty") << write_request("{}") << response(R"({"write_result": false})");
    QTest::newRow("meters an array") << write_request(R"({"meters": [1]})")
                                     << response(R"({"write_result": false,
                                            "errors": {"meters": [1]}})");
    QTest::newRow("meter key not a number")
        << write_request(R"({"meters": {"abc": {"action_type": "remove_meter"}}})")
        << response(R"({"write_result": false, "errors": {"modem_id": "abc"}})");
    QTest::newRow("meter key negative")
        << write_request(R"({"meters": {"-1": {"action_type": "remove_meter"}}})")
        << response(R"({"write_result": false, "errors": {"modem_id": "-1"}})");
    QTest::newRow("meter key past 32 bits")
        << write_request(R"({"meters": {"4294967296": {"action_type": "remove_meter"}}})")
        << response(R"({"write_result": false, "errors": {"modem_id": "4294967296"}})");
    // A meter entry that is not an object, or an action_type that is not a text, is skipped
    // without error.
    QTest::newRow("meter entry a number") << write_request(R"({"meters": {"1001": 5}})")
                                          << response(R"({"write_result": true})");
    QTest::newRow("action_type an array")
        << write_request(R"({"meters": {"1001": {"action_type": ["update"]}}})")
        << response(R"({"write_result": true})");
    QTest::newRow("meter_params an array")
        << write_request(R"({"meters": {"1001": {"action_type": "update", "asdu_ca": 4,
               "meter_params": [1]}}})")
        << response(R"({"write_result": false, "errors": {"meter_params": [1]}})");
    QTest::newRow("remove_setting with meter_params a text")
        << write_request(R"({"meters": {"1001": {"action_type": "remove_setting",
               "meter_params": "0100010700FF"}}})")
        << response(R"({"write_result": false, "errors": {"meter_params": "0100010700FF"}})");
    // update_1001(4, "") gives the parameter {}, which is replaced by a text; each required field
    // then reports null.
    QTest::newRow("parameter a text")
        << update_1001(4, "").replace("{}", "\"x\"")
        << response(R"({"write_result": false, "errors": {"modem_id": {"1001": {"0100010700FF":
               {"ioa": null, "delta": null, "b": null, "k": null, "percent": null,
                "zero_left": null, "zero_right": null, "unit_ratio": null, "mode_rw": null}}}}})");
    QTest::newRow("OBIS key not hexadecimal")
        << write_request(QString(R"({"meters": {"1001": {"action_type": "update", "asdu_ca": 4,
               "meter_params": {"zz": {%1}}}}})").arg(full_param).toUtf8())
        << response(R"({"write_result": false,
               "errors": {"modem_id": {"1001": {"zz": {"obis": "zz"}}}}})");
    QTest::newRow("huge ioa") << update_1001(4, with("ioa", "1e300"))
                              << response(R"({"write_result": false, "errors": {"modem_id":
                                     {"1001": {"0100010700FF": {"ioa": 1e300}}}}})");
    QTest::newRow("ioa past 32 bits") << update_1001(4, with("ioa", "4294967296"))
                                      << response(R"({"write_result": false, "errors":
                                     {"modem_id": {"1001": {"0100010700FF":
                                     {"ioa": 4294967296}}}}})");
    QTest::newRow("k beyond a float") << update_1001(4, with("k", "1e300"))
                                      << response(R"({"write_result": false, "errors":
                                     {"modem_id": {"1001": {"0100010700FF": {"k": 1e300}}}}})");
    QTest::newRow("multiplier an object") << update_1001(4, with("multiplier", "{}"))
                                          << response(R"({"write_result": false, "errors":
                                     {"modem_id": {"1001": {"0100010700FF":
                                     {"multiplier": {}}}}}})");
    // The value holds a control character that XML cannot hold.
    QTest::newRow("multiplier text XML cannot hold")
        << update_1001(4, with("multiplier", R"("2\u0001")"))
        << response(R"({"write_result": false, "errors":
                       {"modem_id": {"1001": {"0100010700FF": {"multiplier": "2\u0001"}}}}})");
    QTest::newRow("asdu_ca negative") << update_1001(-1, full_param)
                                      << response(R"({"write_result": false,
                                             "errors": {"asdu_ca": -1, "modem_id": 1001}})");
    QTest::newRow("asdu_ca past 16 bits") << update_1001(65540, full_param)
                                          << response(R"({"write_result": false,
                                             "errors": {"asdu_ca": 65540, "modem_id": 1001}})");
    QTest::newRow("asdu_ca deeply nested")
        << write_request(R"({"meters": {"1001": {"action_type": "update", "asdu_ca": )" + nested
                         + "}}}")
        << response(R"({"write_result": false})");
    QTest::newRow("time_zone an object")
        << write_request(R"({"meters": {"1001": {"action_type": "update", "asdu_ca": 4,
               "time_zone": {}}}})")
        << response(R"({"write_result": false, "errors": {"time_zone": {}, "modem_id": 1001}})");
    // The error reports 0, not the 1e10 that was sent.
    QTest::newRow("power_control_bit huge")
        << write_request(R"({"meters": {"1001": {"action_type": "update", "asdu_ca": 4,
               "power_control_bit": 1e10}}})")
        << response(R"({"write_result": false,
               "errors": {"power_control_bit": 0, "modem_id": 1001}})");
    QTest::newRow("meter_timeout a text") << write_request(R"({"meter_timeout": "abc"})")
                                          << response(R"({"write_result": false,
                                                 "errors": {"meter_timeout": "abc"}})");
    QTest::newRow("meter_timeout huge") << write_request(R"({"meter_timeout": 1e300})")
                                        << response(R"({"write_result": false,
                                               "errors": {"meter_timeout": 1e300}})");
    QTest::newRow("common_asdu past 16 bits") << write_request(R"({"common_asdu": 70000})")
                                              << response(R"({"write_result": false,
                                                     "errors": {"common_asdu": 70000}})");
    QTest::newRow("time_zone_uspd an array") << write_request(R"({"time_zone_uspd": [1]})")
                                             << response(R"({"write_result": false,
                                                    "errors": {"time_zone_uspd": [1]}})");
    QTest::newRow("clock_synchronization an object")
        << write_request(R"({"clock_synchronization": {}})")
        << response(R"({"write_result": false, "errors": {"clock_synchronization": {}}})");
    QTest::newRow("global_meter_params a number")
        << write_request(R"({"global_meter_params": 5})")
        << response(R"({"write_result": false, "errors": {"global_meter_params": 5}})");
    QTest::newRow("global coefficient past 16 bits")
        << write_request(R"({"global_meter_params": {"coeff_transform_u": 1e10}})")
        << response(R"({"write_result": false,
               "errors": {"global_meter_params": {"coeff_transform_u": 1e10}}})");
    // With a non-text msg_type the reply carries no data.
    QTest::newRow("msg_type a number")
        << QByteArray(R"({"msg_type": 5, "cmd_id": "7", "data": {}})")
        << QByteArray(R"({"cmd_id": "7", "msg_type": "response", "data": "ABSENT"})");
    // A cmd_id that is not a text is echoed as an empty text.
    QTest::newRow("cmd_id an object")
        << QByteArray(R"({"msg_type": "iec_data_write", "cmd_id": {}, "data": {}})")
        << QByteArray(R"({"cmd_id": ""})");
}

void TestSettingsRequests::bad_input_gives_errors_or_is_ignored()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);

    GatewayRig rig(two_meters());
    IEC104_Controller &gateway = *rig.gateway;
    const QByteArray file_before = read_file(meters_file);

    const QJsonObject answer = this->request(gateway, request);
    QVERIFY(!answer.isEmpty());
    QString where;
    QVERIFY2(contains(answer, json(reply), &where), qPrintable(where));
    // Every global key here is refused and no meter is changed.
    QCOMPARE(read_file(meters_file), file_before);
}

void TestSettingsRequests::each_write_reports_only_its_own_errors()
{
    GatewayRig rig(two_meters());
    IEC104_Controller &gateway = *rig.gateway;

    // A refused write, whose errors the next write must not carry over.
    const QJsonObject failed = request(gateway, update_1001(5, full_param));
    QVERIFY(failed.value("data").toObject().contains("errors"));
    const QJsonObject next = request(gateway, write_request(R"({"clock_synchronization": true})"));
    QCOMPARE(next, json(response(R"({"write_result": true})")));
}

void TestSettingsRequests::addresses_beyond_24_bits_are_refused_and_never_shown()
{
    // Meter 1002 sits at CA 8389 in the file: 8389 * 2000 + 132 is beyond 16,777,215.
    XmlConfig config = two_meters();
    // Shifted addresses are in use here, and meter 1002 is moved to CA 8389.
    config.common_asdu = 0;
    config.meters[1].asdu_ca = 8389;
    GatewayRig rig(config);
    IEC104_Controller &gateway = *rig.gateway;
    const QByteArray file_before = read_file(meters_file);

    // CA 8389 is held by meter 1002, so updating 1001 to it is refused.
    QCOMPARE(request(gateway, update_1001(8389, full_param)),
             json(response(R"({"write_result": false,
                 "errors": {"asdu_ca": 8389, "exist_modem": 1002, "modem_id": 1001}})")));
    // 8388 × 2000 + 1300 = 16,777,300 is beyond 16,777,215, so the IOA is refused.
    QCOMPARE(request(gateway, update_1001(8388, with("ioa", "1300"))),
             json(response(R"({"write_result": false, "errors": {"modem_id":
                 {"1001": {"0100010700FF": {"ioa": 1300}}}}})")));
    // Neither refusal saved anything.
    QCOMPARE(read_file(meters_file), file_before);
    // 8388 * 2000 + 1215 is the highest address there is.
    QCOMPARE(request(gateway, write_request(R"({"meters": {"1001": {"action_type": "update",
        "asdu_ca": 8388, "meter_params": {"0100010700FF": {"ioa": 1215, "delta": 0.5, "b": 0,
        "k": 2, "is_send": true, "percent": 0, "zero_left": -0.001, "zero_right": 0.001,
        "multiplier": 1, "unit_ratio": 0, "mode_rw": 1}, "0100200700FF": {"ioa": 15,
        "delta": 0, "b": 0, "k": 1, "is_send": true, "percent": 0, "zero_left": -0.001,
        "zero_right": 0.001, "multiplier": 1, "unit_ratio": 0, "mode_rw": 1}}}}})")),
             json(response(R"({"write_result": true})")));

    const QJsonObject read = request(gateway, R"({"msg_type": "iec_data_read", "cmd_id": "8",
        "sender": "r2", "data": null})").value("data").toObject();
    const QJsonObject meters = read.value("meters").toObject();
    // 8388 × 2000 + 1215 = 16,777,215, shown as it is.
    QCOMPARE(meters.value("1001").toObject().value("meter_params").toObject()
                 .value("0100010700FF").toObject().value("ioa_shift_asdu"),
             QJsonValue(16777215));
    // Meter 1002's address, 8389 × 2000 + 132 = 16,778,132, is shown as null.
    QCOMPARE(meters.value("1002").toObject().value("meter_params").toObject()
                 .value("0100200700FF").toObject().value("ioa_shift_asdu"),
             QJsonValue(QJsonValue::Null));
}

void TestSettingsRequests::written_meters_survive_a_restart()
{
    GatewayRig rig(two_meters());
    const QByteArray file_before = read_file(meters_file);
    const QJsonObject reply = request(*rig.gateway, update_1001(9, full_param));
    QCOMPARE(reply, json(response(R"({"write_result": true})")));
    // The running gateway already uses the new CA before any restart.
    QCOMPARE(rig.meter(1001).asdu_ca, uint16_t(9));
    QVERIFY(read_file(meters_file) != file_before);

    rig.gateway.reset();
    // A new controller that reads only the saved file, so the checks below show what was written.
    rig.gateway = std::make_unique<IEC104_Controller>();
    const Meter meter = rig.meter(1001);
    QCOMPARE(meter.asdu_ca, uint16_t(9));
    const std::optional<MeterParams> param =
        meter.get_parameter_by_OBIS(get_OBIS_from_string("1.0.1.7.0.255"));
    QVERIFY(param);
    QCOMPARE(param->iec_address, 150);
    QCOMPARE(param->k, 2.0f);
    QCOMPARE(param->abs_change_delta, 0.5);
    // The updated parameter plus the meter's second parameter, which the update kept.
    QCOMPARE(meter.meter_params.size(), 2);
}

void TestSettingsRequests::read_document_written_back_changes_nothing()
{
    XmlConfig config = two_meters();
    // Extra parameter kinds and non-default meter and global values, so that more fields go
    // through the round trip.
    config.meters[0].params.append(invert_mask_param(0x5));
    config.meters[0].params.append(status_word_param());
    config.meters[1].power_control_bit = 7;
    config.meters[1].time_zone = 5;
    config.common_asdu = 3;
    GatewayRig rig(config);
    IEC104_Controller &gateway = *rig.gateway;
    const QByteArray read_request =
        R"({"msg_type": "iec_data_read", "cmd_id": "1", "sender": "r", "data": {}})";
    const QJsonObject before = request(gateway, read_request).value("data").toObject();
    QVERIFY(before.value("meters").toObject().size() >= 2);

    QJsonObject document = before;
    QJsonObject meters = document.value("meters").toObject();
    // The read document has no action_type, so each meter entry gets "update" to make it a valid
    // write.
    for (auto it = meters.begin(); it != meters.end(); ++it) {
        QJsonObject meter = it.value().toObject();
        meter.insert("action_type", "update");
        it.value() = meter;
    }
    document.insert("meters", meters);
    const QJsonObject write{{"msg_type", "iec_data_write"}, {"cmd_id", "2"}, {"sender", "r"},
                            {"data", document}};
    const QJsonObject reply =
        request(gateway, QJsonDocument(write).toJson(QJsonDocument::Compact));
    QCOMPARE(reply.value("data").toObject(), json(R"({"write_result": true})"));

    // Writing back what was read must leave every value, defaults included, as it was.
    QCOMPARE(request(gateway, read_request).value("data").toObject(), before);
}

QTEST_GUILESS_MAIN(TestSettingsRequests)
#include "test_settings_requests.moc"
