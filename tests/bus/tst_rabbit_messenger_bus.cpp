/*
 * Integration tests that run a RabbitMessenger against a RabbitMQ broker on localhost, publishing
 * through an AmqpPeer and watching the messenger's signals with spies. initTestCase declares the
 * test's exchange, opens the rig with the extra binding "both.#" and waits until both connections
 * have logged that they are up. Every later test uses that one shared messenger and relies on init
 * clearing the spies. Replies and outgoing requests are caught in queues that the peer binds
 * itself and deletes at the end of each test.
 */
#include "log_capture.h"
#include "messenger_rig.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Upper bound in ms for each retried comparison that waits on the broker.
constexpr int timeout_ms = 30000;

// Parses JSON text into an object so it can be compared with a signal's argument; invalid or
// non-object text gives an empty object.
QJsonObject object_of(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

// The messenger on its two connections with the daemon's binding keys, on
// an exchange of the test's own.
class TestRabbitMessengerBus : public QObject {
    Q_OBJECT

    std::unique_ptr<MessengerRig> rig;
    // A separate client, outside the messenger, used to declare the exchange, publish to it,
    // capture from it and read queue states.
    AmqpPeer peer;
    QString exchange;
    // Borrowed from the rig, which owns it; it is valid from initTestCase until cleanupTestCase
    // resets the rig.
    RabbitMessenger *messenger = nullptr;
    // Records send_mess_to_SCADA, the readings passed on to the gateway.
    std::unique_ptr<QSignalSpy> messages;
    // Records send_data_settings, the settings requests passed on.
    std::unique_ptr<QSignalSpy> settings;

private Q_SLOTS:
    void initTestCase()
    {
        log_capture::install();
        // Every test here needs a broker, so without one the whole case fails at this point.
        QVERIFY2(AmqpPeer::ensure_local_broker(), "no RabbitMQ on localhost:5672");
        rig = std::make_unique<MessengerRig>();
        exchange = rig->exchange;
        QVERIFY(peer.declare_exchange(exchange));
        // "both.#" is bound in addition to the daemon's keys; duplicates_across_connections
        // publishes under it.
        QVERIFY(rig->open({"both.#"}));
        messenger = rig->messenger.get();
        messages = std::make_unique<QSignalSpy>(messenger, &RabbitMessenger::send_mess_to_SCADA);
        settings = std::make_unique<QSignalSpy>(messenger, &RabbitMessenger::send_data_settings);
        // Retries until each connection has logged its connect line exactly once, so every test
        // starts with both connections up.
        QTRY_COMPARE(log_capture::count("Rabbit for scada data connected"), 1);
        QTRY_COMPARE(log_capture::count("Rabbit for setting data connected"), 1);
    }

    void cleanupTestCase()
    {
        // The spies watch the messenger that the rig owns, so they are released before the rig.
        messages.reset();
        settings.reset();
        rig.reset();
    }

    void init()
    {
        // The spies are shared across tests, so clearing them makes each test count only its own
        // emissions.
        messages->clear();
        settings->clear();
    }

    // A reading reaches the gateway once; a settings request on
    // "cmd.in.iec104" too, and its reply leaves under the back-route.
    void reading_and_settings_round_trip()
    {
        const QString reply_queue = AmqpPeer::unique_name("web");
        const QString backroute = reply_queue + ".reply";
        // Binds the reply queue to the back-route key, so anything published under that key is
        // kept there for take_at_least.
        QVERIFY(peer.capture(reply_queue, exchange, backroute));

        const QByteArray reading = R"({"modem_id":101,"data":{"0100010800FF":12.5}})";
        // The request names the back-route as its sender, and the reply below is sent under that
        // key.
        const QByteArray request = "{\"msg_type\":\"version\",\"sender\":\"" + backroute.toUtf8() + "\"}";
        // The first key takes the SCADA-data path and "cmd.in.iec104" takes the settings path,
        // both in one publish.
        QVERIFY(peer.publish(exchange, {{"x.0.ul_roll.x.x.x.x.data", reading}, {"cmd.in.iec104", request}}));
        QTRY_COMPARE_WITH_TIMEOUT(messages->count(), 1, timeout_ms);
        QTRY_COMPARE_WITH_TIMEOUT(settings->count(), 1, timeout_ms);
        // The reading's modem_id arrives in the signal as a model::message.
        QCOMPARE(messages->first().first().value<model::message>().modem_id, 101u);
        // The settings request is passed on unchanged, as the JSON object of its text.
        QCOMPARE(settings->first().first().toJsonObject(), object_of(request));

        messenger->send_to_web_settings(R"({"version":"2.0.0"})", backroute);
        // Waits for at least one message; the exact size check that follows also catches a
        // duplicate that arrived with it.
        const QList<AmqpPeer::Message> replies = peer.take_at_least(reply_queue, 1);
        QCOMPARE(replies.size(), 1);
        QCOMPARE(replies.first().body, QByteArray(R"({"version":"2.0.0"})"));
        peer.delete_queue(reply_queue);
    }

    // While the intake is paused nothing is passed on: the prefetch waits
    // with us, the rest at the broker, all unacknowledged. Taken again,
    // every reading comes once and in order.
    void paused_intake_waits_at_the_broker()
    {
        // 300 readings against a prefetch of 256: the messenger holds 256 unacknowledged
        // deliveries, so 300 − 256 = 44 stay ready at the broker. The constant has to match the
        // messenger's prefetch.
        constexpr int burst = 300;
        constexpr int prefetch = 256;
        // Ready count of the SCADA queue; when its state cannot be read, a default-constructed
        // state is used and the QTRY loop keeps polling.
        const auto ready = [this] { return peer.queue_state(rig->scada_queue).value_or(AmqpPeer::QueueState()).ready; };
        // Paused before publishing, so that none of the burst is passed on.
        messenger->set_intake_paused(true);
        QList<QPair<QString, QByteArray>> readings;
        for (int i = 0; i < burst; ++i)
            readings.append({"x.0.ul_roll.x.x.x.x.data", "{\"modem_id\":" + QByteArray::number(i) + "}"});
        QVERIFY(peer.publish(exchange, readings));
        // A count of exactly 44 shows that the client took its prefetch and no more.
        QTRY_COMPARE_WITH_TIMEOUT(ready(), burst - prefetch, timeout_ms);
        // Nothing is emitted while paused, even though 256 deliveries are held locally.
        QCOMPARE(messages->count(), 0);

        messenger->set_intake_paused(false);
        // All 300 arrive; the exact count rules out any repeat.
        QTRY_COMPARE_WITH_TIMEOUT(messages->count(), burst, timeout_ms);
        // The i-th emission carries modem_id i, which is publish order.
        for (int i = 0; i < burst; ++i)
            QCOMPARE(messages->at(i).first().value<model::message>().modem_id, quint32(i));
        // Drops to 0 once every delivery has been taken and acknowledged.
        QTRY_COMPARE_WITH_TIMEOUT(ready(), 0, timeout_ms);
    }

    // A reply that cannot be published (a routing key over 255 bytes) is
    // dropped with a log line; its request is acknowledged and the
    // connection stays up, so later requests are answered.
    void unpublishable_reply_poisons_nothing()
    {
        const QString reply_queue = AmqpPeer::unique_name("web");
        const QString backroute = reply_queue + ".reply";
        QVERIFY(peer.capture(reply_queue, exchange, backroute));
        // While connected, every settings request is answered at once with a reply under its own
        // sender.
        const QMetaObject::Connection answering =
            connect(messenger, &RabbitMessenger::send_data_settings, this, [this](const QJsonObject &request) {
                messenger->send_to_web_settings(R"({"version":"2.0.0"})", request.value("sender").toString());
            });
        // Cleared so that only this test's log lines are counted.
        log_capture::clear();

        // Builds a version request with number n and the given sender.
        const auto request = [](const QByteArray &sender, int number) {
            return "{\"msg_type\":\"version\",\"n\":" + QByteArray::number(number) + ",\"sender\":\"" + sender + "\"}";
        };
        // 300 bytes is over AMQP's 255-byte limit for a routing key, so the reply to request 1
        // cannot be published.
        const QByteArray poison(300, 'p');
        // The poisoned request goes first, so the arrival of request 2's reply shows that the
        // failed publish did not block the one behind it.
        QVERIFY(peer.publish(exchange, {{"cmd.in.iec104", request(poison, 1)},
                                        {"cmd.in.iec104", request(backroute.toUtf8(), 2)}}));
        // Only request 2's reply reaches the queue.
        QCOMPARE(peer.take_at_least(reply_queue, 1).size(), 1);
        // A third request after the failure shows that the connection still answers.
        QVERIFY(peer.publish(exchange, "cmd.in.iec104", request(backroute.toUtf8(), 3)));
        QCOMPARE(peer.take_at_least(reply_queue, 1).size(), 1);

        // All three requests reached the signal, including the poisoned one.
        QCOMPARE(settings->count(), 3);
        QCOMPARE(log_capture::count_starting_with("RabbitController. message not published, dropped:"), 1);
        QCOMPARE(log_capture::count("Rabbit for setting data disconnected"), 0);
        // No request is left ready on the settings queue, so the poisoned one was acknowledged as
        // well.
        QTRY_COMPARE_WITH_TIMEOUT(peer.queue_state(rig->settings_queue).value_or(AmqpPeer::QueueState()).ready, 0,
                                  timeout_ms);
        // Disconnected so that later tests are not answered automatically.
        disconnect(answering);
        peer.delete_queue(reply_queue);
    }

    // Requests from SCADA leave on the SCADA-data connection.
    void requests_to_the_platform()
    {
        const QString seen_queue = AmqpPeer::unique_name("platform");
        // Catches whatever is published under "cmd.in.radivivuru_local".
        QVERIFY(peer.capture(seen_queue, exchange, "cmd.in.radivivuru_local"));
        // Publishes the text as the body, under the given routing key.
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
        // A unique probe, so the payload is not already in this run's duplicate record.
        const QByteArray payload = "{\"probe\":\"" + AmqpPeer::unique_name("p").toUtf8() + "\"}";
        // Seen first on the SCADA path, where it is passed on once.
        QVERIFY(peer.publish(exchange, "x.0.ul_roll.x.x.x.x.data", payload));
        QTRY_COMPARE_WITH_TIMEOUT(messages->count(), 1, timeout_ms);
        const QByteArray end = R"({"msg_type":"end"})";
        // The same payload on the settings path right after is a duplicate. The end message behind
        // it gives the wait something to see: once it arrives, the payload ahead of it has been
        // handled.
        QVERIFY(peer.publish(exchange, {{"cmd.in.iec104", payload}, {"cmd.in.iec104", end}}));
        QTRY_COMPARE_WITH_TIMEOUT(settings->count(), 1, timeout_ms);
        // Only the end message was passed on.
        QCOMPARE(settings->first().first().toJsonObject(), object_of(end));

        messages->clear();
        settings->clear();
        // A new probe, so the first half's record plays no part.
        const QByteArray shared = "{\"probe\":\"" + AmqpPeer::unique_name("s").toUtf8() + "\"}";
        // Reaches both connections through the "both.#" binding. Each copy has the same routing
        // key, so neither is dropped as a duplicate.
        QVERIFY(peer.publish(exchange, "both.0.ul_roll.x.x.x.x", shared));
        // Waits on the total first, then checks that there is one emission on each side.
        QTRY_COMPARE_WITH_TIMEOUT(messages->count() + settings->count(), 2, timeout_ms);
        QCOMPARE(messages->count(), 1);
        QCOMPARE(settings->count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestRabbitMessengerBus)
#include "tst_rabbit_messenger_bus.moc"
