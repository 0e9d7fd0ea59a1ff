#include "app/log_writer.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString child_path()
{
    return QCoreApplication::applicationDirPath() + "/log_writer_child";
}

// Reads what is available on a non-blocking descriptor.
void read_available(int fd, QByteArray &out)
{
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, int(n));
}

// Checks that lines "Line i ..." come in order from 0 to total - 1, with
// "Log lines dropped: n" standing for exactly the n lines missing at its place.
// Other lines are skipped. Returns the number of dropped lines, or -1.
int dropped_in_sequence(const QByteArray &text, int total)
{
    int expected = 0;
    int dropped = 0;
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (line.startsWith("Log lines dropped: ")) {
            const int n = words.last().toInt();
            if (n <= 0)
                return -1;
            expected += n;
            dropped += n;
        } else if (line.startsWith("Line ")) {
            if (words.value(1).toInt() != expected)
                return -1;
            ++expected;
        }
    }
    return expected == total ? dropped : -1;
}

} // namespace

class TestLogWriter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The daemon's log must read exactly as before: same labels, quoting,
    // categories, message patterns, order, nothing lost at exit or on qFatal.
    void sameTextAsQtsDefaultHandler_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("fatal");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("a few lines") << 10 << false << QString();
        QTest::newRow("20,000 lines, written at exit") << 20000 << false << QString();
        QTest::newRow("qFatal") << 100 << true << QString();
        QTest::newRow("message pattern") << 10 << false << "%{type}|%{category}|%{message}";
    }

    void sameTextAsQtsDefaultHandler()
    {
        QFETCH(int, lines);
        QFETCH(bool, fatal);
        QFETCH(QString, pattern);
        QTemporaryDir dir;
        QByteArray logs[2];
        const char *modes[2] = {"default", "writer"};
        for (int i = 0; i < 2; ++i) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.remove("QT_MESSAGE_PATTERN");
            if (!pattern.isEmpty())
                env.insert("QT_MESSAGE_PATTERN", pattern);
            QProcess child;
            child.setProcessEnvironment(env);
            child.setWorkingDirectory(dir.path());
            const QString log_path = dir.filePath(modes[i]);
            child.setStandardErrorFile(log_path);
            QStringList args{modes[i], QString::number(lines)};
            if (fatal)
                args << "fatal";
            child.start(child_path(), args);
            QVERIFY(child.waitForFinished(60000));
            QCOMPARE(child.exitStatus(), fatal ? QProcess::CrashExit : QProcess::NormalExit);
            QFile log(log_path);
            QVERIFY(log.open(QIODevice::ReadOnly));
            logs[i] = log.readAll();
        }
        QCOMPARE(logs[1].count("Line "), lines);
        QCOMPARE(logs[1], logs[0]);
    }

    // Run by hand a line starts with the time and the level; under journald
    // (JOURNAL_STREAM names standard error) with the syslog priority that
    // journald strips. Each line of a message of several lines is prefixed.
    void prefixEachLine_data()
    {
        QTest::addColumn<QString>("journal_stream"); // "stderr": the log file's own
        QTest::addColumn<QStringList>("prefixes");
        const QString time = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ";
        const QStringList by_hand{time + "debug Child start", time + "debug iec.child: With a category", time + "info Info",
                                  time + "warning Warning 7", time + "error Two lines:", time + "error the second",
                                  time + "debug Line 0 of 1"};
        QTest::newRow("by hand") << QString() << by_hand;
        QTest::newRow("JOURNAL_STREAM of another stream") << "1:1" << by_hand;
        QTest::newRow("under journald")
            << "stderr"
            << QStringList{"<7>Child start", "<7>iec.child: With a category", "<6>Info", "<4>Warning 7", "<3>Two lines:",
                           "<3>the second", "<7>Line 0 of 1"};
    }

    void prefixEachLine()
    {
        QFETCH(QString, journal_stream);
        QFETCH(QStringList, prefixes);
        QTemporaryDir dir;
        const QString log_path = dir.filePath("log");
        QFile log(log_path);
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_MESSAGE_PATTERN");
        env.remove("JOURNAL_STREAM");
        if (journal_stream == "stderr") {
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(log_path).constData(), &st), 0);
            env.insert("JOURNAL_STREAM", QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino));
        } else if (!journal_stream.isEmpty()) {
            env.insert("JOURNAL_STREAM", journal_stream);
        }
        QProcess child;
        child.setProcessEnvironment(env);
        child.setStandardErrorFile(log_path, QIODevice::Append);
        child.start(child_path(), {"prefixed", "1"});
        QVERIFY(child.waitForFinished(60000));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), prefixes.size());
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY2(QRegularExpression("^" + prefixes[i]).match(lines[i]).hasMatch(), qPrintable(lines[i]));
    }

    // A pipe nobody reads: appends return at once, lines beyond the bound are
    // dropped and counted in their place, and logging resumes once the pipe
    // is read again.
    void fullPipeDropsWithACountAndRecovers()
    {
        int fds[2];
        QCOMPARE(::pipe(fds), 0);
        const int flags = ::fcntl(fds[1], F_GETFL);
        ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
        QByteArray filler(4096, 'x');
        int filled = 0;
        ssize_t n;
        while ((n = ::write(fds[1], filler.constData(), size_t(filler.size()))) > 0)
            filled += int(n);
        ::fcntl(fds[1], F_SETFL, flags);

        constexpr int before = 2000;
        constexpr int after = 10;
        QByteArray out;
        {
            LogWriter writer(fds[1], 4096);
            for (int i = 0; i < before; ++i)
                writer.append("Line " + QByteArray::number(i));
            std::thread reader([&] {
                char buf[65536];
                ssize_t got;
                while ((got = ::read(fds[0], buf, sizeof buf)) > 0)
                    out.append(buf, int(got));
            });
            writer.flush();
            for (int i = before; i < before + after; ++i)
                writer.append("Line " + QByteArray::number(i));
            writer.flush();
            ::close(fds[1]);
            reader.join();
        }
        ::close(fds[0]);
        QCOMPARE(out.left(filled), QByteArray(filled, 'x'));
        const QByteArray lines = out.mid(filled);
        const int dropped = dropped_in_sequence(lines, before + after);
        QVERIFY2(dropped > 0, lines.right(300).constData());
        QVERIFY(lines.endsWith(QByteArray("Line 2009\n")));
    }

    // A line of megabytes (a huge invalid message, say) is cut with a note of
    // its length, without splitting a character, and the lines after it
    // reach the descriptor while the writer runs on.
    void hugeLineIsCutAndLaterLinesFollow_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("kept");
        QTest::newRow("10 MB of ASCII") << QByteArray(10 * 1024 * 1024, 'x') << 65536;
        // "a" then two-byte characters: byte 65536 is the second of a pair.
        QByteArray umlauts = "a";
        while (umlauts.size() < 200000)
            umlauts += "\xc3\xa4";
        QTest::newRow("UTF-8 cut before a character") << umlauts << 65535;
    }

    void hugeLineIsCutAndLaterLinesFollow()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, kept);
        int fds[2];
        QCOMPARE(::pipe(fds), 0);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        QByteArray out;
        {
            LogWriter writer(fds[1]);
            writer.append("before");
            // The writer is idle again when the long line comes.
            QTRY_VERIFY_WITH_TIMEOUT((read_available(fds[0], out), out == "before\n"), 10000);
            writer.append(line);
            writer.append("after");
            QTRY_VERIFY_WITH_TIMEOUT((read_available(fds[0], out), out.endsWith("\nafter\n")), 10000);
        }
        ::close(fds[1]);
        ::close(fds[0]);
        const QByteArray expected = "before\n" + line.left(kept) + " [line cut, "
                                    + QByteArray::number(line.size()) + " bytes in all]\nafter\n";
        QCOMPARE(out.size(), expected.size());
        QVERIFY(out == expected);
    }

    // The real handler on standard error, a FIFO that the test does not read:
    // the child logs more than the bound and gets on, and at exit writes
    // what it kept and the count of what it dropped.
    void blockedStandardErrorDoesNotHoldTheLogger()
    {
        QTemporaryDir dir;
        const QByteArray fifo = QFile::encodeName(dir.filePath("stderr"));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        const int fd = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(fd >= 0);
        constexpr int lines = 100000; // about 7 MB
        QProcess child;
        child.setStandardErrorFile(dir.filePath("stderr"));
        child.start(child_path(), {"writer", QString::number(lines)});
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += child.readAllStandardOutput()).contains("done"), 60000);

        QByteArray log;
        QDeadlineTimer deadline(60000);
        for (;;) {
            const bool ended = child.state() == QProcess::NotRunning;
            read_available(fd, log);
            if (ended || deadline.hasExpired())
                break;
            child.waitForFinished(20);
        }
        ::close(fd);
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(log.startsWith("Child start"));
        QVERIFY(log.contains("\nLog lines dropped: "));
        QVERIFY(dropped_in_sequence(log, lines) > 0);
    }
};

QTEST_GUILESS_MAIN(TestLogWriter)
#include "test_log_writer.moc"
