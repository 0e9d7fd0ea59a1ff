// Refused connection requests: the first of a host at once, the rest of an
// interval summed up in one line, whatever the host keeps sending.
#include "iec60870/refusal_log.h"
#include "test_station.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <vector>

using namespace iec60870;

namespace {

QStringList logged;
QList<qint64> loggedAt;
QElapsedTimer sinceStart;

void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (message.contains("refused")) {
        logged << message;
        loggedAt << sinceStart.elapsed();
    }
}

} // namespace

class TestRefusalLog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        logged.clear();
        loggedAt.clear();
        sinceStart.start();
        qInstallMessageHandler(collect);
    }
    void cleanup() { qInstallMessageHandler(nullptr); }

    void repeatsSummarisedPerHost()
    {
        RefusalLog log(400);
        for (int i = 0; i < 50; ++i)
            log.refused("10.9.9.9");
        log.refused("10.9.9.8");
        QCOMPARE(logged, (QStringList{"IEC104 connection request from \"10.9.9.9\" refused",
                                      "IEC104 connection request from \"10.9.9.8\" refused"}));
        QTRY_COMPARE_WITH_TIMEOUT(logged.size(), 3, 5000);
        QVERIFY(logged.last().startsWith("IEC104 connection requests from \"10.9.9.9\" refused 49 more times in"));
        // Further repeats wait for the next interval: never two lines of a host in one.
        log.refused("10.9.9.9");
        log.refused("10.9.9.9");
        QTRY_COMPARE_WITH_TIMEOUT(logged.size(), 4, 5000);
        QVERIFY(logged.last().contains("refused 2 more times"));
        QVERIFY(loggedAt.at(3) - loggedAt.at(2) >= 400);
        // A host quiet for an interval is news again.
        QTest::qWait(900);
        log.refused("10.9.9.9");
        QCOMPARE(logged.last(), QString("IEC104 connection request from \"10.9.9.9\" refused"));
    }

    void manyHostsHeldWithinBound()
    {
        RefusalLog log(400);
        for (int i = 0; i < RefusalLog::MaxHosts + 100; ++i)
            log.refused(QStringLiteral("host-%1").arg(i));
        QCOMPARE(logged.size(), RefusalLog::MaxHosts);
        QTRY_COMPARE_WITH_TIMEOUT(logged.size(), RefusalLog::MaxHosts + 1, 5000);
        QCOMPARE(logged.last(), QString("IEC104 connection requests from further hosts refused 100 times"));
    }

    // Through the server: a refused host that connects again and again
    // writes one line, and never takes a place of an allowed master.
    void serverLogsRefusedHostOnce()
    {
        TestStation station;
        station.server.setMaxOpenConnections(1);
        station.server.connectionRequestHandler = [](const QHostAddress &) { return false; };
        for (int i = 0; i < 30; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, station.port());
            QVERIFY(socket.waitForConnected(5000));
            QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 5000);
        }
        QCOMPARE(logged, QStringList{"IEC104 connection request from \"127.0.0.1\" refused"});
        QVERIFY(station.events.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestRefusalLog)
#include "tst_refusal_log.moc"
