#include "amqp_peer.h"
#include "bus/rabbit_messenger.h"
#include "log_capture.h"
#include "private_broker.h"

#include <QSignalSpy>
#include <QtTest>

#include <map>

namespace {

constexpr int timeout_ms = 120000;
const QString exchange = QStringLiteral("meters");
constexpr int meters = 5;
constexpr int readings = 400;
constexpr int interval_ms = 10;

QString url(quint16 port)
{
    return QString("amqp://guest:guest@localhost:%1/").arg(port);
}

} // namespace

// The messenger on a three-node cluster of private broker nodes, with a
// quorum queue: the node it is connected to stops while readings flow.
class TestRabbitCluster : public QObject {
    Q_OBJECT

    QByteArray cookie = QUuid::createUuid().toRfc4122().toHex();
    PrivateBroker first{1, cookie};
    PrivateBroker second{2, cookie};
    PrivateBroker third{3, cookie};

private Q_SLOTS:
    void initTestCase()
    {
        log_capture::install();
        QVERIFY(first.start());
        QVERIFY(second.start());
        QVERIFY(third.start());
        QVERIFY(second.join(first));
        QVERIFY(third.join(first));
        QVERIFY(AmqpPeer(second.amqp_port(), "/").declare_exchange(exchange, true));
    }

    // Readings published while the node goes arrive once each and, per
    // meter, in order; the messenger is on another node afterwards.
    void node_lost_while_readings_flow()
    {
        RabbitMessenger messenger;
        messenger.connect_to_rabbit_for_data_scada(
            {{"conn_path", url(first.amqp_port()) + "," + url(second.amqp_port()) + "," + url(third.amqp_port())},
             {"vhost", "/"},
             {"exchange_name", exchange},
             {"routing_key", "*.0.ul_roll.#"},
             {"queue_name", "cluster_readings"},
             {"queue_type", "quorum"}});
        QTRY_VERIFY_WITH_TIMEOUT(messenger.scada_health().connected, timeout_ms);
        QCOMPARE(messenger.scada_health().address, QString("amqp://guest@localhost:%1 vhost /").arg(first.amqp_port()));
        QSignalSpy received(&messenger, &RabbitMessenger::send_mess_to_SCADA);
        QTRY_COMPARE_WITH_TIMEOUT(AmqpPeer(second.amqp_port(), "/")
                                      .queue_state("cluster_readings")
                                      .value_or(AmqpPeer::QueueState())
                                      .consumers,
                                  1, timeout_ms);

        QList<QPair<QString, QByteArray>> published;
        for (int i = 0; i < readings; ++i) {
            published.append({"x.0.ul_roll.data", "{\"modem_id\":" + QByteArray::number(i % meters)
                                                      + ",\"unique_id\":" + QByteArray::number(i) + "}"});
        }
        QProcess publisher;
        AmqpPeer(third.amqp_port(), "/").start_publishing(publisher, exchange, published, interval_ms);
        QTRY_VERIFY_WITH_TIMEOUT(received.count() >= readings / 4, timeout_ms);
        QVERIFY(first.stop());

        QVERIFY(publisher.waitForFinished(timeout_ms));
        QCOMPARE(publisher.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(received.count() >= readings, timeout_ms);
        // Anything delivered twice would come right behind.
        QVERIFY(AmqpPeer(second.amqp_port(), "/").publish(exchange, "x.0.ul_roll.end", "{\"modem_id\":99}"));
        QTRY_COMPARE_WITH_TIMEOUT(received.last().first().value<model::message>().modem_id, 99u, timeout_ms);

        std::map<uint32_t, QList<qint64>> per_meter;
        QSet<qint64> seen;
        for (int i = 0; i + 1 < received.count(); ++i) {
            const auto message = received.at(i).first().value<model::message>();
            per_meter[message.modem_id].append(message.unique_id);
            seen.insert(message.unique_id);
        }
        QCOMPARE(received.count(), readings + 1);
        QCOMPARE(seen.size(), readings);
        for (const auto &[meter, ids] : per_meter)
            QVERIFY2(std::is_sorted(ids.cbegin(), ids.cend()), qPrintable(QString("meter %1 out of order").arg(meter)));
        QVERIFY(messenger.scada_health().connected);
        QCOMPARE(messenger.scada_health().reconnects, 1);
        QVERIFY(messenger.scada_health().address != QString("amqp://guest@localhost:%1 vhost /").arg(first.amqp_port()));
    }
};

QTEST_GUILESS_MAIN(TestRabbitCluster)
#include "tst_rabbit_cluster.moc"
