#include "amqp_peer.h"
#include "bus/rabbit_messenger.h"
#include "log_capture.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

constexpr int timeout_ms = 30000;

QJsonObject object_of(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

// The messenger on its two connections with the daemon's binding keys, on
// an exchange of the test's own.
class TestRabbitMessengerBus : public QObject {
    Q_OBJECT

    AmqpPeer peer;
    QString exchange;
    QString scada_queue;
    QString settings_queue;
    std::unique_ptr<RabbitMessenger> messenger;
    std::unique_ptr<QSignalSpy> messages;
    std::unique_ptr<QSignalSpy> settings;

    QVariantMap settings_map(const QString &queue, const QString &key) const
    {
        return {{"conn_path", "amqp://guest:guest@localhost/"}, {"vhost", "/api"},   {"queue_name", queue},
                {"exchange_name", exchange},                    {"routing_key", key}};
    }

private Q_SLOTS:
    void initTestCase()
    {
        log_capture::install();
        QVERIFY2(AmqpPeer::ensure_local_broker(), "no RabbitMQ on localhost:5672");
        exchange = AmqpPeer::unique_name("iec_messenger_test");
        scada_queue = AmqpPeer::unique_name("scada");
        settings_queue = AmqpPeer::unique_name("settings");
        QVERIFY(peer.declare_exchange(exchange));

        messenger = std::make_unique<RabbitMessenger>();
        messages = std::make_unique<QSignalSpy>(messenger.get(), &RabbitMessenger::send_mess_to_SCADA);
        settings = std::make_unique<QSignalSpy>(messenger.get(), &RabbitMessenger::send_data_settings);
        messenger->connect_to_rabbit_for_data_scada(settings_map(scada_queue, "*.0.ul_roll.*.*.*.*.#"));
        QVariantMap events_and_settings = settings_map(settings_queue, "*.0.ul_eav.*.*.*.*.#");
        events_and_settings["additional_routing_keys"] = QStringList{"cmd.in.iec104", "both.#"};
        messenger->connect_to_rabbit_for_setting_data_for_send(events_and_settings);

        QTRY_COMPARE_WITH_TIMEOUT(log_capture::count("Rabbit for scada data connected"), 1, timeout_ms);
        QTRY_COMPARE_WITH_TIMEOUT(log_capture::count("Rabbit for setting data connected"), 1, timeout_ms);
        // Consuming has started once the queues take no more messages than they hold.
        QVERIFY(QTest::qWaitFor([&] {
            return peer.queue_state(scada_queue).value_or(AmqpPeer::QueueState()).consumers == 1
                && peer.queue_state(settings_queue).value_or(AmqpPeer::QueueState()).consumers == 1;
        }, timeout_ms));
    }

    void cleanupTestCase()
    {
        messenger.reset();
        peer.delete_queue(scada_queue);
        peer.delete_queue(settings_queue);
        peer.delete_exchange(exchange);
    }

    void init()
    {
        messages->clear();
        settings->clear();
    }

    // A reading reaches the gateway once; a settings request on
    // "cmd.in.iec104" too, and its reply leaves under the back-route.
    void reading_and_settings_round_trip()
    {
        const QString reply_queue = AmqpPeer::unique_name("web");
        const QString backroute = reply_queue + ".reply";
        QVERIFY(peer.capture(reply_queue, exchange, backroute));

        const QByteArray reading = R"({"modem_id":101,"data":{"0100010800FF":12.5}})";
        const QByteArray request = "{\"msg_type\":\"version\",\"sender\":\"" + backroute.toUtf8() + "\"}";
        QVERIFY(peer.publish(exchange, {{"x.0.ul_roll.x.x.x.x.data", reading}, {"cmd.in.iec104", request}}));
        QTRY_COMPARE_WITH_TIMEOUT(messages->count(), 1, timeout_ms);
        QTRY_COMPARE_WITH_TIMEOUT(settings->count(), 1, timeout_ms);
        QCOMPARE(messages->first().first().value<model::message>().modem_id, 101u);
        QCOMPARE(settings->first().first().toJsonObject(), object_of(request));

        messenger->send_to_web_settings(R"({"version":"2.0.0"})", backroute);
        const QList<AmqpPeer::Message> replies = peer.take_at_least(reply_queue, 1);
        QCOMPARE(replies.size(), 1);
        QCOMPARE(replies.first().body, QByteArray(R"({"version":"2.0.0"})"));
        peer.delete_queue(reply_queue);
    }

    // Requests from SCADA leave on the SCADA-data connection.
    void requests_to_the_platform()
    {
        const QString seen_queue = AmqpPeer::unique_name("platform");
        QVERIFY(peer.capture(seen_queue, exchange, "cmd.in.radivivuru_local"));
        messenger->send_to_routing_key(R"({"cmd":"read"})", "cmd.in.radivivuru_local");
        const QList<AmqpPeer::Message> seen = peer.take_at_least(seen_queue, 1);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.first().body, QByteArray(R"({"cmd":"read"})"));
        peer.delete_queue(seen_queue);
    }

    // The duplicate record is shared by both connections: the same payload
    // under another routing key right after is dropped, under the same key
    // it is not.
    void duplicates_across_connections()
    {
        const QByteArray payload = "{\"probe\":\"" + AmqpPeer::unique_name("p").toUtf8() + "\"}";
        QVERIFY(peer.publish(exchange, "x.0.ul_roll.x.x.x.x.data", payload));
        QTRY_COMPARE_WITH_TIMEOUT(messages->count(), 1, timeout_ms);
        const QByteArray end = R"({"msg_type":"end"})";
        QVERIFY(peer.publish(exchange, {{"cmd.in.iec104", payload}, {"cmd.in.iec104", end}}));
        QTRY_COMPARE_WITH_TIMEOUT(settings->count(), 1, timeout_ms);
        QCOMPARE(settings->first().first().toJsonObject(), object_of(end));

        messages->clear();
        settings->clear();
        const QByteArray shared = "{\"probe\":\"" + AmqpPeer::unique_name("s").toUtf8() + "\"}";
        QVERIFY(peer.publish(exchange, "both.0.ul_roll.x.x.x.x", shared));
        QTRY_COMPARE_WITH_TIMEOUT(messages->count() + settings->count(), 2, timeout_ms);
        QCOMPARE(messages->count(), 1);
        QCOMPARE(settings->count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestRabbitMessengerBus)
#include "tst_rabbit_messenger_bus.moc"
