#include <QtTest>

#include <QJsonArray>

#include "model/model_convertors.h"

namespace {
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

QDateTime epoch_plus(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds);
}
} // namespace

class TestModelConvertors : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void empty_object_gives_neutral_message()
    {
        const model::message m = model::fromJson<model::message>(QJsonObject());
        QCOMPARE(m.modem_id, 0u);
        QCOMPARE(m.station_id, 0);
        QCOMPARE(m.unique_id, qint64(0));
        QVERIFY(m.phy.isEmpty() && m.tag.isEmpty() && m.parse_status.isEmpty());
        QVERIFY(m.hw_type.isEmpty() && m.protocol.isEmpty());
        QVERIFY(m.data.isEmpty() && m.data_values.isEmpty() && m.extended_data.isEmpty());
        QVERIFY(m.payload.isEmpty());
        QVERIFY(m.ttl.isValid());
        QCOMPARE(m.ttl, epoch_plus(0));
        QCOMPARE(m.timestamp, epoch_plus(0));
        QCOMPARE(m.time_detected, epoch_plus(0));
    }

    void full_message()
    {
        const model::message m = fromJson<model::message>(parse(R"({
            "modem_id": 8088080, "station_id": 12, "ttl": 100, "timestamp": 60,
            "time_detected": 61, "bs_timezone_offset": -3, "phy": "lora", "snr": -7,
            "rssi": -110, "tag": "x", "unique_id": 77, "data": {"0100200700FF": 230.5},
            "extended_data": {"status": 1}, "parse_status": "ok", "hw_type": "hw",
            "protocol": "p", "payload": "0a1B", "unknown": 1 })"));
        QCOMPARE(m.modem_id, 8088080u);
        QCOMPARE(m.station_id, 12);
        QCOMPARE(m.ttl, epoch_plus(100));
        QCOMPARE(m.timestamp.toUTC(), QDateTime(QDate(1970, 1, 1), QTime(0, 1), Qt::UTC));
        QCOMPARE(m.timestamp.timeSpec(), Qt::LocalTime);
        QCOMPARE(m.time_detected, epoch_plus(61));
        QCOMPARE(m.bs_timezone_offset, -3);
        QCOMPARE(m.phy, QString("lora"));
        QCOMPARE(m.snr, -7);
        QCOMPARE(m.rssi, -110);
        QCOMPARE(m.tag, QString("x"));
        QCOMPARE(m.unique_id, qint64(77));
        QVERIFY(m.data.find("0100200700FF") == (model::reading_value{230.5, true}));
        QVERIFY(m.extended_data.find("status") == (model::reading_value{1, true}));
        QCOMPARE(m.parse_status, QString("ok"));
        QCOMPARE(m.hw_type, QString("hw"));
        QCOMPARE(m.protocol, QString("p"));
        QCOMPARE(m.payload, QByteArray("\x0a\x1b", 2));
    }

    void mistyped_values_give_neutral_values()
    {
        const model::message m = fromJson<model::message>(parse(R"({
            "timestamp": "60", "data": [1, 2], "station_id": 2147483648,
            "snr": 1.5, "rssi": "3", "phy": 5, "unique_id": 4294967296 })"));
        QCOMPARE(m.timestamp, epoch_plus(0));
        QVERIFY(m.data.isEmpty());
        QCOMPARE(m.station_id, 0);
        QCOMPARE(m.snr, 0);
        QCOMPARE(m.rssi, 0);
        QVERIFY(m.phy.isEmpty());
        QCOMPARE(m.unique_id, qint64(0));
        const model::message negative = fromJson<model::message>(parse(R"({"station_id": -2147483648})"));
        QCOMPARE(negative.station_id, std::numeric_limits<int32_t>::min());
    }

    void modem_id_uses_unsigned_range_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<uint>("expected");
        QTest::newRow("small") << "5" << 5u;
        QTest::newRow("largest signed") << "2147483647" << 2147483647u;
        QTest::newRow("above signed range") << "2147483648" << 2147483648u;
        QTest::newRow("largest unsigned") << "4294967295" << 4294967295u;
        QTest::newRow("above unsigned range") << "4294967296" << 0u;
        QTest::newRow("negative") << "-1" << 0u;
        QTest::newRow("fractional") << "5.5" << 0u;
        QTest::newRow("fractional large") << "3000000000.5" << 0u;
        QTest::newRow("text") << "\"5\"" << 0u;
        QTest::newRow("null") << "null" << 0u;
    }
    void modem_id_uses_unsigned_range()
    {
        QFETCH(QString, json);
        QFETCH(uint, expected);
        const QJsonObject object = parse(QString("{\"modem_id\": %1}").arg(json).toUtf8().constData());
        QCOMPARE(fromJson<model::message>(object).modem_id, expected);
        QCOMPARE(fromJson<model::dev_event>(object).modem_id, expected);
        QCOMPARE(fromJson<model::dev_value>(object).modem_id, expected);
    }

    void event()
    {
        const model::dev_event e = fromJson<model::dev_event>(parse(R"({
            "modem_id": 3000000000, "timestamp": 1700000000, "event_code": 17,
            "message_id": "m-1", "message": "power down", "extended_data": {"a": true},
            "parameter": 4, "ttl": 5 })"));
        QCOMPARE(e.modem_id, 3000000000u);
        QCOMPARE(e.timestamp, epoch_plus(1700000000));
        QCOMPARE(e.event_code, 17);
        QCOMPARE(e.message_id, QString("m-1"));
        QCOMPARE(e.message, QString("power down"));
        QVERIFY(e.extended_data.object().value("a").toBool());
        QCOMPARE(e.parameter, 4);
        QCOMPARE(e.ttl, epoch_plus(5));

        const model::dev_event empty = fromJson<model::dev_event>(QJsonObject());
        QCOMPARE(empty.event_code, 0);
        QVERIFY(empty.extended_data.isObject() && empty.extended_data.object().isEmpty());
        QCOMPARE(empty.timestamp, epoch_plus(0));
    }

    void single_value_keeps_json_type()
    {
        const model::dev_value text = fromJson<model::dev_value>(parse(R"({
            "modem_id": 9, "obis_code": "1.0.32.7.0.255", "tag": "mervox.data_instant",
            "value": "230.1", "message_id": "id", "timestamp": 10, "ttl": 11 })"));
        QCOMPARE(text.modem_id, 9u);
        QCOMPARE(text.obis_code, QString("1.0.32.7.0.255"));
        QCOMPARE(text.tag, QString("mervox.data_instant"));
        QCOMPARE(text.message_id, QString("id"));
        QCOMPARE(text.timestamp, epoch_plus(10));
        QCOMPARE(text.ttl, epoch_plus(11));
        QVERIFY(text.value.canConvert<QJsonValue>());
        QVERIFY(text.value.value<QJsonValue>().isString());
        QCOMPARE(text.value.value<QJsonValue>().toString(), QString("230.1"));

        const model::dev_value number = fromJson<model::dev_value>(parse(R"({"value": 230.1})"));
        QVERIFY(number.value.value<QJsonValue>().isDouble());
        QCOMPARE(number.value.value<QJsonValue>().toDouble(), 230.1);

        const model::dev_value object = fromJson<model::dev_value>(parse(R"({"value": {"v": 1}})"));
        QVERIFY(object.value.value<QJsonValue>().isObject());

        const model::dev_value missing = fromJson<model::dev_value>(QJsonObject());
        QVERIFY(missing.value.value<QJsonValue>().isUndefined());
    }

    void message_travels_in_queued_signals()
    {
        const int id = qRegisterMetaType<model::message>("model::message");
        QVERIFY(id != QMetaType::UnknownType);
        model::message original;
        original.modem_id = 4000000000u;
        original.payload = "ab";
        const QVariant carried = QVariant::fromValue(original);
        QCOMPARE(carried.value<model::message>().modem_id, 4000000000u);
        QCOMPARE(carried.value<model::message>().payload, QByteArray("ab"));
    }
};

QTEST_GUILESS_MAIN(TestModelConvertors)
#include "tst_model_convertors.moc"
