// Settings writes through the real daemon and broker when the file cannot be saved (a directory
// that takes no new file, a read-only file system, a full disk), the checks of a write, and
// how often one write touches the file.
#include "bus_listener.h"
#include "e2e_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUuid>
#include <QtTest>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char settings_key[] = "cmd.in.iec104";
const char web_route[] = "iec_test.settings_save";
const char meters_file[] = "meters_for_scada.xml";


// True only when the program ends within 10 s, normally, with exit code 0; callers either report
// the failure as a skip reason or ignore it.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
           && process.exitCode() == 0;
}

// Empty on a failure to open, which compares as different from any saved content.
QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Zero when stat fails; used to tell a save in place, which keeps the inode, from a rename onto
// the file.
ino_t inode_of(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// True when every key of `expected` has the same value in `actual` (objects compared by key).
bool contains(const QJsonValue &actual, const QJsonValue &expected)
{
    if (!expected.isObject() || !actual.isObject())
        return actual == expected;
    const QJsonObject have = actual.toObject();
    const QJsonObject want = expected.toObject();
    for (auto it = want.begin(); it != want.end(); ++it) {
        if (!have.contains(it.key()) || !contains(have.value(it.key()), it.value()))
            return false;
    }
    return true;
}

// How the save is made to fail; none saves normally.
enum class Fault { none, immutable_directory, immutable_directory_and_file, read_only_mount, full_disk, nearly_full_disk };

// The working directory of the daemon with a fault that can be switched on and off; undoes
// everything when it goes.
class WorkDir {
public:
    // The path is created at once so later mounts and writes have a directory to work on.
    explicit WorkDir(const QString &path) : path_(path) { QDir().mkpath(path); }
    // The fault is cleared first, so an immutable flag or a read-only mount does not block the
    // cleanup.
    ~WorkDir()
    {
        clear();
        // Lazily: the daemon may still have its working directory there.
        if (mounted_)
            run("umount", {"-l", path_});
    }

    QString path() const { return path_; }
    QString file() const { return path_ + "/" + meters_file; }

    // Before the daemon starts: a mount must be under its working directory from the start.
    QString prepare(Fault fault)
    {
        fault_ = fault;
        if (fault == Fault::full_disk || fault == Fault::nearly_full_disk) {
            if (!run("mount", {"-t", "tmpfs", "-o", "size=256k", "tmpfs", path_}))
                return "cannot mount a tmpfs (needs root)";
            mounted_ = true;
        }
        if (fault == Fault::read_only_mount) {
            if (!run("mount", {"--bind", path_, path_}))
                return "cannot bind-mount (needs root)";
            mounted_ = true;
        }
        return QString();
    }

    // With the daemon running: the fault on (a remount reaches the daemon's working directory,
    // a new mount would not).
    QString arrange()
    {
        switch (fault_) {
        case Fault::none:
            return QString();
        case Fault::immutable_directory:
            // An immutable directory takes no new entry or rename, but the file in it can still be
            // rewritten.
            return run("chattr", {"+i", path_}) ? QString() : "chattr +i not possible here";
        case Fault::immutable_directory_and_file:
            // Both the file and the directory immutable leave no way to save.
            return run("chattr", {"+i", file()}) && run("chattr", {"+i", path_})
                       ? QString()
                       : "chattr +i not possible here";
        case Fault::read_only_mount:
            // Only a bind mount can be remounted read-only while the daemon holds its working
            // directory inside it.
            return run("mount", {"-o", "remount,ro,bind", path_}) ? QString()
                                                                 : "cannot remount read-only";
        case Fault::full_disk:
        case Fault::nearly_full_disk: {
            // Fills the tmpfs with 4096-byte blocks until a write or flush falls short.
            QFile filler(path_ + "/filler");
            if (!filler.open(QIODevice::WriteOnly))
                return "cannot fill the tmpfs";
            const QByteArray block(4096, 'x');
            while (filler.write(block) == block.size() && filler.flush()) {
            }
            // Room for the start of the file only: the write is cut short.
            if (fault_ == Fault::nearly_full_disk)
                filler.resize(filler.size() - block.size());
            return QString();
        }
        }
        return QString();
    }

    // The fault off again.
    void clear()
    {
        run("chattr", {"-i", path_});
        run("chattr", {"-i", file()});
        if (fault_ == Fault::read_only_mount)
            run("mount", {"-o", "remount,rw,bind", path_});
        QFile::remove(path_ + "/filler");
    }

private:
    QString path_;
    // Set by prepare and read by arrange and clear, so prepare must come first.
    Fault fault_ = Fault::none;
    // Set only after a successful mount, so the destructor unmounts only what was mounted.
    bool mounted_ = false;
};

// Counts what happens to meters_for_scada.xml in its directory: files renamed onto it, and
// opens of it (a save in place, or a read back).
class FileEvents {
public:
    // A non-blocking inotify watch on the directory for renames onto a name and opens; a failed
    // init leaves valid false.
    explicit FileEvents(const QString &dir)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            inotify_add_watch(fd_, QFile::encodeName(dir).constData(), IN_MOVED_TO | IN_OPEN);
    }
    ~FileEvents()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool valid() const { return fd_ >= 0; }

    // Reads until read returns 0 or -1, which on the non-blocking descriptor means the queue is
    // empty, counting only events that name meters_file.
    void drain()
    {
        // Aligned so each inotify_event header in the buffer can be read in place.
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return;
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->len > 0 && qstrcmp(event->name, meters_file) == 0) {
                    if (event->mask & IN_MOVED_TO)
                        ++replaced;
                    if (event->mask & IN_OPEN)
                        ++opened;
                }
                // Each event is its header followed by len bytes of name, so the next one starts
                // after both.
                at += ssize_t(sizeof(inotify_event)) + event->len;
            }
        }
    }

    // A save that writes a new file and renames it onto meters_for_scada.xml adds one here.
    int replaced = 0;
    // A save in place or a read of the file adds one here.
    int opened = 0;

