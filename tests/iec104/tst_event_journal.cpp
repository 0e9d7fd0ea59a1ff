// The event buffer's journal with real files: what a restart finds, in order, and a torn or
// corrupt tail cut with a warning rather than refusing the file.
#include "iec104/event_journal.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

// Checks the journal behind the event buffer against real files. Each load row writes the same
// five records through the class, damages the file bytes, then loads and compares the serials
// found, the warning count and the file size. Warnings are counted through a message handler that
// init installs and cleanup removes. A cut must truncate the file to its good part, so a record
// added after a restart is read back with no second warning. A separate test checks that rewrite
// replaces the file with only the events given.
QStringList warnings;

void collect(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        warnings << message;
}

QByteArray asdu(int n)
{
    // The serial's digits are appended, so load can check each ASDU against its serial.
    return QByteArray("\x24\x01\x03\x00", 4) + QByteArray::number(n);
}

// Writes the journal through the class, then changes its bytes as the row says.
using Damage = std::function<void(QByteArray &file, qint64 end_of_second_record)>;

} // namespace

// Lets a QTest column hold the Damage function.
Q_DECLARE_METATYPE(Damage)

class TestEventJournal : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { warnings.clear(); qInstallMessageHandler(collect); }
    void cleanup() { qInstallMessageHandler(nullptr); }

    void load_data()
    {
        QTest::addColumn<bool>("written");
        QTest::addColumn<Damage>("damage");
        // Serials loaded, in order.
        QTest::addColumn<QList<quint64>>("loaded");
        QTest::addColumn<bool>("cut");

        // Leaves the written bytes as they are.
        const Damage none = [](QByteArray &, qint64) {};
        // Records written: CA 5 serial 1, CA 7 serial 2, CA 5 serial 3, CA 5 removed through 1,
        // CA 7 serial 4.
        QTest::newRow("no file") << false << none << QList<quint64>{} << false;
        QTest::newRow("empty file") << true << Damage([](QByteArray &f, qint64) { f.clear(); })
                                    << QList<quint64>{} << false;
        QTest::newRow("order kept across CAs, removed ones left out")
            << true << none << QList<quint64>{2, 3, 4} << false;
        QTest::newRow("torn tail: the last record half written")
            << true << Damage([](QByteArray &f, qint64) { f.chop(5); }) << QList<quint64>{2, 3} << true;
        QTest::newRow("torn header") << true << Damage([](QByteArray &f, qint64) { f.append("\x10\x00", 2); })
                                     << QList<quint64>{2, 3, 4} << true;
        QTest::newRow("bad checksum in the last record")
            << true << Damage([](QByteArray &f, qint64) { f[f.size() - 1] = char(f.at(f.size() - 1) ^ 0x01); })
            << QList<quint64>{2, 3} << true;
        // Flips the last byte of the second record, so its checksum fails and the valid records
        // after it are dropped too; serial 1 stays because the record removing it comes later.
        QTest::newRow("bad checksum ends the file there")
            << true << Damage([](QByteArray &f, qint64 second) { f[int(second) - 1] = char(f.at(int(second) - 1) ^ 0x40); })
            << QList<quint64>{1} << true;
        // Overwrites the byte two into the third record, so that record and the rest go.
        QTest::newRow("length beyond any record")
            << true << Damage([](QByteArray &f, qint64 second) { f[int(second) + 2] = char(0x7F); })
            << QList<quint64>{1, 2} << true;
        QTest::newRow("zeros where a record should start")
            << true << Damage([](QByteArray &f, qint64) { f.append(QByteArray(64, '\0')); })
            << QList<quint64>{2, 3, 4} << true;
    }

    void load()
    {
        QFETCH(bool, written);
        QFETCH(Damage, damage);
        QFETCH(QList<quint64>, loaded);
        QFETCH(bool, cut);
        QTemporaryDir dir;
        const QString path = dir.filePath("iec_events.journal");
        qint64 second_end = 0;
        if (written) {
            EventJournal journal(path);
            journal.added({5, 1, asdu(1)});
            journal.added({7, 2, asdu(2)});
            // File size after two records: the offset where the second record ends, passed to the
            // damage.
            second_end = journal.size();
            journal.added({5, 3, asdu(3)});
            journal.removed(5, 1);
            journal.added({7, 4, asdu(4)});
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray bytes = file.readAll();
            damage(bytes, second_end);
            // The file is emptied and the damaged bytes written in its place.
            QVERIFY(file.resize(0));
            QCOMPARE(file.write(bytes), qint64(bytes.size()));
        }

        EventJournal journal(path);
        const QList<EventJournal::Event> events = journal.load();
        QList<quint64> serials;
        for (const EventJournal::Event &event : events) {
            QCOMPARE(event.asdu, asdu(int(event.serial)));
            // Odd serials were written for CA 5 and even ones for CA 7.
            QCOMPARE(event.ca, event.serial % 2 == 1 ? 5 : 7);
            serials << event.serial;
        }
        QCOMPARE(serials, loaded);
        QCOMPARE(warnings.size(), cut ? 1 : 0);
        // After load the file must be exactly what the journal kept, so any damaged tail is gone
        // from disk; with no file it stays absent, which QFileInfo reports as size 0.
        QCOMPARE(QFileInfo(path).size(), written ? journal.size() : 0);

        // What follows a cut is read again after the next restart.
        journal.added({7, 9, asdu(9)});
        EventJournal after_restart(path);
        QCOMPARE(after_restart.load().size(), loaded.size() + 1);
        // The count is still what the first load gave, so the reload found no damage.
        QCOMPARE(warnings.size(), cut ? 1 : 0);
    }

    void rewrite_keeps_only_what_is_given()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("iec_events.journal");
        EventJournal journal(path);
        journal.load();
        for (quint64 n = 1; n <= 100; ++n)
            journal.added({5, n, asdu(int(n))});
        journal.removed(5, 98);
        // Only the given events remain, whatever was added or removed before.
        journal.rewrite({{5, 99, asdu(99)}, {5, 100, asdu(100)}});
        QCOMPARE(QFileInfo(path).size(), journal.size());
        journal.added({5, 101, asdu(101)});
        EventJournal again(path);
        const QList<EventJournal::Event> events = again.load();
        // Serials 99 and 100 from the rewrite, then 101 added after it.
        QCOMPARE(events.size(), 3);
        QCOMPARE(events.front().serial, quint64(99));
        QCOMPARE(events.back().asdu, asdu(101));
        journal.rewrite({});
        QCOMPARE(QFileInfo(path).size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestEventJournal)
#include "tst_event_journal.moc"
