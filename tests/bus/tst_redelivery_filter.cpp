/*
 * Table-driven tests of RedeliveryFilter, which decides whether a delivery, given its payload,
 * connection number and delivery tag at a point in time, is passed on. Each row is a sequence of
 * Steps replayed against one new filter. Deliveries are checked against their expected result, and
 * confirmations tell the filter that acknowledgements on a connection were confirmed up to a tag.
 * The rows show that a payload left unconfirmed when its connection ended is dropped when it comes
 * again on a later connection, while repeats on the same connection, confirmed payloads and
 * payloads that come back late pass.
 */
#include "bus/redelivery_filter.h"

#include <QtTest>

namespace {

using Clock = RedeliveryFilter::Clock;

// One step of a consumer's life: a delivery on a connection (and whether it
// is to be passed on), or the broker's confirmation of acknowledgements.
struct Step {
    // Fields are in brace-initialisation order: kind, payload, connection, tag, passes,
    // seconds_later.
    enum Kind { deliver, confirm } kind;
    QByteArray payload;
    // For a confirmation, the connection whose acknowledgements are confirmed.
    quint64 connection;
    // For a confirmation, the highest tag it covers; row 548 shows that tags above it stay
    // unconfirmed.
    uint64_t tag;
    // Expected result of pass(); confirmations ignore it.
    bool passes = true;
    // Seconds after the row's start time; only deliveries use it.
    int seconds_later = 0;
};

} // namespace

// Lets QList<Step> be used as a QTest column.
Q_DECLARE_METATYPE(QList<Step>)

class TestRedeliveryFilter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void steps_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        // The same payload twice on connection 1 passes both times, because only a new connection
        // makes a repeat suspect.
        QTest::newRow("repeats on one connection pass")
            << QList<Step>{{Step::deliver, "a", 1, 1}, {Step::deliver, "a", 1, 2}};
        // "a" was unconfirmed when connection 1 ended, so it is dropped once on connection 2 and
        // then passes again at tag 2.
        QTest::newRow("unconfirmed comes again once")
            << QList<Step>{{Step::deliver, "a", 1, 1},
                           {Step::deliver, "a", 2, 1, false},
                           {Step::deliver, "a", 2, 2}};
        // The confirmation of tag 1 on connection 1 comes before the new connection, so "a" passes
        // there.
        QTest::newRow("confirmed before the loss passes again")
            << QList<Step>{{Step::deliver, "a", 1, 1}, {Step::confirm, {}, 1, 1}, {Step::deliver, "a", 2, 1}};
        // Confirming tag 1 covers "a" only; "b" at tag 2 is still unconfirmed and is dropped on
        // connection 2.
        QTest::newRow("confirmation covers earlier tags only")
            << QList<Step>{{Step::deliver, "a", 1, 1},
                           {Step::deliver, "b", 1, 2},
                           {Step::confirm, {}, 1, 1},
                           {Step::deliver, "a", 2, 1},
                           {Step::deliver, "b", 2, 2, false}};
        // The confirmation for connection 1 arrives after "x" on connection 2 and still lets "a"
        // pass.
        QTest::newRow("a confirmation read after reconnecting still counts")
            << QList<Step>{{Step::deliver, "a", 1, 1},
                           {Step::deliver, "x", 2, 1},
                           {Step::confirm, {}, 1, 1},
                           {Step::deliver, "a", 2, 2}};
        // 121 seconds later "a" passes without any confirmation.
        QTest::newRow("not expected back after a while")
            << QList<Step>{{Step::deliver, "a", 1, 1},
                           {Step::deliver, "x", 2, 1},
                           {Step::deliver, "a", 2, 2, true, 121}};
        // Dropped on connection 2 and dropped again on connection 3: a filtered repeat stays on
        // record.
        QTest::newRow("a repeat lost again comes again")
            << QList<Step>{{Step::deliver, "a", 1, 1},
                           {Step::deliver, "a", 2, 1, false},
                           {Step::deliver, "a", 3, 1, false}};
    }

    void steps()
    {
        QFETCH(QList<Step>, steps);
        // A fresh filter for each row, so no state carries over between rows.
        RedeliveryFilter filter;
        // Times are passed to pass() explicitly, so the "after a while" row does not actually
        // wait.
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < steps.size(); ++i) {
            const Step &step = steps[i];
            // Confirmations take no time and have no result to check.
            if (step.kind == Step::confirm) {
                filter.confirmed(step.connection, step.tag);
                continue;
            }
            const Clock::time_point at = start + std::chrono::seconds(step.seconds_later);
            // The failure message names the index of the step.
            QVERIFY2(filter.pass(step.payload, step.connection, step.tag, at) == step.passes,
                     qPrintable(QString("step %1").arg(i)));
        }
    }
};

// Runs with no application object.
QTEST_APPLESS_MAIN(TestRedeliveryFilter)
#include "tst_redelivery_filter.moc"
