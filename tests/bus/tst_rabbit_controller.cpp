#include "amqp_peer.h"
#include "bus/rabbit_controller.h"
#include "bus/rabbit_messenger.h"
#include "log_capture.h"
#include "tcp_proxy.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <cstdio>
#include <memory>
#include <unistd.h>

using SentList = QList<QPair<int, QByteArray>>;  // binding key number, payload
Q_DECLARE_METATYPE(SentList)

namespace {

const QString broker_url = QStringLiteral("amqp://guest:guest@localhost/");
const QString vhost = QStringLiteral("/api");
constexpr int connect_timeout_ms = 30000;

// The child mode of this binary: consumes one queue and dies while the first
// message is being handled.
int die_while_handling()
{
    int argc = 1;
    char name[] = "child";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    RabbitController endpoint(broker_url, vhost, qEnvironmentVariable("IEC_BUS_CHILD_QUEUE"),
                              qEnvironmentVariable("IEC_BUS_CHILD_EXCHANGE"),
                              qEnvironmentVariable("IEC_BUS_CHILD_KEY"), {});
    QObject::connect(&endpoint, &RabbitController::data_received, [](const QByteArray &data) {
        std::printf("handling %s\n", data.constData());
        std::fflush(stdout);
        _exit(3);
    });
    endpoint.connect_to_rabbit();
    return app.exec();
}

} // namespace

class TestRabbitController : public QObject {
    Q_OBJECT

    AmqpPeer peer;
    QString exchange;
    QStringList queues;

    // An endpoint on a new queue of the test exchange, consuming.
    std::unique_ptr<RabbitController> open(const QString &queue, const QString &key,
                                           const QStringList &more_keys = {})
    {
        queues << queue;
        auto endpoint = std::make_unique<RabbitController>(broker_url, vhost, queue, exchange, key, more_keys);
        endpoint->connect_to_rabbit();
        return endpoint;
    }

    // An endpoint on a new queue, reaching the broker through a proxy, with
    // heartbeats every heartbeat_s seconds; not yet connected.
    std::unique_ptr<RabbitController> open_proxied(const TcpProxy &proxy, const QString &queue, int heartbeat_s)
    {
        queues << queue;
        auto endpoint = std::make_unique<RabbitController>(
            QString("amqp://guest:guest@localhost:%1/").arg(proxy.port()), vhost, queue, exchange, queue + ".k",
            QStringList{});
        endpoint->set_heartbeat(heartbeat_s);
        return endpoint;
    }

    bool consuming(RabbitController &endpoint)
    {
        return QTest::qWaitFor([&] { return endpoint.isQueueDeclared(); }, connect_timeout_ms);
    }

    static QList<QByteArray> payloads(const QSignalSpy &spy)
    {
        QList<QByteArray> list;
        for (const QList<QVariant> &arguments : spy)
            list << arguments.first().toByteArray();
        return list;
    }

private Q_SLOTS:
    void initTestCase()
    {
        log_capture::install();
        QVERIFY2(AmqpPeer::ensure_local_broker(), "no RabbitMQ on localhost:5672");
        exchange = AmqpPeer::unique_name("iec_bus_test");
        QVERIFY(peer.declare_exchange(exchange));
    }

    void cleanupTestCase()
    {
        for (const QString &queue : queues)
            peer.delete_queue(queue);
        peer.delete_exchange(exchange);
    }

