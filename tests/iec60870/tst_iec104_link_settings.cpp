// The [iec104] group of the settings file: values read with their ranges,
// and the link parameters they set seen on the wire by a raw peer.
#include "app/iec104_settings.h"
#include "peer_waits.h"
#include "test_station.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

using namespace iec60870;

namespace {

// Messages captured by collect during one test; init clears them.
QStringList warnings;
QStringList infos;

// Only warnings and infos are kept; other message types are dropped.
void collect(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        warnings << message;
    else if (type == QtInfoMsg)
        infos << message;
}

QString settingsFile(const QTemporaryDir &dir, const QByteArray &group)
{
    const QString path = dir.filePath("iec_settings.ini");
    QFile file(path);
    // If opening fails nothing is written, but the path is still returned.
    if (file.open(QIODevice::WriteOnly))
        file.write("[iec104]\n" + group);
    return path;
}

// The station restarted with the link settings read from a file.
bool restartWithSettings(TestStation &station, const QByteArray &group)
{
    // The directory and the file in it are removed when this function returns, after the settings
    // have been read.
    QTemporaryDir dir;
    station.server.stop();
    apply_iec104_settings(read_iec104_settings(settingsFile(dir, group)), station.server);
    // Port 0 overrides any port from the file, so the restarted server listens on a free one.
    station.server.setPort(0);
    return station.server.start();
}

// A set-point the station confirms and terminates: two I frames back.
const char *SetPoint = "32 01 06 00 01 00 0a 00 00 00 00 48 41 00";

} // namespace

class TestLinkSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        warnings.clear();
        infos.clear();
        // Installed for each test so that the warnings and infos from reading the settings are
        // collected; cleanup puts back the default handler.
        qInstallMessageHandler(collect);
    }
    void cleanup() { qInstallMessageHandler(nullptr); }

    void values_data();
    void values();
    void kAndWOnTheWire_data();
    void kAndWOnTheWire();
    void idleConnectionsClosedAfterT1();
};

