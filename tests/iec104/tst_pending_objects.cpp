// What one master is owed: each object once, in the order it first changed, and every value
// replaced before the master saw it counted.
#include "iec104/pending_objects.h"

#include <QtTest>

// The declaration lets QVector<ImageObject> serve as a QTest data column.
Q_DECLARE_METATYPE(QVector<ImageObject>)

namespace {

// An object is told apart by meter, kind, key and time tag. value builds a Value-kind object,
// timed by default.
ImageObject value(uint32_t meter, quint64 obis, bool timed = true)
{
    return {meter, ImageObject::Kind::Value, timed, obis};
}

ImageObject point(uint32_t meter, quint64 bit)
{
    return {meter, ImageObject::Kind::Point, true, bit};
}

} // namespace

class TestPendingObjects : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ordered_once_and_counted_data()
    {
        QTest::addColumn<QVector<ImageObject>>("added");
        QTest::addColumn<QVector<ImageObject>>("taken");
        QTest::addColumn<quint64>("superseded");

        const QVector<ImageObject> reading{value(1, 10), value(1, 11), value(1, 12)};
        QTest::newRow("one reading") << reading << reading << quint64(0);
        // Three objects added three times each gives two replaced adds per object, so 6 are
        // superseded.
        QTest::newRow("the same reading three times: its first place, two superseded each")
            << (reading + reading + reading) << reading << quint64(6);
        // Re-adding value(1, 10) after value(2, 10) keeps the order 1, 2 and counts one superseded
        // value.
        QTest::newRow("a later change keeps the object's first place")
            << QVector<ImageObject>{value(1, 10), value(2, 10), value(1, 10)}
            << QVector<ImageObject>{value(1, 10), value(2, 10)} << quint64(1);
        QTest::newRow("meter, kind, key and time tag tell objects apart")
            << QVector<ImageObject>{value(1, 5), value(2, 5), point(1, 5), value(1, 5, false),
                                    {1, ImageObject::Kind::ModemNumber, false, 5}}
            << QVector<ImageObject>{value(1, 5), value(2, 5), point(1, 5), value(1, 5, false),
                                    {1, ImageObject::Kind::ModemNumber, false, 5}}
            << quint64(0);
    }

    void ordered_once_and_counted()
    {
        QFETCH(QVector<ImageObject>, added);
        QFETCH(QVector<ImageObject>, taken);
        QFETCH(quint64, superseded);
        PendingObjects pending;
        for (const ImageObject &object : added)
            pending.add(object);
        QCOMPARE(pending.size(), taken.size());
        QVector<ImageObject> out;
        // The queue is drained through front and pop_front, so the comparison also checks the
        // order.
        while (!pending.empty()) {
            out.append(pending.front());
            pending.pop_front();
        }
        QVERIFY(out == taken);
        QCOMPARE(pending.superseded(), superseded);
    }

    // Once sent, a new value of the object is owed again and replaces nothing.
    void sent_object_owed_again_without_counting()
    {
        PendingObjects pending;
        // add returns true when the object becomes newly owed. After pop_front it is owed again
        // without counting, and only the third add replaces a pending value, which makes
        // superseded 1.
        QVERIFY(pending.add(value(7, 1)));
        pending.pop_front();
        QVERIFY(pending.add(value(7, 1)));
        QVERIFY(!pending.add(value(7, 1)));
        QCOMPARE(pending.size(), 1);
        QCOMPARE(pending.superseded(), quint64(1));
    }
};

QTEST_GUILESS_MAIN(TestPendingObjects)
#include "tst_pending_objects.moc"