    // The shared record starts empty: a first delivery with an empty payload
    // counts as a duplicate. Must run before any other delivery.
    void first_empty_payload_is_duplicate()
    {
        const QString queue = AmqpPeer::unique_name("empty");
        auto endpoint = open(queue, queue + ".k");
        QSignalSpy received(endpoint.get(), &RabbitController::data_received);
        QVERIFY(consuming(*endpoint));
        QVERIFY(peer.publish(exchange, {{queue + ".k", ""}, {queue + ".k", "end"}}));
        QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty(), connect_timeout_ms);
        QCOMPARE(payloads(received), QList<QByteArray>{"end"});
    }

    void duplicates_data()
    {
        QTest::addColumn<SentList>("sent");
        QTest::addColumn<QList<QByteArray>>("passed");
        using Sent = SentList;
        using Passed = QList<QByteArray>;
        QTest::newRow("same key twice") << Sent{{1, "A"}, {1, "A"}} << Passed{"A", "A"};
        QTest::newRow("two keys") << Sent{{1, "A"}, {2, "A"}} << Passed{"A"};
        QTest::newRow("A B A") << Sent{{1, "A"}, {2, "B"}, {2, "A"}} << Passed{"A", "B", "A"};
        QTest::newRow("A on three keys") << Sent{{1, "A"}, {2, "A"}, {3, "A"}} << Passed{"A"};
    }

    // Duplicates are dropped; every delivery is acknowledged either way.
    void duplicates()
    {
        QFETCH(SentList, sent);
        QFETCH(QList<QByteArray>, passed);

        const QString queue = AmqpPeer::unique_name("dup");
        // Payloads of their own, so that earlier cases do not count.
        const QByteArray tag = queue.toUtf8() + ":";
        auto endpoint = open(queue, queue + ".1", {queue + ".2", queue + ".3"});
        QSignalSpy received(endpoint.get(), &RabbitController::data_received);
        QVERIFY(consuming(*endpoint));

        QList<QPair<QString, QByteArray>> messages;
        for (const auto &message : sent)
            messages.append(qMakePair(queue + "." + QString::number(message.first), tag + message.second));
        messages.append(qMakePair(queue + ".1", tag + "end"));
        QVERIFY(peer.publish(exchange, messages));

        QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty() && received.last().first().toByteArray() == tag + "end",
                                 connect_timeout_ms);
        QList<QByteArray> expected;
        for (const QByteArray &payload : passed)
            expected << tag + payload;
        expected << tag + "end";
        QCOMPARE(payloads(received), expected);

        endpoint.reset();
        const auto state = peer.queue_state(queue);
        QVERIFY(state);
        QCOMPARE(state->ready, 0);
        QCOMPARE(state->consumers, 0);
    }

    // Both keys are bound; consuming starts once, so each message comes once.
    void two_binding_keys()
    {
        const QString queue = AmqpPeer::unique_name("two_keys");
        log_capture::clear();
        auto endpoint = open(queue, queue + ".first.*", {queue + ".second.#"});
        QSignalSpy received(endpoint.get(), &RabbitController::data_received);
        QVERIFY(consuming(*endpoint));
        const QString bound_line =
            "RabbitController::amqp_declared(). queue \"" + queue + "\" declared, bound() emited";
        QTRY_COMPARE(log_capture::count(bound_line), 2);

        QVERIFY(peer.publish(exchange, {{queue + ".first.a", "x"},
                                        {queue + ".second.b.c", "y"},
                                        {queue + ".other", "z"},
                                        {queue + ".first.b", "end"}}));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, connect_timeout_ms);
        QCOMPARE(payloads(received), (QList<QByteArray>{"x", "y", "end"}));
        const auto state = peer.queue_state(queue);
        QVERIFY(state);
        QCOMPARE(state->consumers, 1);
        QCOMPARE(log_capture::count(bound_line), 2);
    }

    // A body spread over several frames (131,064 octets each at the frame
    // size negotiated) arrives whole, and the bodies around it unchanged.
    void bodies_of_any_size_arrive_whole()
    {
        const QString queue = AmqpPeer::unique_name("sizes");
        const QString key = queue + ".k";
        auto endpoint = open(queue, key);
        QSignalSpy received(endpoint.get(), &RabbitController::data_received);
        QVERIFY(consuming(*endpoint));

        QList<QByteArray> bodies;
        for (const int size : {1, 131064, 131065, 3, 400000, 262128}) {
            QByteArray body(size, Qt::Uninitialized);
            for (int i = 0; i < size; ++i)
                body[i] = char((i * 7 + size) % 251);
            bodies << body;
        }
        QList<QPair<QString, QByteArray>> messages;
        for (const QByteArray &body : bodies)
            messages.append({key, body});
        QVERIFY(peer.publish(exchange, messages));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), bodies.size(), connect_timeout_ms);
        QCOMPARE(payloads(received), bodies);
    }

    // A process that dies while handling a message has not acknowledged it:
    // the broker keeps it and delivers it again.
    void unfinished_handling_is_delivered_again()
    {
        const QString queue = AmqpPeer::unique_name("crash");
        const QString key = queue + ".k";
        {
            // Declares and binds the queue, then leaves it.
            auto endpoint = open(queue, key);
            QVERIFY(consuming(*endpoint));
        }
        QVERIFY(peer.publish(exchange, key, "reading 1"));

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("IEC_BUS_CHILD_QUEUE", queue);
        environment.insert("IEC_BUS_CHILD_EXCHANGE", exchange);
        environment.insert("IEC_BUS_CHILD_KEY", key);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {"--die-while-handling"});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 3);
        QCOMPARE(child.readAllStandardOutput(), QByteArray("handling reading 1\n"));

        QVERIFY(QTest::qWaitFor([&] { return peer.queue_state(queue).value_or(AmqpPeer::QueueState()).ready == 1; },
                                20000));

        auto endpoint = open(queue, key);
        QSignalSpy received(endpoint.get(), &RabbitController::data_received);
        QVERIFY(peer.publish(exchange, key, "end"));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, connect_timeout_ms);
        QCOMPARE(payloads(received), (QList<QByteArray>{"reading 1", "end"}));
    }

    // Handled deliveries are acknowledged together, yet each of them is: an
    // endpoint closed right after handling (while the next batch is not
    // full) leaves none of them to be delivered again.
    void handled_deliveries_are_acknowledged()
    {
        const QString queue = AmqpPeer::unique_name("acked");
        const QString key = queue + ".k";
        constexpr int count = 100;
        QList<QPair<QString, QByteArray>> messages;
        for (int i = 0; i < count; ++i)
            messages.append({key, queue.toUtf8() + ":" + QByteArray::number(i)});
        {
            auto endpoint = open(queue, key);
            QSignalSpy received(endpoint.get(), &RabbitController::data_received);
            QVERIFY(consuming(*endpoint));
            QVERIFY(peer.publish(exchange, messages));
            QTRY_COMPARE_WITH_TIMEOUT(received.count(), count, connect_timeout_ms);
        }
        auto endpoint = open(queue, key);
        QSignalSpy received(endpoint.get(), &RabbitController::data_received);
        QVERIFY(consuming(*endpoint));
        QVERIFY(peer.publish(exchange, key, "end"));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, connect_timeout_ms);
        QCOMPARE(payloads(received), QList<QByteArray>{"end"});
    }

    // A backlog waits at the broker, not in our memory, while the main thread
    // is busy; once it runs, every message comes once and in order.
    void backlog_stays_with_broker_until_handled()
    {
        const QString queue = AmqpPeer::unique_name("backlog");
        const QString key = queue + ".k";
        {
            auto endpoint = open(queue, key);
            QVERIFY(consuming(*endpoint));
        }
        constexpr int backlog = 1000;
        constexpr int prefetch = 256;
        QList<QPair<QString, QByteArray>> messages;
        for (int i = 0; i < backlog; ++i)
            messages.append({key, QByteArray::number(i)});
        QVERIFY(peer.publish(exchange, messages));

        // No event loop runs here, so nothing is handled or acknowledged.
        auto endpoint = open(queue, key);
        QSignalSpy received(endpoint.get(), &RabbitController::data_received);
        QDeadlineTimer deadline(connect_timeout_ms);
        int ready = -1;
        while (!deadline.hasExpired()) {
            ready = peer.queue_state(queue).value_or(AmqpPeer::QueueState()).ready;
            if (ready == backlog - prefetch)
                break;
            QThread::msleep(100);
        }
        QCOMPARE(ready, backlog - prefetch);
        QCOMPARE(received.count(), 0);

        QTRY_COMPARE_WITH_TIMEOUT(received.count(), backlog, connect_timeout_ms);
        for (int i = 0; i < backlog; ++i)
            QCOMPARE(received.at(i).first().toByteArray(), QByteArray::number(i));
        QTRY_COMPARE(peer.queue_state(queue).value_or(AmqpPeer::QueueState()).ready, 0);
    }

    // Nothing sent while disconnected leaves, not even once the connection is back.
    void send_while_disconnected_is_dropped()
    {
        const QString queue = AmqpPeer::unique_name("offline");
        const QString out_queue = queue + ".seen";
        const QString out_key = queue + ".out";
        queues << out_queue;
        QVERIFY(peer.capture(out_queue, exchange, out_key));

        auto endpoint = std::make_unique<RabbitController>(broker_url, vhost, queue, exchange, queue + ".in",
                                                           QStringList());
        queues << queue;
        QSignalSpy connected(endpoint.get(), &RabbitController::connected);
        QSignalSpy disconnected(endpoint.get(), &RabbitController::disconnected);
        log_capture::clear();
        endpoint->send("before connecting", out_key);
        QCOMPARE(log_capture::lines(), (QStringList{"RabbitController::send()", "No connection!"}));

        endpoint->connect_to_rabbit();
        QVERIFY(consuming(*endpoint));
        endpoint->disconnect_from_host();
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, connect_timeout_ms);
        QVERIFY(!endpoint->isQueueDeclared());
        log_capture::clear();
        endpoint->send("while disconnected", out_key);
        endpoint->send("while disconnected");
        QCOMPARE(log_capture::lines(), (QStringList{"RabbitController::send()", "No connection!", "No connection!"}));

        endpoint->connect_to_rabbit();
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, connect_timeout_ms);
        endpoint->send("after reconnecting", out_key);
        const QList<AmqpPeer::Message> seen = peer.take_at_least(out_queue, 1);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.first().body, QByteArray("after reconnecting"));
    }

    // With the broker down at start each connection names itself in its
    // "cannot connect" lines, says once that it is disconnected and
    // reports the node it tries.
    void broker_down_at_start()
    {
        quint16 closed_port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            closed_port = probe.serverPort();
        }
        log_capture::clear();
        RabbitMessenger messenger;
        QVariantMap settings{{"conn_path", QString("amqp://guest:secret@localhost:%1/").arg(closed_port)},
                             {"vhost", vhost},
                             {"exchange_name", exchange},
                             {"routing_key", "down.#"},
                             {"queue_name", "down_scada"}};
        messenger.connect_to_rabbit_for_data_scada(settings);
        settings["queue_name"] = "down_settings";
        messenger.connect_to_rabbit_for_setting_data_for_send(settings);

        const QString refused =
            QString("RabbitController. \"%1\" cannot connect to \"amqp://guest@localhost:%2 vhost /api\"");
        QTRY_VERIFY_WITH_TIMEOUT(log_capture::count_starting_with(refused.arg("rabb_ctrlr_scada").arg(closed_port)) >= 2
                                     && log_capture::count_starting_with(
                                            refused.arg("rabb_ctrlr_settings").arg(closed_port)) >= 2,
                                 connect_timeout_ms);
        QCOMPARE(log_capture::count("Rabbit for scada data disconnected"), 1);
        QCOMPARE(log_capture::count("Rabbit for setting data disconnected"), 1);
        QCOMPARE(log_capture::count("RabbitController. client amqp disconnected. queue name: \"down_scada\""), 1);
        QVERIFY(!messenger.scada_health().connected);
        // Down, the status names the node being tried.
        QCOMPARE(messenger.settings_health().address, QString("amqp://guest@localhost:%1 vhost /api").arg(closed_port));
        for (const QString &line : log_capture::lines())
            QVERIFY2(!line.contains("secret"), qPrintable(line));
    }

    // What is published: text/plain UTF-8, up to the first zero byte.
    void published_text()
    {
        const QString queue = AmqpPeer::unique_name("text");
        const QString out_queue = queue + ".seen";
        queues << out_queue;
        QVERIFY(peer.capture(out_queue, exchange, queue + ".out.#"));
        auto endpoint = open(queue, queue + ".out.default");
        QVERIFY(consuming(*endpoint));

        log_capture::clear();
        endpoint->send(QByteArray("{\"a\":1}\0tail", 12), queue + ".out.explicit");
        endpoint->send(QString::fromUtf8("Zähler ✓").toUtf8());
        endpoint->send("no key", "");
        QCOMPARE(log_capture::lines(), (QStringList{"RabbitController::send()", "RabbitController::send()",
                                                    "Empty routing key!!!! Not send!"}));

        const QList<AmqpPeer::Message> seen = peer.take_at_least(out_queue, 2);
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[0].routing_key, queue + ".out.explicit");
        QCOMPARE(seen[0].body, QByteArray("{\"a\":1}"));
        QCOMPARE(seen[0].content_type, QString("text/plain"));
        QCOMPARE(seen[0].content_encoding, QString("UTF-8"));
        QCOMPARE(seen[1].routing_key, queue + ".out.default");
        QCOMPARE(QString::fromUtf8(seen[1].body), QString::fromUtf8("Zähler ✓"));
    }

    // A publish the broker refuses (no such exchange) costs the publishing
    // channel only: consuming goes on and later publishes leave.
    void refused_publish_keeps_connection()
    {
        const QString own_exchange = AmqpPeer::unique_name("vanishing");
        const QString queue = AmqpPeer::unique_name("refused");
        queues << queue << queue + ".seen";
        QVERIFY(peer.declare_exchange(own_exchange));
        RabbitController endpoint(broker_url, vhost, queue, own_exchange, queue + ".in", {});
        QSignalSpy disconnected(&endpoint, &RabbitController::disconnected);
        endpoint.connect_to_rabbit();
        QVERIFY(consuming(endpoint));

        QVERIFY(peer.delete_exchange(own_exchange));
        log_capture::clear();
        endpoint.send("into the void", queue + ".out");
        QTRY_COMPARE_WITH_TIMEOUT(log_capture::count_starting_with("RabbitController. publish refused by the broker:"),
                                  1, connect_timeout_ms);

        QVERIFY(peer.declare_exchange(own_exchange));
        QVERIFY(peer.capture(queue + ".seen", own_exchange, queue + ".out"));
        endpoint.send("after the refusal", queue + ".out");
        const QList<AmqpPeer::Message> seen = peer.take_at_least(queue + ".seen", 1);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.first().body, QByteArray("after the refusal"));
        QCOMPARE(disconnected.count(), 0);
        QVERIFY(endpoint.isQueueDeclared());
        peer.delete_exchange(own_exchange);
    }

    // A message handled whose acknowledgement never reached the broker (the
    // connection went silent right after) comes again on the next
    // connection, and is not passed on a second time.
    void handled_before_a_lost_connection_passes_once()
    {
        constexpr int heartbeat_s = 2;
        TcpProxy proxy(5672);
        const QString queue = AmqpPeer::unique_name("redelivered");
        const QString key = queue + ".k";
        const std::unique_ptr<RabbitController> proxied = open_proxied(proxy, queue, heartbeat_s);
        RabbitController &endpoint = *proxied;
        QSignalSpy connected(&endpoint, &RabbitController::connected);
        QSignalSpy received(&endpoint, &RabbitController::data_received);
        const QMetaObject::Connection silencing = connect(&endpoint, &RabbitController::data_received, &proxy,
                                                          [&proxy] { proxy.set_frozen(true); });
        endpoint.connect_to_rabbit();
        QVERIFY(consuming(endpoint));
        QVERIFY(peer.publish(exchange, key, "once"));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, connect_timeout_ms);
        disconnect(silencing);
        // The silent connection stays dead; new ones go through.
        proxy.set_frozen(false);

        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, connect_timeout_ms);
        QVERIFY(consuming(endpoint));
        // Once the broker has dropped the old consumer, "once" is back in the queue ahead of "end".
        QTRY_COMPARE_WITH_TIMEOUT(peer.queue_state(queue).value_or(AmqpPeer::QueueState()).consumers, 1,
                                  connect_timeout_ms);
        QVERIFY(peer.publish(exchange, key, "end"));
        QTRY_COMPARE_WITH_TIMEOUT(received.last().first().toByteArray(), QByteArray("end"), connect_timeout_ms);
        QCOMPARE(payloads(received), (QList<QByteArray>{"once", "end"}));
    }

    // Only what a lost connection left unconfirmed can come again: a payload
    // handled and confirmed before the loss passes again after it, as a
    // request with a fixed body or an input set, cleared and set again.
    void repeated_payload_after_a_lost_connection_passes_data()
    {
        QTest::addColumn<QList<QByteArray>>("before");
        QTest::addColumn<QList<QByteArray>>("after");
        QTest::newRow("fixed request") << QList<QByteArray>{"status?"} << QList<QByteArray>{"status?"};
        QTest::newRow("set, clear, set") << QList<QByteArray>{"set", "clear"} << QList<QByteArray>{"set"};
    }

    void repeated_payload_after_a_lost_connection_passes()
    {
        QFETCH(QList<QByteArray>, before);
        QFETCH(QList<QByteArray>, after);
        TcpProxy proxy(5672);
        const QString queue = AmqpPeer::unique_name("repeated");
        const QString key = queue + ".k";
        const std::unique_ptr<RabbitController> proxied = open_proxied(proxy, queue, 30);
        RabbitController &endpoint = *proxied;
        QSignalSpy connected(&endpoint, &RabbitController::connected);
        QSignalSpy received(&endpoint, &RabbitController::data_received);
        endpoint.connect_to_rabbit();
        QVERIFY(consuming(endpoint));
        for (const QByteArray &body : before)
            QVERIFY(peer.publish(exchange, key, body));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), before.size(), connect_timeout_ms);
        QTRY_COMPARE_WITH_TIMEOUT(endpoint.unconfirmed_deliveries(), std::size_t(0), connect_timeout_ms);

        proxy.cut();
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, connect_timeout_ms);
        QVERIFY(consuming(endpoint));
        for (const QByteArray &body : after)
            QVERIFY(peer.publish(exchange, key, body));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), before.size() + after.size(), connect_timeout_ms);
        QCOMPARE(payloads(received), before + after);
    }

    // Heartbeats keep an idle connection up; a broker that goes silent
    // without closing the connection is noticed by them, and the endpoint
    // reconnects and consumes again once the broker is back.
    void silent_broker_noticed_by_heartbeats()
    {
        constexpr int heartbeat_s = 3;
        TcpProxy proxy(5672);
        const QString queue = AmqpPeer::unique_name("silent");
        const QString key = queue + ".k";
        const std::unique_ptr<RabbitController> proxied = open_proxied(proxy, queue, heartbeat_s);
        RabbitController &endpoint = *proxied;
        QSignalSpy connected(&endpoint, &RabbitController::connected);
        QSignalSpy disconnected(&endpoint, &RabbitController::disconnected);
        QSignalSpy received(&endpoint, &RabbitController::data_received);
        endpoint.connect_to_rabbit();
        QVERIFY(consuming(endpoint));

        // The broker drops a peer that misses two heartbeats.
        QTest::qWait(4 * heartbeat_s * 1000);
        QCOMPARE(disconnected.count(), 0);

        QElapsedTimer silent;
        silent.start();
        proxy.set_frozen(true);
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 4 * heartbeat_s * 1000);
        qDebug() << "silence noticed after ms:" << silent.elapsed();
        QVERIFY(!endpoint.isQueueDeclared());

        proxy.set_frozen(false);
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, connect_timeout_ms);
        QVERIFY(peer.publish(exchange, key, "after the silence"));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, connect_timeout_ms);
        QCOMPARE(received.first().first().toByteArray(), QByteArray("after the silence"));
    }
};

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], "--die-while-handling") == 0)
        return die_while_handling();
    QCoreApplication app(argc, argv);
    TestRabbitController test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_rabbit_controller.moc"