void TestLinkSettings::values_data()
{
    QTest::addColumn<QByteArray>("group");
    // port max k w t0 t1 t2 t3 event_queue_size event_buffer_size
    QTest::addColumn<QList<int>>("expected");
    QTest::addColumn<int>("warningCount");
    // The start-up lines saying what was derived, in order.
    QTest::addColumn<QStringList>("derived");

    // Defaults in column order. For example, w 8 is two thirds of k 12, and t2 10 is below t1 15.
    const QList<int> defaults{2404, 20, 12, 8, 10, 15, 10, 20, 10000, 10000};
    // The defaults with some values replaced: index, value, index, value...
    const auto with = [&](std::initializer_list<int> changes) {
        QList<int> v = defaults;
        for (auto it = changes.begin(); it != changes.end(); it += 2)
            v[*it] = *(it + 1);
        return v;
    };
    // Indexes into the expected list, in the same order as the columns.
    enum { K = 2, W = 3, T1 = 5, T2 = 6 };
    QTest::newRow("no keys: the link as it was") << QByteArray() << defaults << 0 << QStringList();
    QTest::newRow("every key in range")
        << QByteArray("port=2405\nmax_connections=5\nk=20\nw=10\nt0=30\nt1=20\nt2=5\nt3=60\n"
                      "event_queue_size=1000000\nevent_buffer_size=0\n")
        << QList<int>{2405, 5, 20, 10, 30, 20, 5, 60, 1000000, 0} << 0 << QStringList();
    QTest::newRow("port 0 (plain TCP off), widest k")
        << QByteArray("port=0\nk=32767\nw=32767\n") << QList<int>{0, 20, 32767, 32767, 10, 15, 10, 20, 10000, 10000}
        << 0 << QStringList();
    // A rejected half counts as set: its default stands and the other half
    // is derived from that.
    QTest::newRow("unreadable values keep their defaults")
        << QByteArray("port=twenty\nk=\nt3=1.5\nmax_connections=-1\nevent_queue_size=many\n"
                      "event_buffer_size=some\n") << defaults << 6
        << QStringList{"w = 8 derived from k = 12"};
    // Each of the seven keys is out of range and warns. t0, t3 and event_queue_size show that zero
    // is refused for them, while event_buffer_size of 0 is accepted in the every-key row.
    QTest::newRow("out of range")
        << QByteArray("port=70000\nk=32768\nt1=256\nt0=0\nt3=0\nevent_queue_size=0\n"
                      "event_buffer_size=1000001\n") << defaults << 7
        << QStringList{"w = 8 derived from k = 12", "t2 = 10 derived from t1 = 15"};
    // With t1 = 1 no t2 of at least 1 fits below it, so t1 is refused with a warning and t2 is
    // derived from the default 15.
    QTest::newRow("t1 of 1 leaves no room for t2") << QByteArray("t1=1\n") << defaults << 1
                                                   << QStringList{"t2 = 10 derived from t1 = 15"};
    // t2 = 255 would need t1 = 256, one past the longest t1 accepted, so t2 is refused and t1 is
    // derived from t2's default 10.
    QTest::newRow("t2 of 255 leaves no room for t1") << QByteArray("t2=255\n") << defaults << 1
                                                     << QStringList{"t1 = 15 derived from t2 = 10"};

    // k = 4 and w = 5 are each in range, but w is above k, so both fall back with one warning and
    // nothing is derived.
    QTest::newRow("w above k: both defaults") << QByteArray("k=4\nw=5\n") << defaults << 1 << QStringList();
    QTest::newRow("t2 not below t1: both defaults")
        << QByteArray("t1=10\nt2=10\n") << defaults << 1 << QStringList();
    // The rejected k stands at 12, and w = 20 above it fails the pair too: one warning for each.
    QTest::newRow("unreadable k, w above its default: both defaults")
        << QByteArray("k=many\nw=20\n") << defaults << 2 << QStringList();

    // For a lone k, w is two thirds of it rounded down and at least 1: 3 gives 2, 20 gives 13 and
    // 1 gives 1.
    QTest::newRow("k alone: w two thirds of it") << QByteArray("k=3\n") << with({K, 3, W, 2}) << 0
                                                 << QStringList{"w = 2 derived from k = 3"};
    QTest::newRow("k alone, rounded down") << QByteArray("k=20\n") << with({K, 20, W, 13}) << 0
                                           << QStringList{"w = 13 derived from k = 20"};
    QTest::newRow("k of 1 alone: w at least 1") << QByteArray("k=1\n") << with({K, 1, W, 1}) << 0
                                                << QStringList{"w = 1 derived from k = 1"};
    // For a lone w, k stays 12 while w is at most 8. w = 9 needs k = 14, since 14 * 2 / 3 rounds
    // down to 9 and 13 * 2 / 3 to only 8.
    QTest::newRow("w alone within the default k") << QByteArray("w=4\n") << with({W, 4}) << 0
                                                  << QStringList{"k = 12 derived from w = 4"};
    QTest::newRow("w alone beyond two thirds of k") << QByteArray("w=9\n") << with({K, 14, W, 9}) << 0
                                                    << QStringList{"k = 14 derived from w = 9"};
    // At the top, k cannot go above 32767, so k equals w.
    QTest::newRow("widest w alone") << QByteArray("w=32767\n") << with({K, 32767, W, 32767}) << 0
                                    << QStringList{"k = 32767 derived from w = 32767"};
    // For a lone t1, t2 keeps 10 if that is below t1 and otherwise becomes t1 - 1: t1 3 gives 2, 2
    // gives 1, and 40 keeps 10.
    QTest::newRow("t1 alone below t2's default") << QByteArray("t1=3\n") << with({T1, 3, T2, 2}) << 0
                                                 << QStringList{"t2 = 2 derived from t1 = 3"};
    QTest::newRow("shortest t1 alone") << QByteArray("t1=2\n") << with({T1, 2, T2, 1}) << 0
                                       << QStringList{"t2 = 1 derived from t1 = 2"};
    QTest::newRow("t1 alone above its default") << QByteArray("t1=40\n") << with({T1, 40}) << 0
                                                << QStringList{"t2 = 10 derived from t1 = 40"};
    // For a lone t2, t1 keeps 15 if that is above t2 and otherwise becomes t2 + 1: 20 gives 21 and
    // 254 gives 255.
    QTest::newRow("t2 alone below t1's default") << QByteArray("t2=5\n") << with({T2, 5}) << 0
                                                 << QStringList{"t1 = 15 derived from t2 = 5"};
    QTest::newRow("t2 alone above t1's default") << QByteArray("t2=20\n") << with({T1, 21, T2, 20}) << 0
                                                 << QStringList{"t1 = 21 derived from t2 = 20"};
    QTest::newRow("longest t2 alone") << QByteArray("t2=254\n") << with({T1, 255, T2, 254}) << 0
                                      << QStringList{"t1 = 255 derived from t2 = 254"};
    // Each pair is derived on its own: k 6 gives w 4, and t2 3 keeps t1 15.
    QTest::newRow("one of each pair") << QByteArray("k=6\nt2=3\n") << with({K, 6, W, 4, T2, 3}) << 0
                                      << QStringList{"w = 4 derived from k = 6", "t1 = 15 derived from t2 = 3"};
}

