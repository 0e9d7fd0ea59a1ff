// The server on loopback against a master that writes its octets by hand.
#include "iec60870/master.h"
#include "iec60870/server_connection.h"
#include "peer_waits.h"
#include "test_station.h"

#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <memory>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace iec60870;

namespace {

const char *StopDtCon = "68 04 23 00 00 00";
const char *TestFrAct = "68 04 43 00 00 00";
const char *TestFrCon = "68 04 83 00 00 00";

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

// One value at IOA 100 under ca, the CA also its value.
Asdu valueAt(uint16_t ca, Cot cot)
{
    Asdu asdu(TypeId::M_ME_NC_1, cot, ca);
    asdu.addObject(InformationObject::measuredShort(100, float(ca), 0));
    return asdu;
}

ApciParameters fastTimers(int t1, int t3)
{
    ApciParameters p;
    p.t1 = t1;
    p.t2 = qMin(p.t2, t1);
    p.t3 = t3;
    return p;
}

} // namespace

class TestServer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startAndTestFrame();
    void answers_data();
    void answers();
    void noDataBeforeStartAndAfterStop();
    void kWindow();
    void t1ClosesUnacknowledged();
    void t3SendsTestFrame();
    void spontaneousPastBoundClosesMaster();
    void fullImageAndResendToSlowMasterLoseNothing();
    void madeRepliesKeepTheirPlace();
    void madeRepliesEndWithTheirConnection();
    void taggedRepliesWithdrawnTogether();
    void feedMadeOnlyWhenWindowHasRoom();
    void memoryGivenBackAfterFlood();
    void replyQueueCapClosesFloodingMaster();
    void floodingPeerThatDoesNotReadIsClosed_data();
    void floodingPeerThatDoesNotReadIsClosed();
    void connectionLimit();
    void connectionRequestHandlerRefuses();
    void malformedInput_data();
    void malformedInput();
    void clockReplyAfterCloseIsDropped();
    void sequenceNumbersWrap();
};

// The peer is started before the station is inspected, so the connection already exists and has
// been activated. The event list therefore has to hold exactly Opened followed by Activated, with
// nothing in between.
void TestServer::startAndTestFrame()
{
    TestStation station;
    auto peer = startedPeer(station.port());
    QVERIFY(peer);
    QTRY_COMPARE_WITH_TIMEOUT(station.connections.size(), 1, 15000);
    QVERIFY(station.connections.front()->isActive());
    QVERIFY(station.connections.front()->peerAddress().startsWith("127.0.0.1:"));
    QCOMPARE(station.server.openConnections(), 1);
    peer->sendHex(TestFrAct);
    QTRY_VERIFY_WITH_TIMEOUT(peer->hasFrame(TestFrCon), 15000);
    QCOMPARE(station.events, (QList<ConnectionEvent>{ConnectionEvent::Opened, ConnectionEvent::Activated}));
}

