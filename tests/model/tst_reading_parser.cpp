#include <QtTest>

#include "model/reading_parser.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// The message Qt's way gives: nothing for a payload that does not parse.
std::optional<model::message> by_qt(const QByteArray &payload)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return model::fromJson<model::message>(document.object());
}

} // namespace

class TestReadingParser : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Either the reader gives exactly the message of Qt's way, or it gives nothing and the
    // payload takes Qt's way (which also words any error).
    void same_as_qt_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("read");

        QTest::newRow("reading") << QByteArray(R"({"modem_id":8088080,"timestamp":1712318400,)"
                                               R"("data":{"data":{"0100200700FF":230.1,"01001F0700FF":5}},)"
                                               R"("extended_data":{"0000600307FF":5}})") << true;
        QTest::newRow("every field") << QByteArray(R"({"modem_id":4294967295,"station_id":-12,"ttl":100,)"
            R"("timestamp":60,"time_detected":61,"bs_timezone_offset":-3,"phy":"lora","snr":-7,)"
            R"("rssi":-110,"tag":"x","unique_id":77,"data":{"a":1},"extended_data":{"s":[1,{"t":null}]},)"
            R"("parse_status":"ok","hw_type":"hw","protocol":"p","payload":"0a1Bé?zz3","other":{"x":[true,false]}})")
                                     << true;
        QTest::newRow("keys unsorted, escaped") << QByteArray(
            R"({"extended_data":{"b":1},"data":{"data":{"0100200700FF":1,"01001F0700FF":2,"\u0030100210700FF":4}},)"
            R"("modem_id":5})") << true;
        QTest::newRow("mistyped fields") << QByteArray(R"({"modem_id":"5","timestamp":"60","data":[1],)"
            R"("extended_data":7,"station_id":2147483648,"snr":1.5,"rssi":true,"phy":5,"unique_id":4294967296})")
                                         << true;
        QTest::newRow("number under data") << QByteArray(R"({"data":{"data":45678901234567893,"p":0}})") << true;
        QTest::newRow("read answer") << QByteArray(R"({"modem_id":1,"data":{"1_0_32_7_0_255_2":230.5}})") << true;
        QTest::newRow("values of every kind") << QByteArray(
            R"({"data":{"data":{"a":-0,"b":-0.0,"c":1E2,"d":" 12.5 ","e":"NaN","f":"Infinity","g":true,)"
            R"("h":null,"i":{"x":1},"j":[1],"k":"","l":1234567890123456789,"m":-9223372036854775809,)"
            R"("n":1.7976931348623157e308,"o":2.2250738585072014e-308,"p":0.1e-306,"q":"1e39"}}})") << true;
        QTest::newRow("blanks around") << QByteArray(" \n{\"modem_id\" : 1 }\t\r\n") << true;

        // Which of a repeated key a QJsonObject keeps depends on how many members it has.
        QTest::newRow("key repeated in values") << QByteArray(R"({"data":{"data":{"a":1,"b":2,"a":3}}})") << false;
        QTest::newRow("key repeated at the top") << QByteArray(R"({"modem_id":5,"modem_id":6})") << false;
        QTest::newRow("event tag") << QByteArray(R"({"tag":"mervox.event","modem_id":9})") << false;
        QTest::newRow("event code") << QByteArray(R"({"modem_id":10,"event_code":3})") << false;
        QTest::newRow("array") << QByteArray("[]") << false;
        QTest::newRow("not JSON") << QByteArray("{modem_id 5,") << false;
        QTest::newRow("garbage after") << QByteArray(R"({"modem_id":1} x)") << false;
        QTest::newRow("second object") << QByteArray(R"({"modem_id":1}{})") << false;
        QTest::newRow("bad value deep inside") << QByteArray(R"({"x":[1,2,{"b":tru}],"modem_id":1})") << false;
        QTest::newRow("comma before end") << QByteArray(R"({"modem_id":1,})") << false;
        QTest::newRow("number that rounds to 0") << QByteArray(R"({"data":{"data":{"a":1e-400}}})") << false;
        QTest::newRow("number too large") << QByteArray(R"({"data":{"data":{"a":1.8e308}}})") << false;
        QTest::newRow("more digits than a double holds")
            << QByteArray(R"({"data":{"data":{"b":0.53333333333333333333}}})") << false;
        QTest::newRow("more digits than a 64-bit integer holds")
            << QByteArray(R"({"data":{"data":{"l":12345678901234567890}}})") << false;
        QTest::newRow("subnormal number") << QByteArray(R"({"data":{"data":{"a":1e-310}}})") << false;
        QTest::newRow("number ending in a point") << QByteArray(R"({"modem_id":1.})") << false;
        QTest::newRow("leading zero") << QByteArray(R"({"modem_id":01})") << false;
        QTest::newRow("control character in text") << QByteArray("{\"phy\":\"a\x01\"}") << false;
        QTest::newRow("key beyond ASCII") << QByteArray(R"({"data":{"data":{"é":1,"z":2}}})") << false;
        QTest::newRow("invalid UTF-8") << QByteArray("{\"phy\":\"\xff\"}") << false;
    }

    void same_as_qt()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, read);
        const std::optional<model::message> fast = model::read_reading(payload);
        QCOMPARE(fast.has_value(), read);
        if (fast)
            QVERIFY(*fast == *by_qt(payload));
    }

    // Only a JSON number, or text that reads as a finite number, is a measurement.
    void values_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<double>("number");
        QTest::addColumn<bool>("measurement");
        QTest::newRow("number") << QByteArray("230.5") << 230.5 << true;
        QTest::newRow("negative zero") << QByteArray("-0") << 0.0 << true;
        QTest::newRow("text of a number") << QByteArray(R"(" 12.5 ")") << 12.5 << true;
        QTest::newRow("text NaN") << QByteArray(R"("NaN")") << 0.0 << false;
        QTest::newRow("text Infinity") << QByteArray(R"("Infinity")") << 0.0 << false;
        QTest::newRow("text inf") << QByteArray(R"("-inf")") << 0.0 << false;
        QTest::newRow("other text") << QByteArray(R"("on")") << 0.0 << false;
        QTest::newRow("true") << QByteArray("true") << 0.0 << false;
        QTest::newRow("null") << QByteArray("null") << 0.0 << false;
        QTest::newRow("object") << QByteArray(R"({"x":1})") << 0.0 << false;
        QTest::newRow("array") << QByteArray("[1]") << 0.0 << false;
    }

    void values()
    {
        QFETCH(QByteArray, json);
        QFETCH(double, number);
        QFETCH(bool, measurement);
        const QByteArray payload = R"({"data":{"data":{"0100200700FF":)" + json + "}}}";
        for (const std::optional<model::message> &m : {model::read_reading(payload), by_qt(payload)}) {
            QVERIFY(m);
            const std::optional<model::reading_value> value = m->data_values.find("0100200700FF");
            QVERIFY(value);
            QCOMPARE(value->measurement, measurement);
            QCOMPARE(value->number, number);
            QVERIFY(!std::signbit(value->number));
        }
    }
};

QTEST_GUILESS_MAIN(TestReadingParser)
#include "tst_reading_parser.moc"
