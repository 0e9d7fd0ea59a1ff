/*
 * Tests that start a broker of their own through PrivateBroker, so that it can be stopped,
 * restarted and made to serve TLS. A RabbitController endpoint and the daemon's RabbitMessenger
 * connect to it through URLs that carry guest credentials. An AmqpPeer publishes to it and reads
 * its queues, while signal spies and log_capture lines show connects, disconnects, reconnects and
 * refusals. All cases share the one broker started in initTestCase and the exchange declared
 * there.
 */
#include "amqp_peer.h"
#include "bus/rabbit_controller.h"
#include "bus/rabbit_messenger.h"
#include "log_capture.h"
#include "private_broker.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Upper bound in ms for each retried wait in these cases.
constexpr int timeout_ms = 60000;
const QString exchange = QStringLiteral("meters");

// The first argument of each data_received emission, as bytes, in the order of emission.
QList<QByteArray> payloads(const QSignalSpy &spy)
{
    QList<QByteArray> list;
    for (const QList<QVariant> &arguments : spy)
        list << arguments.first().toByteArray();
    return list;
}

} // namespace

// Cases that need a broker of their own: one that is stopped and started
// again, and one that speaks TLS.
class TestRabbitPrivateBroker : public QObject {
    Q_OBJECT

    PrivateBroker broker;
    // Created only after the broker starts, because it needs the broker's AMQP port.
    std::unique_ptr<AmqpPeer> peer;

    QString url(const QString &scheme, const QString &host, quint16 port) const
    {
        return QString("%1://guest:guest@%2:%3/").arg(scheme, host).arg(port);
    }

private Q_SLOTS:
    void initTestCase()
    {
        log_capture::install();
        QVERIFY(broker.start());
        peer = std::make_unique<AmqpPeer>(broker.amqp_port(), "/");
        QVERIFY(peer->declare_exchange(exchange, true));
    }

    // The endpoint outlives a broker restart: it reconnects, declares and
    // binds again, and what was published meanwhile arrives, each message
    // once. What was sent while disconnected never leaves.
    void broker_restart()
    {
        const QString queue = "restart";
        // The arguments are the URL, the vhost, queue "restart", the exchange and the binding
        // "meter.#".
        RabbitController endpoint(url("amqp", "localhost", broker.amqp_port()), "/", queue, exchange, "meter.#", {});
        QSignalSpy connected(&endpoint, &RabbitController::connected);
        QSignalSpy disconnected(&endpoint, &RabbitController::disconnected);
        QSignalSpy received(&endpoint, &RabbitController::data_received);
        endpoint.connect_to_rabbit();
        // The daemon's messenger on the same broker tells of the restart.
        RabbitMessenger messenger;
        // Both of the messenger's connections use these settings; only queue_name differs between
        // them.
        QVariantMap settings{{"conn_path", url("amqp", "localhost", broker.amqp_port())},
                             {"vhost", "/"},
                             {"exchange_name", exchange},
                             {"routing_key", "daemon.#"},
                             {"queue_name", "scada"}};
        messenger.connect_to_rabbit_for_data_scada(settings);
        settings["queue_name"] = "settings";
        messenger.connect_to_rabbit_for_setting_data_for_send(settings);
        // The queue is declared before m1 is published, so m1 has a queue to land in.
        QTRY_VERIFY_WITH_TIMEOUT(endpoint.isQueueDeclared(), timeout_ms);
        QTRY_COMPARE_WITH_TIMEOUT(log_capture::count("Rabbit for scada data connected"), 1, timeout_ms);
        QTRY_COMPARE_WITH_TIMEOUT(log_capture::count("Rabbit for setting data connected"), 1, timeout_ms);
        QVERIFY(peer->publish(exchange, "meter.1", "m1"));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, timeout_ms);

