/*
 * Tests a per-meter deadline table, where schedule sets or replaces one deadline per meter and
 * remove drops it. take_due hands out due meters one at a time, earliest deadline first, and next
 * reports the earliest deadline still waiting. Each row replays its steps, drains everything due
 * at the given time and checks what remains.
 */
#include <QtTest>

#include "config/meter_deadlines.h"

// Steps: "meter@ms" schedules (or moves) a meter's deadline, "-meter" removes it.
class TestMeterDeadlines : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void due_in_order_of_expiry_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<qint64>("now_ms");
        QTest::addColumn<QList<uint>>("due");
        QTest::addColumn<qint64>("next_ms"); // -1: nothing waits

        QTest::newRow("none waits") << QStringList{} << qint64(1000) << QList<uint>{} << qint64(-1);
        QTest::newRow("earliest first, not the order of scheduling")
            << QStringList{"5@300", "6@100", "7@200"} << qint64(1000) << QList<uint>{6, 7, 5} << qint64(-1);
        // Due means a deadline of now or earlier: 100 is due at 100, while 101 waits and becomes
        // next.
        QTest::newRow("a deadline at now is due, a later one waits")
            << QStringList{"5@100", "6@101"} << qint64(100) << QList<uint>{5} << qint64(101);
        // Rescheduling meter 5 to 400 replaces its 100, so at 200 only meter 6 (150) is due.
        QTest::newRow("a restart moves the deadline later")
            << QStringList{"5@100", "6@150", "5@400"} << qint64(200) << QList<uint>{6} << qint64(400);
        // Moving 400 back to 50 makes meter 5 due at 100, and nothing is left waiting.
        QTest::newRow("a restart may move it earlier")
            << QStringList{"5@400", "5@50"} << qint64(100) << QList<uint>{5} << qint64(-1);
        // Equal deadlines of different meters are kept as two entries, not merged.
        QTest::newRow("equal deadlines of two meters both stay")
            << QStringList{"5@100", "6@100"} << qint64(100) << QList<uint>{5, 6} << qint64(-1);
        QTest::newRow("a removed meter is never due")
            << QStringList{"5@100", "6@200", "-5"} << qint64(300) << QList<uint>{6} << qint64(-1);
        // Removing meter 9, which was never scheduled, leaves meter 5 waiting at 100.
        QTest::newRow("removing an unknown meter changes nothing")
            << QStringList{"5@100", "-9"} << qint64(50) << QList<uint>{} << qint64(100);
        QTest::newRow("scheduled again after removal")
            << QStringList{"5@100", "-5", "5@500"} << qint64(300) << QList<uint>{} << qint64(500);
    }

    void due_in_order_of_expiry()
    {
        QFETCH(QStringList, steps);
        QFETCH(qint64, now_ms);
        QFETCH(QList<uint>, due);
        QFETCH(qint64, next_ms);

        MeterDeadlines deadlines;
        for (const QString &step : steps) {
            if (step.startsWith('-')) {
                // The text after the dash is the meter number to remove.
                deadlines.remove(step.mid(1).toUInt());
                continue;
            }
            const QStringList parts = step.split('@');
            deadlines.schedule(parts.at(0).toUInt(), parts.at(1).toLongLong());
        }
        QList<uint> taken;
        // take_due returns nullopt once nothing left is due, which ends the loop, and each meter
        // it returns must already be gone from the table.
        while (const std::optional<uint32_t> meter = deadlines.take_due(now_ms)) {
            taken << *meter;
            QVERIFY(!deadlines.contains(*meter));
        }
        QCOMPARE(taken, due);
        QCOMPARE(deadlines.next().value_or(-1), next_ms);
        // A next of -1 must coincide with an empty list of meters.
        QCOMPARE(deadlines.meters().isEmpty(), next_ms < 0);
    }

    // A restart replaces the deadline: the meter is due once, at its latest deadline.
    void restart_leaves_one_deadline()
    {
        MeterDeadlines deadlines;
        // Ten schedules of meter 5, at 100 through 1000 ms, must leave a single entry at 1000.
        for (qint64 at_ms = 100; at_ms <= 1000; at_ms += 100)
            deadlines.schedule(5, at_ms);
        QCOMPARE(deadlines.meters(), QList<uint32_t>{5});
        QCOMPARE(deadlines.deadline(5), std::optional<qint64>(1000));
        QCOMPARE(deadlines.take_due(999), std::nullopt);
        QCOMPARE(deadlines.take_due(1000), std::optional<uint32_t>(5));
        // Once taken, the meter is gone, so even a much later time finds nothing.
        QCOMPARE(deadlines.take_due(5000), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestMeterDeadlines)
#include "tst_meter_deadlines.moc"