void TestLinkSettings::values()
{
    QFETCH(QByteArray, group);
    QFETCH(QList<int>, expected);
    QFETCH(int, warningCount);
    QFETCH(QStringList, derived);
    QTemporaryDir dir;
    // Only the reading is checked here; nothing is applied to a server.
    const Iec104Settings s = read_iec104_settings(settingsFile(dir, group));
    // Same column order as expected, so one compare covers every value.
    const QList<int> got{s.port, s.max_connections, s.apci.k, s.apci.w,
                         s.apci.t0, s.apci.t1, s.apci.t2, s.apci.t3, s.event_queue_size,
                         s.event_buffer_size};
    QCOMPARE(got, expected);
    QCOMPARE(warnings.size(), warningCount);
    QCOMPARE(infos.size(), derived.size());
    // Info lines are matched in order and by substring; their count was already compared with the
    // derived list.
    for (int i = 0; i < derived.size(); ++i)
        QVERIFY2(infos[i].contains(derived[i]), qPrintable(infos[i]));
    // No key in these groups turns TLS on.
    QVERIFY(!s.tls_enabled());
}

void TestLinkSettings::kAndWOnTheWire_data()
{
    QTest::addColumn<QByteArray>("group");
    QTest::newRow("k=3 w=2") << QByteArray("k=3\nw=2\n");
    QTest::newRow("k=3 alone, w derived") << QByteArray("k=3\n");
}

// k=3, w=2 from the file: the station stops after three unacknowledged I
// frames, and acknowledges two received ones with an S frame while its
// window is full.
void TestLinkSettings::kAndWOnTheWire()
{
    QFETCH(QByteArray, group);
    TestStation station;
    // Both rows end with k 3 and w 2 on the restarted station.
    QVERIFY(restartWithSettings(station, group));
    auto peer = startedPeer(station.port());
    QVERIFY(peer);
    peer->send(iFrame(0, SetPoint));
    peer->send(iFrame(1, SetPoint));
    QTRY_COMPARE_WITH_TIMEOUT(peer->iFrameCount(), 3, 15000);
    // The extra wait shows the count stays at 3, rather than the fourth frame simply not having
    // arrived yet.
    QTest::qWait(300);
    QCOMPARE(peer->iFrameCount(), 3); // the fourth waits for the window
    const int sFrames = int(peer->frames.count(RawPeer::hex("68 04 01 00 04 00")));
    QCOMPARE(sFrames, 0);
    peer->send(iFrame(2, SetPoint));
    peer->send(iFrame(3, SetPoint));
    // N(R) = 4 in an S frame: the two frames received while the window was full.
    QTRY_VERIFY_WITH_TIMEOUT(peer->hasFrame("68 04 01 00 08 00"), 15000);
    peer->autoAcknowledgeEvery = 3;
    peer->acknowledge();
    QTRY_COMPARE_WITH_TIMEOUT(peer->iFrameCount(), 8, 15000);
}

// Twenty connections that never send STARTDT fill every place; after t1
// they are closed and a real master gets in.
void TestLinkSettings::idleConnectionsClosedAfterT1()
{
    TestStation station;
    // t1 of 2 with t2 of 1 below it, as the settings require.
    QVERIFY(restartWithSettings(station, "t1=2\nt2=1\n"));
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (int i = 0; i < 20; ++i)
        idle.push_back(std::make_unique<RawPeer>(station.port()));
    // Twenty is the default max_connections, so every place is taken.
    QTRY_COMPARE_WITH_TIMEOUT(station.server.openConnections(), 20, 15000);
    // A twenty-first connection is closed by the server.
    RawPeer turnedAway(station.port());
    QTRY_VERIFY_WITH_TIMEOUT(turnedAway.wasClosed(), 15000);

    for (const auto &peer : idle)
        QTRY_VERIFY_WITH_TIMEOUT(peer->wasClosed(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(station.server.openConnections(), 0, 15000);
    // With the places free again, a new peer can start data transfer.
    auto master = startedPeer(station.port());
    QVERIFY(master);
    // A started master is not closed by that timer.
    QTest::qWait(2500);
    // After waiting longer than t1, the started master is still open.
    QVERIFY(master->isOpen());
}

QTEST_GUILESS_MAIN(TestLinkSettings)
#include "tst_iec104_link_settings.moc"
