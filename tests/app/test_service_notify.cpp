#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The service manager's end: a Unix datagram socket of the test, given to
// the daemon as NOTIFY_SOCKET. Each datagram is kept with the kernel's
// time of arrival.
class NotifySocket {
public:
    struct Message {
        qint64 arrival_ms;
        QByteArray text;
    };

    explicit NotifySocket(const QString &path) : path_(QFile::encodeName(path))
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.constData(), sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~NotifySocket() { ::close(fd_); }

    bool bound() const { return bound_; }
    QString path() const { return QFile::decodeName(path_); }

    // Reads what has arrived; returns all messages so far.
    const QList<Message> &messages()
    {
        for (;;) {
            char data[4096];
            char control[CMSG_SPACE(sizeof(timeval))];
            iovec io{data, sizeof data};
            msghdr header{};
            header.msg_iov = &io;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &header, 0);
            if (n < 0)
                break;
            qint64 arrival_ms = -1;
            for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                    timeval tv;
                    std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
                    arrival_ms = qint64(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
                }
            }
            received_.append({arrival_ms, QByteArray(data, int(n))});
        }
        return received_;
    }

    // The messages that hold the line `line` (one KEY=VALUE of a datagram).
    QList<Message> with_line(const QByteArray &line)
    {
        QList<Message> found;
        for (const Message &m : messages()) {
            if (m.text.split('\n').contains(line))
                found.append(m);
        }
        return found;
    }

    // The value of the last STATUS= so far.
    QByteArray last_status()
    {
        QByteArray status;
        for (const Message &m : messages()) {
            for (const QByteArray &line : m.text.split('\n')) {
                if (line.startsWith("STATUS="))
                    status = line.mid(7);
            }
        }
        return status;
    }

private:
    QByteArray path_;
    int fd_ = -1;
    bool bound_ = false;
    QList<Message> received_;
};

} // namespace

// The real daemon under a service manager of the test's own.
class TestServiceNotify : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    void start(QProcess &daemon, const NotifySocket &socket, const QString &work_dir,
               const QMap<QString, QString> &extra_env = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("NOTIFY_SOCKET", socket.path());
        // The test hooks report at debug.
        env.insert("QT_LOGGING_RULES", "default.debug=true");
        for (auto it = extra_env.begin(); it != extra_env.end(); ++it)
            env.insert(it.key(), it.value());
        daemon.setProcessEnvironment(env);
        daemon.setWorkingDirectory(work_dir);
        daemon.setProcessChannelMode(QProcess::MergedChannels);
        daemon.start(qEnvironmentVariable("IEC_BINARY_DIR") + "/bin/iec_controller", QStringList());
        QVERIFY2(daemon.waitForStarted(10000), qPrintable(daemon.errorString()));
    }

    static void stop(QProcess &daemon)
    {
        daemon.terminate();
        if (!daemon.waitForFinished(10000))
            daemon.kill();
        daemon.waitForFinished(10000);
    }

private Q_SLOTS:
    // READY=1 with a summary, the summary again when it changes (bus up, a
    // master connected), and watchdog pings at half WATCHDOG_USEC.
    void readyStatusAndPings()
    {
        QTemporaryDir work;
        NotifySocket socket(dir.filePath("notify-ready"));
        QVERIFY(socket.bound());
        QProcess daemon;
        start(daemon, socket, work.path(), {{"WATCHDOG_USEC", "400000"}});

        QTRY_COMPARE_WITH_TIMEOUT(socket.with_line("READY=1").size(), 1, 20000);
        const QByteArray ready = socket.with_line("READY=1").first().text;
        QVERIFY2(ready.contains("\nSTATUS=masters 0, meters 1, bus: scada data "), ready.constData());

        QTRY_VERIFY_WITH_TIMEOUT(socket.last_status().endsWith("scada data connected, settings connected"),
                                 20000);
        QTcpSocket master;
        master.connectToHost(QHostAddress::LocalHost, 2404);
        QVERIFY(master.waitForConnected(5000));
        QTRY_COMPARE_WITH_TIMEOUT(socket.last_status(),
                                  QByteArray("masters 1, meters 1, bus: scada data connected, settings connected"),
                                  10000);
        QTRY_VERIFY_WITH_TIMEOUT(socket.with_line("WATCHDOG=1").size() >= 5, 10000);
        stop(daemon);
    }

    // The pings come from the event loop: while it stalls, none come.
    void stalledLoopStopsThePings()
    {
        constexpr int stall_ms = 2000;
        QTemporaryDir work;
        NotifySocket socket(dir.filePath("notify-stall"));
        QVERIFY(socket.bound());
        QProcess daemon;
        start(daemon, socket, work.path(),
              {{"WATCHDOG_USEC", "400000"}, {"IEC_TEST_STALL_MAIN_LOOP_MS", QString::number(stall_ms)}});
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += daemon.readAll()).contains("Test hook: the event loop goes on"), 20000);
        const int before = socket.with_line("WATCHDOG=1").size();
        QVERIFY(before >= 2);
        QTRY_VERIFY_WITH_TIMEOUT(socket.with_line("WATCHDOG=1").size() >= before + 3, 10000);

        const QList<NotifySocket::Message> pings = socket.with_line("WATCHDOG=1");
        qint64 longest_gap = 0;
        for (int i = 1; i < pings.size(); ++i)
            longest_gap = std::max(longest_gap, pings[i].arrival_ms - pings[i - 1].arrival_ms);
        QVERIFY2(longest_gap >= stall_ms - 50, qPrintable(QString::number(longest_gap)));
        stop(daemon);
    }

    // A server that cannot listen: READY all the same (the bus side runs),
    // with the reason in the status.
    void serverFailureIsInTheStatus()
    {
        QTcpServer occupant;
        QVERIFY(occupant.listen(QHostAddress::AnyIPv4, 2404));
        QTemporaryDir work;
        NotifySocket socket(dir.filePath("notify-failed"));
        QVERIFY(socket.bound());
        QProcess daemon;
        start(daemon, socket, work.path());
        QTRY_COMPARE_WITH_TIMEOUT(socket.with_line("READY=1").size(), 1, 20000);
        const QByteArray ready = socket.with_line("READY=1").first().text;
        QVERIFY2(ready.contains("\nSTATUS=IEC 104 server not started: The bound address is already in use; "
                                "masters 0, meters 1, bus: "),
                 ready.constData());
        stop(daemon);
    }
};

QTEST_GUILESS_MAIN(TestServiceNotify)
#include "test_service_notify.moc"