void TestServer::answers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QString>("call");

    // The reply cause octets are 07 for the confirmation, 14 for the interrogated data and 0a for
    // the termination. The middle ASDU carries IOA 64 hex (100) with float bytes 00 00 80 3f.
    QTest::newRow("GI confirmed, answered, terminated")
        << iFrame(0, "64 01 06 00 01 00 00 00 00 14") << true
        << QStringList{"64 01 07 00 01 00 00 00 00 14",
                       "0d 01 14 00 01 00 64 00 00 00 00 80 3f 00",
                       "64 01 0a 00 01 00 00 00 00 14"}
        << "interrogation qoi=20";
    QTest::newRow("GI refused by handler: negative 44")
        << iFrame(0, "64 01 06 00 01 00 00 00 00 14") << false
        << QStringList{"64 01 6c 00 01 00 00 00 00 14"} << "interrogation qoi=20";
    QTest::newRow("GI deactivation reaches the handler")
        << iFrame(0, "64 01 08 00 01 00 00 00 00 15") << false
        << QStringList{"64 01 6c 00 01 00 00 00 00 15"} << "interrogation qoi=21";
    // Cause 03 on an interrogation is answered with 6d, which is 0x40 | 45: the negative bit plus
    // cause 45. The handler is never called.
    QTest::newRow("GI with another cause: negative 45")
        << iFrame(0, "64 01 03 00 01 00 00 00 00 14") << true
        << QStringList{"64 01 6d 00 01 00 00 00 00 14"} << "";
    QTest::newRow("float set-point taken")
        << iFrame(0, "32 01 06 00 01 00 0a 00 00 00 00 48 41 00") << true
        << QStringList{"32 01 07 00 01 00 0a 00 00 00 00 48 41 00",
                       "32 01 0a 00 01 00 0a 00 00 00 00 48 41 00"}
        << "asdu C_SE_NC_1";
    // Here accept is true, yet the scaled set-point is still refused with 6c, which is 0x40 | 44.
    // A true flag alone does not produce a positive answer for this type.
    QTest::newRow("scaled set-point not taken: negative 44")
        << iFrame(0, "31 01 06 00 01 00 0a 00 00 fe ff 00") << true
        << QStringList{"31 01 6c 00 01 00 0a 00 00 fe ff 00"} << "asdu C_SE_NB_1";
    QTest::newRow("monitor type from a master: negative 44")
        << iFrame(0, "0d 01 03 00 01 00 01 00 00 00 00 00 00 00") << true
        << QStringList{"0d 01 6c 00 01 00 01 00 00 00 00 00 00 00"} << "asdu M_ME_NC_1";
    // Type 7f is refused before any handler is reached, so no call is recorded even with accept
    // set.
    QTest::newRow("unknown type: negative 44, no handler")
        << iFrame(0, "7f 01 06 00 01 00 0a 00 00 01") << true
        << QStringList{"7f 01 6c 00 01 00 0a 00 00 01"} << "";
    // A variable structure qualifier of 00 means no objects. The command is refused with 6c, and
    // the reply consists of the bare six-octet header.
    QTest::newRow("command without objects: negative 44, no handler")
        << iFrame(0, "2d 00 06 00 01 00") << true << QStringList{"2d 00 6c 00 01 00"} << "";
    // The answer is an M_ME_NC_1 with cause 05 at IOA 0a and float bytes 00 00 00 40. It is not a
    // mirror of the read command.
    QTest::newRow("read answered")
        << iFrame(0, "66 01 05 00 01 00 0a 00 00") << true
        << QStringList{"0d 01 05 00 01 00 0a 00 00 00 00 00 40 00"} << "read ioa=10";
    QTest::newRow("read refused: negative 44")
        << iFrame(0, "66 01 05 00 01 00 0a 00 00") << false
        << QStringList{"66 01 6c 00 01 00 0a 00 00"} << "read ioa=10";
    QTest::newRow("read with cause activation goes to the ASDU handler")
        << iFrame(0, "66 01 06 00 01 00 0a 00 00") << false
        << QStringList{"66 01 6c 00 01 00 0a 00 00"} << "asdu C_RD_NA_1";
    // The request names IOA 05, but the confirmation goes out at IOA 00. The seven time octets
    // come back unchanged.
    QTest::newRow("clock sync confirmed at IOA 0 with the master's time")
        << iFrame(0, "67 01 06 00 01 00 05 00 00 d5 dd 22 0c 9d 02 18") << true
        << QStringList{"67 01 07 00 01 00 00 00 00 d5 dd 22 0c 9d 02 18"}
        << "clock 1709210096789";
    // On refusal the ASDU is mirrored with its IOA 05 kept. The cause octet 47 is 0x40 | 7, the
    // negative bit set on an activation confirmation.
    QTest::newRow("clock sync refused: mirrored, cause 7, negative")
        << iFrame(0, "67 01 06 00 01 00 05 00 00 d5 dd 22 0c 9d 02 18") << false
        << QStringList{"67 01 47 00 01 00 05 00 00 d5 dd 22 0c 9d 02 18"}
        << "clock 1709210096789";
}

void TestServer::answers()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, accept);
    QFETCH(QStringList, replies);
    QFETCH(QString, call);

    TestStation station;
    station.accept = accept;
    auto peer = startedPeer(station.port());
    QVERIFY(peer);
    peer->send(request);
    QTRY_COMPARE_WITH_TIMEOUT(peer->iFrameCount(), replies.size(), 10000);
    QCOMPARE(peer->asdus(), replies);
    QCOMPARE(station.calls, call.isEmpty() ? QStringList() : QStringList{call});
    // Our frames carry N(R) = 1: the request was received.
    const QByteArray first = peer->frames.at(1);
    // The control octets 00 00 02 00 decode as N(S) = 0 and N(R) = 0x0002 >> 1 = 1.
    QCOMPARE(first.mid(2, 4).toHex(' '), QByteArray("00 00 02 00"));
    QVERIFY(peer->isOpen());
}

void TestServer::noDataBeforeStartAndAfterStop()
{
    TestStation station;
    RawPeer peer(station.port());
    QTRY_COMPARE_WITH_TIMEOUT(station.connections.size(), 1, 15000);
    // These two ASDUs are sent while no STARTDT has happened. The check below proves they are held
    // back rather than dropped, because they arrive once data transfer starts.
    station.sendSpontaneous(2);
    QTest::qWait(300);
    QCOMPARE(peer.iFrameCount(), 0);
    peer.startDataTransfer();
    QTRY_COMPARE_WITH_TIMEOUT(peer.iFrameCount(), 2, 15000);

    // STOPDT con waits for the acknowledgement of what was sent.
    peer.sendHex("68 04 13 00 00 00");
    QTest::qWait(300);
    QVERIFY(!peer.hasFrame(StopDtCon));
    QVERIFY(!station.connections.front()->isActive());
    peer.acknowledge();
    QTRY_VERIFY_WITH_TIMEOUT(peer.hasFrame(StopDtCon), 15000);

    // The three ASDUs sent while stopped stay queued. The second STARTDT delivers them, which
    // brings the total from 2 to 5.
    station.sendSpontaneous(3);
    QTest::qWait(300);
    QCOMPARE(peer.iFrameCount(), 2);
    peer.startDataTransfer();
    QTRY_COMPARE_WITH_TIMEOUT(peer.iFrameCount(), 5, 15000);
    QCOMPARE(station.events, (QList<ConnectionEvent>{ConnectionEvent::Opened, ConnectionEvent::Activated,
                                                     ConnectionEvent::Deactivated, ConnectionEvent::Activated}));
}

