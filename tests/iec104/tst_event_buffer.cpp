// Events kept per CA for masters not yet there: in order, bounded, and what a restart finds is
// what was neither acknowledged nor dropped.
#include "iec104/event_buffer.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray asdu(int n)
{
    return QByteArray("\x1e\x01\x03\x00", 4) + QByteArray::number(n);
}

// The ASDUs of ca from the oldest on, as a master would be sent them.
QList<QByteArray> walk(const EventBuffer &buffer, int ca)
{
    QList<QByteArray> out;
    quint64 after = 0;
    while (const EventBuffer::Event *event = buffer.next(ca, after)) {
        out << event->asdu;
        after = event->serial;
    }
    return out;
}

} // namespace

class TestEventBuffer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keptInOrderAcrossRestarts()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("iec_events.journal");
        {
            EventBuffer buffer(100, path);
            for (int n = 0; n < 10; ++n)
                buffer.add(n % 2 == 0 ? 5 : 65535, asdu(n));
        }
        EventBuffer buffer(100, path);
        QCOMPARE(walk(buffer, 5), (QList<QByteArray>{asdu(0), asdu(2), asdu(4), asdu(6), asdu(8)}));
        QCOMPARE(walk(buffer, 65535).size(), 5);
        // A master of CA 5 acknowledged the first three.
        const EventBuffer::Event *third = buffer.next(5, buffer.next(5, buffer.next(5, 0)->serial)->serial);
        buffer.acknowledged(5, third->serial);
        buffer.add(5, asdu(10));
        EventBuffer restarted(100, path);
        QCOMPARE(walk(restarted, 5), (QList<QByteArray>{asdu(6), asdu(8), asdu(10)}));
        QCOMPARE(restarted.total(), 8);
    }

    void oldestDroppedPastCapacity()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("iec_events.journal");
        EventBuffer buffer(3, path);
        for (int n = 0; n < 5; ++n)
            buffer.add(5, asdu(n));
        buffer.add(7, asdu(99));
        QCOMPARE(walk(buffer, 5), (QList<QByteArray>{asdu(2), asdu(3), asdu(4)}));
        QCOMPARE(buffer.dropped(5), quint64(2));
        QCOMPARE(buffer.dropped(7), quint64(0));
        EventBuffer restarted(3, path);
        QCOMPARE(walk(restarted, 5), walk(buffer, 5));
        QCOMPARE(walk(restarted, 7), QList<QByteArray>{asdu(99)});
        // A smaller bound at the next start keeps the newest.
        EventBuffer smaller(2, path);
        QCOMPARE(walk(smaller, 5), (QList<QByteArray>{asdu(3), asdu(4)}));
    }

    void journalEmptiedWithTheBuffer()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("iec_events.journal");
        EventBuffer buffer(100, path);
        for (int n = 0; n < 4; ++n)
            buffer.add(5, asdu(n));
        QVERIFY(QFileInfo(path).size() > 0);
        buffer.acknowledged(5, buffer.next(5, 0)->serial);
        QVERIFY(QFileInfo(path).size() > 0);
        quint64 last = 0;
        while (const EventBuffer::Event *event = buffer.next(5, last))
            last = event->serial;
        buffer.acknowledged(5, last);
        QCOMPARE(buffer.total(), 0);
        QCOMPARE(QFileInfo(path).size(), 0);
        // Serials go on after the emptying, so the next restart keeps the new order.
        buffer.add(5, asdu(7));
        buffer.add(5, asdu(8));
        EventBuffer restarted(100, path);
        QCOMPARE(walk(restarted, 5), (QList<QByteArray>{asdu(7), asdu(8)}));
    }
};

QTEST_GUILESS_MAIN(TestEventBuffer)
#include "tst_event_buffer.moc"