private:
    int fd_ = -1;
};

} // namespace

// Lets Fault be a column of the test data.
Q_DECLARE_METATYPE(Fault)

class TestE2eSettingsSave : public QObject {
    Q_OBJECT

    BusClient bus;

    // Returns only the data object of the reply, or an empty object when the publish fails.
    QJsonObject settings(BusListener &replies, const QString &msg_type, const QJsonValue &data)
    {
        const QJsonObject request{{"msg_type", msg_type},
                                  {"cmd_id", QUuid::createUuid().toString()},
                                  {"sender", web_route},
                                  {"data", data}};
        if (!bus.publish(bus_defaults::exchange, settings_key,
                         QJsonDocument(request).toJson(QJsonDocument::Compact)))
            return {};
        return QJsonDocument::fromJson(replies.take()).object().value("data").toObject();
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY2(bus.connect(), qPrintable(bus.lastError())); }
    void init() { QVERIFY(bus.purge(bus_defaults::settings_queue)); }

    void write_data()
    {
        // Each row gives the fault, the request, what its reply must contain, the save reason
        // expected, what a read must then contain, and whether the file's bytes change.
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply");     // expected within the reply's data
        QTest::addColumn<QString>("reason");      // within errors.save.reason; empty: saved
        QTest::addColumn<QByteArray>("read");      // expected within the read document after
        QTest::addColumn<bool>("file_changed");

        const QByteArray change = R"({"meters": {"1001": {"action_type": "update",
            "asdu_ca": 9}}, "time_zone_uspd": 7200})";
        const QByteArray changed = R"({"time_zone_uspd": 7200, "meters": {"1001": {"asdu_ca": 9}}})";
        // The starting values from two_meters that a read must still show after a failed save.
        const QByteArray unchanged = R"({"time_zone_uspd": 10800, "meters": {"1001": {"asdu_ca": 4},
            "1002": {"asdu_ca": 5}}})";

        QTest::newRow("saved") << Fault::none << change << QByteArray(R"({"write_result": true})")
                               << QString() << changed << true;
        // The save falls back to writing the file in place; the inode check below shows no new
        // file replaced it.
        QTest::newRow("directory takes no new file: written in place")
            << Fault::immutable_directory << change << QByteArray(R"({"write_result": true})")
            << QString() << changed << true;
        QTest::newRow("directory and file immutable")
            << Fault::immutable_directory_and_file << change
            << QByteArray(R"({"write_result": false})") << QString("not permitted") << unchanged
            << false;
        QTest::newRow("read-only file system")
            << Fault::read_only_mount << change << QByteArray(R"({"write_result": false})")
            << QString("Read-only file system") << unchanged << false;
        QTest::newRow("full disk")
            << Fault::full_disk << change << QByteArray(R"({"write_result": false})")
            << QString("No space left on device") << unchanged << false;
        QTest::newRow("disk with room for part of the file")
            << Fault::nearly_full_disk << change << QByteArray(R"({"write_result": false})")
            << QString("No space left on device") << unchanged << false;
        // Only a global key is written; on failure the in-memory value also stays false.
        QTest::newRow("global key alone on a full disk")
            << Fault::full_disk << QByteArray(R"({"clock_synchronization": true})")
            << QByteArray(R"({"write_result": false})") << QString("No space left on device")
            << QByteArray(R"({"clock_synchronization": false})") << false;
        // A validation refusal names the meter and the empty parameters, and no save is tried.
        QTest::newRow("append with empty meter_params")
            << Fault::none
            << QByteArray(R"({"meters": {"3000": {"action_type": "append", "asdu_ca": 7,
                 "meter_params": {}}}})")
            << QByteArray(R"({"write_result": false, "errors": {"meter_params": {},
                 "modem_id": 3000}})")
            << QString() << QByteArray(R"({"meters": {"1001": {"asdu_ca": 4}}})") << false;
        // The CA is already held by meter 1002, which the error names as exist_modem.
        QTest::newRow("append without parameters at a CA in use")
            << Fault::none
            << QByteArray(R"({"meters": {"3000": {"action_type": "append", "asdu_ca": 5}}})")
            << QByteArray(R"({"write_result": false, "errors": {"asdu_ca": 5,
                 "exist_modem": 1002, "modem_id": 3000}})")
            << QString() << QByteArray(R"({"meters": {"1002": {"asdu_ca": 5}}})") << false;
        // The second append is refused against the first, though neither is in the file yet.
        QTest::newRow("two entries claim one new CA")
            << Fault::none
            << QByteArray(R"({"meters": {"3000": {"action_type": "append", "asdu_ca": 1500},
                 "3001": {"action_type": "append", "asdu_ca": 1500}}})")
            << QByteArray(R"({"write_result": false, "errors": {"asdu_ca": 1500,
                 "exist_modem": 3000, "modem_id": 3001}})")
            << QString() << QByteArray(R"({"meters": {"1001": {"asdu_ca": 4}}})") << false;
        // The meter update is applied and saved, while common_asdu 0 is refused and reads back as
        // -1.
        QTest::newRow("common ASDU that pushes a meter beyond 24 bits")
            << Fault::none
            << QByteArray(R"({"meters": {"1001": {"action_type": "update", "asdu_ca": 10000}},
                 "common_asdu": 0})")
            << QByteArray(R"({"write_result": false, "errors": {"common_asdu": 0}})")
            << QString() << QByteArray(R"({"common_asdu": -1, "meters": {"1001":
                 {"asdu_ca": 10000}}})") << true;
    }

    void write()
    {
        QFETCH(Fault, fault);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        QFETCH(QString, reason);
        QFETCH(QByteArray, read);
        QFETCH(bool, file_changed);

        DaemonProcess daemon;
        // The work directory lies under the daemon's directory, and prepare runs before start so
        // any mount is already under the daemon's working directory.
        WorkDir work(daemon.dir() + "/work");
        const QString skip = work.prepare(fault);
        if (!skip.isEmpty())
            QSKIP(qPrintable(skip));
        QVERIFY(write_meters_xml(work.path(), two_meters()));
        daemon.set_working_dir(work.path());
        BusListener replies;
        QVERIFY2(replies.listen(bus_defaults::exchange, web_route), qPrintable(replies.lastError()));
        QVERIFY(daemon.start());
        // Taken after start and before the fault, so the comparisons below cover only the write
        // under test.
        const QByteArray before = read_file(work.file());
        const ino_t inode_before = inode_of(work.file());
        const QString not_arranged = work.arrange();
        if (!not_arranged.isEmpty())
            QSKIP(qPrintable(not_arranged));

        const QJsonObject answer =
            settings(replies, "iec_data_write", QJsonDocument::fromJson(request).object());
        QVERIFY2(contains(answer, QJsonDocument::fromJson(reply).object()),
                 QJsonDocument(answer).toJson().constData());
        // A failed save is reported under errors.save with the file name and a reason text.
        const QJsonObject save_error = answer.value("errors").toObject().value("save").toObject();
        if (reason.isEmpty()) {
            QVERIFY(save_error.isEmpty());
        } else {
            QCOMPARE(save_error.value("file").toString(), QString(meters_file));
            QVERIFY2(save_error.value("reason").toString().contains(reason),
                     qPrintable(save_error.value("reason").toString()));
        }
        QCOMPARE(read_file(work.file()) != before, file_changed);
        // In place means the same inode: the directory took no new file to rename.
        if (fault == Fault::immutable_directory)
            QCOMPARE(inode_of(work.file()), inode_before);

        // Memory holds what the file holds, also after a failed save.
        const QJsonObject document = settings(replies, "iec_data_read", QJsonObject());
        QVERIFY2(contains(document, QJsonDocument::fromJson(read).object()),
                 QJsonDocument(document).toJson().constData());

        // Once the fault is gone the same write is saved; a restart reads back what was in
        // memory.
        work.clear();
        // Only rows that failed for a save reason are repeated; rows refused by validation would
        // be refused again.
        if (!reason.isEmpty()) {
            QCOMPARE(settings(replies, "iec_data_write", QJsonDocument::fromJson(request).object())
                         .value("write_result"),
                     QJsonValue(true));
        }
        // Read before the restart and compared after it, so the file holds what memory held.
        const QJsonObject in_memory = settings(replies, "iec_data_read", QJsonObject());
        daemon.stop();
        QVERIFY(daemon.start());
        QCOMPARE(settings(replies, "iec_data_read", QJsonObject()), in_memory);
    }

    // One request with meters and four global keys writes the file once and never reads it.
    void one_save_per_request()
    {
        DaemonProcess daemon;
        QVERIFY(write_meters_xml(daemon.dir(), two_meters()));
        BusListener replies;
        QVERIFY(replies.listen(bus_defaults::exchange, web_route));
        QVERIFY(daemon.start());
        // Created after start, so the daemon's own reads at startup are not counted.
        FileEvents events(daemon.dir());
        QVERIFY(events.valid());

        const QJsonObject answer = settings(replies, "iec_data_write", QJsonDocument::fromJson(R"({
            "meters": {"1001": {"action_type": "update", "asdu_ca": 9},
                       "1002": {"action_type": "remove_meter"}},
            "meter_timeout": 300, "common_asdu": 2, "clock_synchronization": true,
            "time_zone_uspd": 7200})").object());
        QCOMPARE(answer, (QJsonObject{{"write_result", true}}));
        // Collects the events of the write that has already been answered.
        events.drain();
        // One rename onto the file for the whole request, and no open of it, so it was neither
        // written in place nor read back.
        QCOMPARE(events.replaced, 1);
        QCOMPARE(events.opened, 0);
        // The global meter_timeout went into the same saved file.
        QVERIFY(read_file(daemon.dir() + "/" + meters_file).contains("meter_timeout=\"300\""));
    }

};

QTEST_GUILESS_MAIN(TestE2eSettingsSave)
#include "test_e2e_settings_save.moc"