void TestServer::kWindow()
{
    TestStation station;
    auto peer = startedPeer(station.port());
    QVERIFY(peer);
    station.sendSpontaneous(20);
    QTRY_COMPARE_WITH_TIMEOUT(peer->iFrameCount(), 12, 15000);
    QTest::qWait(500);
    QCOMPARE(peer->iFrameCount(), 12);
    const Connection *c = station.connections.front();
    QCOMPARE(c->sentAsdus(), 12u);
    QCOMPARE(c->queuedAsdus(), 8);
    // The twelfth frame carries N(S) 11.
    QCOMPARE(peer->frames.last().left(6).toHex(' '), QByteArray("68 12 16 00 00 00"));
    peer->acknowledge();
    QTRY_COMPARE_WITH_TIMEOUT(peer->iFrameCount(), 20, 15000);
    // The control octet 26 hex gives N(S) = 0x26 >> 1 = 19, which is the twentieth frame.
    QCOMPARE(peer->frames.last().left(6).toHex(' '), QByteArray("68 12 26 00 00 00"));
    QCOMPARE(c->sentAsdus(), 20u);
    QCOMPARE(c->queuedAsdus(), 0);
}

void TestServer::t1ClosesUnacknowledged()
{
    TestStation station;
    // Setting t1 to 1 makes the single unacknowledged frame time out quickly. The peer never
    // acknowledges it, so the server closes the connection and reports Closed last.
    station.server.setApciParameters(fastTimers(1, 30));
    auto peer = startedPeer(station.port());
    QVERIFY(peer);
    station.sendSpontaneous(1);
    QTRY_COMPARE_WITH_TIMEOUT(peer->iFrameCount(), 1, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(peer->wasClosed(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(station.server.openConnections(), 0, 15000);
    QCOMPARE(station.events.last(), ConnectionEvent::Closed);
}

void TestServer::t3SendsTestFrame()
{
    TestStation station;
    // Setting t3 to 1 makes both idle connections receive TESTFR act. Setting t1 to 2 then closes
    // the peer that never answers with TESTFR con.
    station.server.setApciParameters(fastTimers(2, 1));
    auto answering = startedPeer(station.port());
    auto silent = startedPeer(station.port());
    QVERIFY(answering && silent);
    answering->answerTestFrames = true;
    QTRY_VERIFY_WITH_TIMEOUT(answering->hasFrame(TestFrAct), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(silent->hasFrame(TestFrAct), 15000);
    // The master that never confirms is closed after t1; the other stays.
    QTRY_VERIFY_WITH_TIMEOUT(silent->wasClosed(), 15000);
    QVERIFY(answering->isOpen());
    QCOMPARE(station.server.openConnections(), 1);
}

// Spontaneous ASDUs are never dropped: past the byte bound the master is closed, with what it
// already holds intact.
void TestServer::spontaneousPastBoundClosesMaster()
{
    TestStation station;
    // The 14 bytes are one M_ME_NC_1 ASDU with a single object: a 6-byte header, a 3-byte IOA, a
    // 4-byte float and 1 quality octet. QueuedEntryOverhead is added to that per queued entry.
    const qint64 entry = 14 + QueuedEntryOverhead; // one M_ME_NC_1 object
    QueueLimits limits;
    // This bound holds exactly five entries, so the sixth ASDU is the first to pass it.
    limits.boundBytes = 5 * entry;
    station.server.setQueueLimits(limits);
    station.server.setApciParameters(fastTimers(255, 30)); // no STARTDT: only t1 would close it
    RawPeer peer(station.port());
    QTRY_COMPARE_WITH_TIMEOUT(station.connections.size(), 1, 15000);
    // The peer never started data transfer, so none of the five leave the queue. This keeps the
    // byte count at the bound when the sixth arrives.
    station.sendSpontaneous(5);
    Connection *c = station.connections.front();
    QCOMPARE(c->queuedAsdus(), 5);
    QVERIFY(peer.isOpen());
    Asdu sixth(TypeId::M_ME_NC_1, Cot::Spontaneous, 1);
    sixth.addObject(InformationObject::measuredShort(6, 6.0f, 0));
    // sendAsdu returns false for the ASDU past the bound. The connection is closed rather than the
    // ASDU being dropped quietly.
    QVERIFY(!c->sendAsdu(sixth));
    QTRY_VERIFY_WITH_TIMEOUT(peer.wasClosed(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(station.server.openConnections(), 0, 15000);
    QCOMPARE(station.events.last(), ConnectionEvent::Closed);
}

// A GI answer and a spontaneous re-send of 10,000 meters with 20
// time-tagged values each, to a master that acknowledges only when its
// window is full: every ASDU arrives, answers first.
void TestServer::fullImageAndResendToSlowMasterLoseNothing()
{
    TestStation station;
    auto peer = startedPeer(station.port());
    QVERIFY(peer);
    // The peer acknowledges only after 12 frames, which is the whole window. Every later send
    // therefore has to wait for the window to reopen.
    peer->autoAcknowledgeEvery = 12;
    auto *c = static_cast<ServerConnection *>(station.connections.front());
    const CP56Time2a t = CP56Time2a::fromMsTimestamp(1712329200123ull);
    // Each cause carries 200,000 objects. An M_ME_TF_1 object is 15 octets, and the received
    // prefix 24 10 shows that 16 of them fit in one ASDU.
    const int objects = 10000 * 20;
    int asdus = 0;
    for (Cot cot : {Cot::InterrogatedByStation, Cot::Spontaneous}) {
        Asdu asdu(TypeId::M_ME_TF_1, cot, 1);
        for (int i = 0; i < objects; ++i) {
            const auto o = InformationObject::measuredShortWithTime(uint32_t(i + 1), 1.5f, 0, t);
            // When addObject refuses an object because the ASDU is full, the full ASDU is sent and
            // the object starts a fresh one. Since 200,000 is a multiple of 16, the loop sends
            // 12,499 ASDUs, and the send after it sends the 12,500th with 16 objects.
            if (!asdu.addObject(o)) {
                QVERIFY(c->sendAsdu(asdu));
                ++asdus;
                asdu.clearObjects();
                asdu.addObject(o);
            }
        }
        QVERIFY(c->sendAsdu(asdu));
        ++asdus;
    }
    // About 25,000 ASDUs of roughly 250 octets each give more than 6 MiB. This proves that the
    // queue really held the whole image before the peer drained it.
    QVERIFY(c->queuedBytes() > 6 << 20);
    QTRY_COMPARE_WITH_TIMEOUT(peer->iFrameCount(), asdus, 120000);
    const QStringList received = peer->asdus();
    // Both halves are exactly 12,500 ASDUs. Index 12,499 must therefore be the last cause 14
    // answer and index 12,500 the first cause 03 one.
    QVERIFY(received.at(asdus / 2 - 1).startsWith("24 10 14 "));
    QVERIFY(received.at(asdus / 2).startsWith("24 10 03 "));
}

// Replies made as the window opens leave where they were queued: after what came before
// them, before what came after, and ahead of spontaneous data, as if made at once; and only
// about a window of them exists at a time.
void TestServer::madeRepliesKeepTheirPlace()
{
    TestStation station;
    auto peer = startedPeer(station.port());
    QVERIFY(peer);
    peer->autoAcknowledgeEvery = 8;
    auto *c = static_cast<ServerConnection *>(station.connections.front());
    Asdu gi(TypeId::C_IC_NA_1, Cot::Activation, 0xffff);
    gi.addObject(InformationObject::interrogation(0, 20));
    // Expected frames are the confirmation, 300 made values, the termination, one request reply
    // and one spontaneous ASDU, which is 304 in all.
    const int made = 300;
    int most_queued = 0;
    QVERIFY(c->sendActCon(gi, false));
    // The maker runs once per call and keeps going while it returns true. It also records the
    // largest queue length seen, to show that replies are produced only as the window opens.
    c->sendMadeReplies([&, next = 1]() mutable {
        most_queued = qMax(most_queued, c->queuedAsdus());
        if (next == 100)
            c->sendAsdu(valueAt(1, Cot::Spontaneous));
        c->sendAsdu(valueAt(uint16_t(next), Cot::InterrogatedByStation));
        return ++next <= made;
    });
    QVERIFY(c->sendActTerm(gi));
    QVERIFY(c->sendAsdu(valueAt(2, Cot::Request)));

    QTRY_COMPARE_WITH_TIMEOUT(peer->iFrameCount(), made + 4, 15000);
    const QStringList received = peer->asdus();
    QVERIFY(received.front().startsWith("64 01 07 00 ff ff"));
    // The CA doubles as the value's number and is encoded low octet first. For example, i = 300 =
    // 0x12c gives "0d 01 14 00 2c 01".
    for (int i = 1; i <= made; ++i)
        QVERIFY2(received.at(i).startsWith(QString("0d 01 14 00 %1 %2")
                                               .arg(i & 0xff, 2, 16, QChar('0'))
                                               .arg(i >> 8, 2, 16, QChar('0'))),
                 qPrintable(received.at(i)));
    QVERIFY(received.at(made + 1).startsWith("64 01 0a 00 ff ff"));
    QVERIFY(received.at(made + 2).startsWith("0d 01 05 00 02 00"));
    QVERIFY(received.at(made + 3).startsWith("0d 01 03 00 01 00"));
    // With k = 12, this allows two windows' worth plus the four other ASDUs (12 × 2 + 4 = 28).
    QVERIFY2(most_queued <= 2 * 12 + 4, qPrintable(QString::number(most_queued)));
}

// A connection that closes in the middle of made replies drops the maker.
void TestServer::madeRepliesEndWithTheirConnection()
{
    TestStation station;
    auto peer = startedPeer(station.port());
    QVERIFY(peer);
    auto *c = static_cast<ServerConnection *>(station.connections.front());
    // The maker captures the shared counter by value. When the maker is destroyed, use_count falls
    // back to 1, and that drop is what shows the maker was released.
    const auto alive = std::make_shared<int>(0);
    c->sendMadeReplies([c, alive] {
        Asdu asdu(TypeId::M_ME_NC_1, Cot::InterrogatedByStation, 1);
        asdu.addObject(InformationObject::measuredShort(100, float(++*alive), 0));
        c->sendAsdu(asdu);
        return true;
    });
    // Without acknowledgements, exactly the window of 12 frames is sent before the socket is
    // aborted.
    QTRY_COMPARE_WITH_TIMEOUT(peer->iFrameCount(), 12, 15000);
    peer->socket.abort();
    QTRY_COMPARE_WITH_TIMEOUT(alive.use_count(), 1L, 15000);
    // The maker never returns false, so a count below 100 shows that it made only a little ahead
    // of the window instead of running on.
    QVERIFY(*alive < 100);
}

// Withdrawing a tag drops its replies still queued, made ahead or still to be made, and its
// maker; the untagged reply and the spontaneous ASDU queued after them still go, and the
// queue's byte count comes back to nothing.
void TestServer::taggedRepliesWithdrawnTogether()
{
    TestStation station;
    auto peer = startedPeer(station.port());
    QVERIFY(peer);
    auto *c = static_cast<ServerConnection *>(station.connections.front());
    Asdu gi(TypeId::C_IC_NA_1, Cot::Activation, 0xffff);
    gi.addObject(InformationObject::interrogation(0, 20));
    const auto alive = std::make_shared<int>(0);
    QVERIFY(c->sendActCon(gi, false));
    // Tag 7 applies to everything queued until the tag is reset to 0. That covers the made values
    // and the termination, while the confirmation before it stays untagged.
    c->setReplyTag(7);
    c->sendMadeReplies([c, alive, next = 1]() mutable {
        c->sendAsdu(valueAt(uint16_t(next), Cot::InterrogatedByStation));
        return ++next <= 100;
    });
    QVERIFY(c->sendActTerm(gi));
    c->setReplyTag(0);
    QVERIFY(c->sendAsdu(valueAt(2, Cot::Request)));
    QVERIFY(c->sendAsdu(valueAt(1, Cot::Spontaneous)));
    // Not acknowledged: the window's 12 frames are out, the maker has made ahead.
    QTRY_COMPARE_WITH_TIMEOUT(peer->iFrameCount(), 12, 15000);
    // Wait until the maker has made ahead beyond the 12 frames in flight, so that withdrawal has
    // queued tagged ASDUs to remove.
    QTRY_VERIFY_WITH_TIMEOUT(c->queuedAsdus() > 12, 15000);

    // withdrawReplies returns true only when the tag had something to remove. An unused tag 8 and
    // a second withdrawal of tag 7 both return false.
    QVERIFY(!c->withdrawReplies(8));
    QVERIFY(c->withdrawReplies(7));
    QVERIFY(!c->withdrawReplies(7));
    QCOMPARE(alive.use_count(), 1L);
    // Only the untagged cause 05 reply and the spontaneous ASDU remain.
    QCOMPARE(c->queuedAsdus(), 2);

    peer->autoAcknowledgeEvery = 1;
    peer->acknowledge();
    // The 12 frames already sent plus the 2 left in the queue make 14. The termination never
    // arrives, because it was tagged.
    QTRY_COMPARE_WITH_TIMEOUT(peer->iFrameCount(), 14, 15000);
    const QStringList received = peer->asdus();
    QVERIFY(received.front().startsWith("64 01 07 00 ff ff"));
    // Indices 1 to 11 are values 1 to 11, the tagged ones sent before the withdrawal. Their low CA
    // octet fits in one byte, so the high octet is 00.
    for (int i = 1; i < 12; ++i)
        QVERIFY2(received.at(i).startsWith(QString("0d 01 14 00 %1 00").arg(i, 2, 16, QChar('0'))),
                 qPrintable(received.at(i)));
    QVERIFY(received.at(12).startsWith("0d 01 05 00 02 00"));
    QVERIFY(received.at(13).startsWith("0d 01 03 00 01 00"));
    QCOMPARE(c->queuedBytes(), qint64(0));
}

// The feed is asked for an ASDU only when the k window has room and after
// replies and queued spontaneous ASDUs: a master that stops acknowledging
// holds k frames and nothing is made for it meanwhile, so nothing piles up.
void TestServer::feedMadeOnlyWhenWindowHasRoom()
{
    TestStation station;
    auto peer = startedPeer(station.port());
    QVERIFY(peer);
    QTRY_COMPARE_WITH_TIMEOUT(station.connections.size(), 1, 15000);
    Connection *c = station.connections.front();
    station.sendSpontaneous(3);
    QTRY_COMPARE_WITH_TIMEOUT(peer->iFrameCount(), 3, 15000);
    int made = 0;
    const int owed = 100;
    // The feed returns one encoded ASDU per call and an empty QByteArray once 100 have been made.
    // The empty result is taken as having nothing to give.
    c->setFeed([&]() -> QByteArray {
        if (made == owed)
            return {};
        Asdu asdu(TypeId::M_ME_NC_1, Cot::Spontaneous, 1);
        asdu.addObject(InformationObject::measuredShort(uint32_t(1000 + made++), 1.0f, 0));
        return asdu.encode();
    });
    QCOMPARE(made, 0);
    c->feedReady();
    // The three queued ASDUs and nine fed ones fill the 12-frame window. That is why made must be
    // exactly 9 at this point.
    QTRY_COMPARE_WITH_TIMEOUT(peer->iFrameCount(), 12, 15000);
    // Three queued ASDUs went first, then the window held nine made ones.
    QCOMPARE(made, 9);
    QVERIFY(peer->asdus().at(2).startsWith("0d 01 03 00 01 00 03 00 00")); // queued, IOA 3
    QVERIFY(peer->asdus().at(3).startsWith("0d 01 03 00 01 00 e8 03 00")); // made, IOA 1000
    // With the window full, a second feedReady makes nothing, so made stays at 9.
    c->feedReady();
    QCOMPARE(made, 9);
    QCOMPARE(c->queuedAsdus(), 0);

    // Acknowledging every 8 frames reopens the window repeatedly until all 100 fed ASDUs and the 3
    // queued ones have arrived.
    peer->autoAcknowledgeEvery = 8;
    peer->acknowledge();
    QTRY_COMPARE_WITH_TIMEOUT(peer->iFrameCount(), owed + 3, 15000);
    QCOMPARE(made, owed);
}

// After a flood has drained, the queues' memory goes back to the system.
void TestServer::memoryGivenBackAfterFlood()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the sanitizer's allocator keeps freed memory by design");
#endif
    TestStation station;
    RawPeer peer(station.port());
    peer.keepFrames = false;
    QTRY_COMPARE_WITH_TIMEOUT(station.connections.size(), 1, 15000);
    auto *c = static_cast<ServerConnection *>(station.connections.front());
#ifdef __GLIBC__
    // What earlier tests freed would otherwise hide the growth.
    malloc_trim(0);
#endif
    // residentBytes gives 0 when statm cannot be opened. The growth checks below then depend only
    // on the later readings.
    const qint64 before = residentBytes();
    // Many small ASDUs: the allocation pattern of a re-send of many meters.
    const int count = 120000;
    station.sendSpontaneous(count);
    // 120,000 single-object ASDUs of 14 octets each come to well over 6 MiB, plus whatever each
    // entry costs the queue.
    QVERIFY(c->queuedBytes() > 6 << 20);
    // A growth of at least 4 MiB is required first. Without it, the check that memory came back
    // would pass trivially.
    QVERIFY(residentBytes() - before > 4 << 20);
    peer.autoAcknowledgeEvery = 12;
    QVERIFY(startAndWait(peer));
    QTRY_COMPARE_WITH_TIMEOUT(peer.iFrameCount(), count, 120000);
    // Once every frame has been delivered, the growth over the starting point must have shrunk to
    // less than 2 MiB.
    QVERIFY2(residentBytes() - before < 2 << 20,
             qPrintable(QString::number(residentBytes() - before)));
}

void TestServer::replyQueueCapClosesFloodingMaster()
{
    TestStation station;
    // At 30 objects per ASDU, 600,000 objects make the 20,000 ASDUs of one GI answer.
    station.giObjects = 30 * 20000; // 20,000 ASDUs, about 6 MB queued per GI
    auto peer = startedPeer(station.port());
    QVERIFY(peer);
    peer->send(iFrame(0, "64 01 06 00 01 00 00 00 00 14"));
    QTRY_COMPARE_WITH_TIMEOUT(station.calls.size(), 1, 60000);
    QVERIFY(peer->isOpen());
    QCOMPARE(station.server.openConnections(), 1);
    // A second GI while nothing was acknowledged passes the bound.
    peer->send(iFrame(1, "64 01 06 00 01 00 00 00 00 14"));
    QTRY_VERIFY_WITH_TIMEOUT(peer->wasClosed(), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(station.server.openConnections(), 0, 15000);
}

void TestServer::floodingPeerThatDoesNotReadIsClosed_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::newRow("TESTFR act") << RawPeer::hex(TestFrAct);
    // Both U functions require an answer from the server, so each frame in the burst adds bytes
    // the server owes back.
    QTest::newRow("STARTDT act") << RawPeer::hex("68 04 07 00 00 00");
}

// A peer that sends U frames and never reads what they are answered with:
// the answers it owes are bounded, the peer is closed, and a master beside
// it loses nothing meanwhile.
void TestServer::floodingPeerThatDoesNotReadIsClosed()
{
    QFETCH(QByteArray, frame);
    TestStation station;
    auto good = startedPeer(station.port());
    QVERIFY(good);
    good->autoAcknowledgeEvery = 8;
    auto *goodConnection = static_cast<ServerConnection *>(station.connections.front());

    const int flooder = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(flooder >= 0);
    // A 4096-byte receive buffer on the flooding socket fills quickly. The server's answers then
    // back up on its side instead of being absorbed by the kernel.
    const int small = 4096;
    ::setsockopt(flooder, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(station.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(::connect(flooder, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    ::fcntl(flooder, F_SETFL, O_NONBLOCK);
    QTRY_COMPARE_WITH_TIMEOUT(station.connections.size(), 2, 15000);
    QPointer<ServerConnection> flooded = static_cast<ServerConnection *>(station.connections.back());

    // A burst is 10,000 six-octet frames, 60,000 bytes per send call.
    const QByteArray burst = frame.repeated(10000);
    // The test allows at most the default bound plus the default unsent allowance, summed from a
    // default QueueLimits.
    const qint64 bound = QueueLimits().boundBytes + QueueLimits().unsentBytes;
    qint64 sent = 0;
    qint64 mostOwed = 0;
    int spontaneous = 0;
    bool closed = false;
    // Bounded: 64 MB of U frames are far more than the bound allows.
    while (!closed && sent < (64 << 20)) {
        // The socket is non-blocking, so a full buffer yields EAGAIN or EWOULDBLOCK and the loop
        // just tries again. MSG_NOSIGNAL turns a write to a closed connection into an error
        // instead of SIGPIPE.
        const ssize_t n = ::send(flooder, burst.constData(), size_t(burst.size()), MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            closed = true;
        Asdu asdu(TypeId::M_ME_NC_1, Cot::Spontaneous, 1);
        asdu.addObject(InformationObject::measuredShort(uint32_t(++spontaneous), 1.0f, 0));
        goodConnection->sendAsdu(asdu);
        // QPointer clears itself when the server deletes the connection object. Its state is
        // checked before every read of owedBytes.
        if (flooded)
            mostOwed = qMax(mostOwed, flooded->owedBytes());
        // The one-millisecond wait runs the event loop. Without it, the server would never read
        // the flood or send to the good master.
        QTest::qWait(1);
        // A cleared QPointer counts as closed, the same as a send error.
        closed = closed || !flooded;
    }
    ::close(flooder);
    QVERIFY2(closed, qPrintable(QStringLiteral("still open after %1 bytes").arg(sent)));
    QVERIFY2(mostOwed <= bound, qPrintable(QString::number(mostOwed)));
    // The good master must receive every spontaneous ASDU sent during the flood, even with the
    // other connection's flood going on.
    QTRY_COMPARE_WITH_TIMEOUT(good->iFrameCount(), spontaneous, 30000);
    QVERIFY(good->isOpen());
}

void TestServer::connectionLimit()
{
    TestStation station;
    std::vector<std::unique_ptr<RawPeer>> peers;
    // Twenty raw peers reach the server's limit. None of them starts data transfer, because an
    // open connection alone counts.
    for (int i = 0; i < 20; ++i)
        peers.push_back(std::make_unique<RawPeer>(station.port()));
    QTRY_COMPARE_WITH_TIMEOUT(station.server.openConnections(), 20, 10000);
    RawPeer extra(station.port());
    // The twenty-first is accepted at TCP level and then closed, which leaves the count at 20.
    QTRY_VERIFY_WITH_TIMEOUT(extra.wasClosed(), 10000);
    QCOMPARE(station.server.openConnections(), 20);
    for (auto &p : peers)
        QVERIFY(p->isOpen());

    // Aborting one peer frees a slot. The next started peer must then be accepted, bringing the
    // count back to 20.
    peers.front()->socket.abort();
    QTRY_COMPARE_WITH_TIMEOUT(station.server.openConnections(), 19, 15000);
    auto again = startedPeer(station.port());
    QVERIFY(again);
    QCOMPARE(station.server.openConnections(), 20);
}

void TestServer::connectionRequestHandlerRefuses()
{
    TestStation station;
    QList<QHostAddress> asked;
    // The handler receives the peer's address before any connection object exists. Returning false
    // refuses the connection.
    station.server.connectionRequestHandler = [&](const QHostAddress &peer) {
        asked << peer;
        return false;
    };
    RawPeer peer(station.port());
    QTRY_VERIFY_WITH_TIMEOUT(peer.wasClosed(), 15000);
    QCOMPARE(asked, QList<QHostAddress>{QHostAddress::LocalHost});
    // A refused peer produces no event at all, not even Opened.
    QVERIFY(station.events.isEmpty());
}

void TestServer::malformedInput_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QString>("reply");

    QTest::newRow("bad start octet") << RawPeer::hex("69 04 43 00 00 00") << true << "";
    // A length octet of 3 is below the 4 octets of the control field alone.
    QTest::newRow("length 3") << RawPeer::hex("68 03 01 00 00") << true << "";
    // 254 is larger than an APDU's length octet may be, since 253 is the most it may hold.
    QTest::newRow("length 254") << RawPeer::hex("68 fe 00 00 00 00") << true << "";
    QTest::newRow("I frame without ASDU") << RawPeer::hex("68 04 00 00 00 00") << true << "";
    QTest::newRow("unknown U function") << RawPeer::hex("68 04 0f 00 00 00") << true << "";
    QTest::newRow("wrong send sequence number")
        << iFrame(1, "32 01 06 00 01 00 0a 00 00 00 00 48 41 00") << true << "";
    QTest::newRow("ASDU shorter than its header") << iFrame(0, "0d 01 03 00") << true << "";
    QTest::newRow("ASDU object cut")
        << iFrame(0, "32 01 06 00 01 00 0a 00 00 00 00 48") << true << "";
    QTest::newRow("S frame acknowledging frames never sent")
        << RawPeer::hex("68 04 01 00 0a 00") << true << "";
    // This is the only row where the bad input is refused with an answer instead of closing the
    // connection.
    QTest::newRow("unknown type refused, connection stays")
        << iFrame(0, "7f 01 06 00 01 00 0a 00 00 01") << false << "7f 01 6c 00 01 00 0a 00 00 01";
}

void TestServer::malformedInput()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, closes);
    QFETCH(QString, reply);

    TestStation station;
    auto other = startedPeer(station.port());
    auto bad = startedPeer(station.port());
    QVERIFY(other && bad);
    bad->send(input);
    if (closes) {
        QTRY_VERIFY_WITH_TIMEOUT(bad->wasClosed(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(station.server.openConnections(), 1, 15000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(bad->asdus(), QStringList{reply}, 15000);
        QVERIFY(bad->isOpen());
    }
    // No row may reach a station handler, whether or not its connection was closed.
    QVERIFY(station.calls.isEmpty());
    // The other master still gets TESTFR con, which shows one bad connection does not disturb the
    // rest.
    other->sendHex(TestFrAct);
    QTRY_VERIFY_WITH_TIMEOUT(other->hasFrame(TestFrCon), 15000);
    QVERIFY(other->isOpen());
}

void TestServer::clockReplyAfterCloseIsDropped()
{
    TestStation station;
    // The station's clock reply is made 300 milliseconds after the call. The socket is aborted
    // within that delay.
    station.clockReplyDelayMs = 300;
    auto peer = startedPeer(station.port());
    QVERIFY(peer);
    peer->send(iFrame(0, "67 01 06 00 01 00 00 00 00 d5 dd 22 0c 9d 02 18"));
    QTRY_COMPARE_WITH_TIMEOUT(station.calls.size(), 1, 15000);
    peer->socket.abort();
    QTRY_COMPARE_WITH_TIMEOUT(station.server.openConnections(), 0, 15000);
    QTest::qWait(600); // the delayed reply finds the connection gone
    // After the delayed reply had its chance to fire, Closed is still the last event. No later
    // event was produced for the gone connection.
    QCOMPARE(station.events.last(), ConnectionEvent::Closed);
}

void TestServer::sequenceNumbersWrap()
{
    TestStation station;
    Master master;
    int received = 0;
    QObject::connect(&master, &Master::asduReceived, [&](const Asdu &) { ++received; });
    // Data transfer starts as soon as the master has connected.
    QObject::connect(&master, &Master::connected, &master, &Master::startDataTransfer);
    master.connectToServer("127.0.0.1", station.port());
    QTRY_VERIFY_WITH_TIMEOUT(master.isActive(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(station.connections.size(), 1, 15000);
    // Send sequence numbers are 15 bits and wrap after 32,767 back to 0. 32,868 frames cross that
    // wrap by 100 while the Master keeps acknowledging.
    const int total = 32768 + 100;
    Asdu asdu(TypeId::M_ME_NC_1, Cot::InterrogatedByStation, 1);
    asdu.addObject(InformationObject::measuredShort(1, 1.0f, 0));
    for (int i = 0; i < total; ++i)
        station.connections.front()->sendAsdu(asdu);
    QTRY_COMPARE_WITH_TIMEOUT(received, total, 120000);
    QVERIFY(master.isConnected());
}

QTEST_MAIN(TestServer)
#include "tst_iec60870_server.moc"