        // Cleared so that the counts below cover only the restart.
        log_capture::clear();
        QVERIFY(broker.stop());
        // Exactly one disconnected signal for the one loss.
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, timeout_ms);
        QCOMPARE(log_capture::count("RabbitController. client amqp disconnected. queue name: \"restart\""), 1);
        QTRY_COMPARE_WITH_TIMEOUT(log_capture::count("Rabbit for scada data disconnected"), 1, timeout_ms);
        QTRY_COMPARE_WITH_TIMEOUT(log_capture::count("Rabbit for setting data disconnected"), 1, timeout_ms);
        // "meter.own" matches "meter.#", so if this ever left it would show up in received; the
        // final payload list proves that it did not.
        endpoint.send("sent while down", "meter.own");

        QVERIFY(broker.start());
        // m2 to m4 are published as soon as the broker is back, possibly before the endpoint
        // reconnects.
        QVERIFY(peer->publish(exchange, {{"meter.2", "m2"}, {"meter.3", "m3"}, {"meter.4", "m4"}}, true));
        // Two connects: the first one and the reconnect.
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, timeout_ms);
        QTRY_COMPARE_WITH_TIMEOUT(log_capture::count("Rabbit for scada data connected"), 1, timeout_ms);
        QTRY_COMPARE_WITH_TIMEOUT(log_capture::count("Rabbit for setting data connected"), 1, timeout_ms);
        // m1 plus m2, m3 and m4.
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 4, timeout_ms);
        // m5, published after the reconnect, shows that consuming resumed.
        QVERIFY(peer->publish(exchange, "meter.5", "m5"));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 5, timeout_ms);
        // Each message exactly once, in publish order.
        QCOMPARE(payloads(received), (QList<QByteArray>{"m1", "m2", "m3", "m4", "m5"}));
        // Logged once since the clear, so the reconnect declared and bound the queue again.
        QCOMPARE(log_capture::count("RabbitController::amqp_declared(). queue \"restart\" declared, bound() emited"),
                 1);
        QVERIFY(endpoint.isQueueDeclared());
        const RabbitController::Health health = endpoint.health();
        QVERIFY(health.connected);
        // One restart gives one reconnect.
        QCOMPARE(health.reconnects, 1);
        // The address in the health report leaves out the password.
        QCOMPARE(health.address, QString("amqp://guest@localhost:%1 vhost /").arg(broker.amqp_port()));
    }

    // What the endpoint publishes is persistent: on a durable queue it
    // outlives a broker restart before anyone consumed it.
    void published_messages_survive_a_restart()
    {
        // The endpoint consumes on "persist.in" but publishes under "persist.out" below.
        RabbitController endpoint(url("amqp", "localhost", broker.amqp_port()), "/", "persist.in", exchange,
                                  "persist.in", {});
        endpoint.connect_to_rabbit();
        QTRY_VERIFY_WITH_TIMEOUT(endpoint.isQueueDeclared(), timeout_ms);
        // Only this captured queue holds the endpoint's message across the restart.
        QVERIFY(peer->capture("persist.seen", exchange, "persist.out", true));
        endpoint.send("kept", "persist.out");
        // One message is ready before the stop: stored and not yet consumed.
        QTRY_COMPARE_WITH_TIMEOUT(peer->queue_state("persist.seen").value_or(AmqpPeer::QueueState()).ready, 1,
                                  timeout_ms);

        QVERIFY(broker.stop());
        // The broker is restarted with no consumer attached.
        QVERIFY(broker.start());
        // Still there after the restart, which shows the endpoint published it persistent.
        const QList<AmqpPeer::Message> seen = peer->take_at_least("persist.seen", 1);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.first().body, QByteArray("kept"));
    }

    // Each row gives the host, whether the broker's certificate file is given, the tls_verify text
    // (empty means the key is left out) and whether the connection should succeed.
    void tls_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("trust_certificate");
        QTest::addColumn<QString>("tls_verify");
        QTest::addColumn<bool>("accepted");
        // A self-signed certificate that is not in the system store is refused.
        QTest::newRow("self-signed, system CA store") << "localhost" << false << "" << false;
        QTest::newRow("trusted, host name matches") << "localhost" << true << "true" << true;
        QTest::newRow("trusted, other host name") << "127.0.0.1" << true << "" << false;
        // With verification off, both an untrusted certificate and an IP host are accepted.
        QTest::newRow("self-signed, not verified") << "localhost" << false << "false" << true;
        QTest::newRow("by IP, not verified") << "127.0.0.1" << false << "false" << true;
        // Only the text "false" turns verification off; "no" leaves it on.
        QTest::newRow("unknown text keeps verifying") << "127.0.0.1" << false << "no" << false;
    }

    // amqps:// checks the broker's certificate and host name unless the
    // settings say tls_verify=false, which is logged at every connection.
    void tls()
    {
        QFETCH(QString, host);
        QFETCH(bool, trust_certificate);
        QFETCH(QString, tls_verify);
        QFETCH(bool, accepted);

        log_capture::clear();
        RabbitMessenger messenger;
        QVariantMap settings{{"conn_path", url("amqps", host, broker.tls_port())},
                             {"vhost", "/"},
                             {"exchange_name", exchange},
                             {"routing_key", "tls.k"},
                             {"queue_name", "tls"}};
        if (trust_certificate)
            settings["ca_cert_file"] = broker.certificate_file();
        // An empty value means the setting is not present at all.
        if (!tls_verify.isEmpty())
            settings["tls_verify"] = tls_verify;
        messenger.connect_to_rabbit_for_data_scada(settings);

        // The quoted address as it appears in log lines, without the password.
        const QString address = QString("\"amqps://guest@%1:%2 vhost /\"").arg(host).arg(broker.tls_port());
        const QString refused = "RabbitController. \"rabb_ctrlr_scada\" cannot connect to " + address;
        const QString unverified = "RabbitController. \"rabb_ctrlr_scada\" certificate of " + address
            + " accepted without verification (tls_verify=false)";
        if (accepted) {
            QTRY_COMPARE_WITH_TIMEOUT(log_capture::count("Rabbit for scada data connected"), 1, timeout_ms);
            QVERIFY(messenger.scada_health().connected);
        } else {
            // At least two refusal lines show that the messenger kept retrying after the first
            // failure.
            QTRY_VERIFY_WITH_TIMEOUT(log_capture::count_starting_with(refused) >= 2, timeout_ms);
            QCOMPARE(log_capture::count("Rabbit for scada data connected"), 0);
        }
        // The unverified line appears once, for the single connection, and only when tls_verify is
        // "false".
        QCOMPARE(log_capture::count(unverified), tls_verify == "false" ? 1 : 0);
        // No log line may contain the credentials from the URL.
        for (const QString &line : log_capture::lines())
            QVERIFY2(!line.contains("guest:guest"), qPrintable(line));
    }
};

QTEST_GUILESS_MAIN(TestRabbitPrivateBroker)
#include "tst_rabbit_private_broker.moc"
