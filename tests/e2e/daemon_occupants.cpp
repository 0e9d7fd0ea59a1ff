#include "daemon_occupants.h"

#include "bus_client.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStringList>
#include <QtTest>

#include <unistd.h>

namespace {

constexpr quint16 broker_port = 5672;

QByteArray read_proc(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray link(const QString &path)
{
    char target[4096];
    const ssize_t n = ::readlink(path.toLocal8Bit().constData(), target, sizeof target);
    return n > 0 ? QByteArray(target, int(n)) : QByteArray();
}

QList<pid_t> processes()
{
    QList<pid_t> out;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const pid_t pid = pid_t(entry.toInt(&ok));
        if (ok)
            out << pid;
    }
    return out;
}

// This process and those it started.
bool ours(pid_t pid)
{
    if (pid == ::getpid())
        return true;
    const QByteArray stat = read_proc(QStringLiteral("/proc/%1/stat").arg(pid));
    // "pid (comm) state ppid ...": comm may hold spaces, so read after its ')'.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 && fields[1].toInt() == ::getpid();
}

QString describe(pid_t pid)
{
    QByteArray command = read_proc(QStringLiteral("/proc/%1/cmdline").arg(pid));
    command.replace('\0', ' ');
    const QByteArray cwd = link(QStringLiteral("/proc/%1/cwd").arg(pid));
    return QStringLiteral("pid %1 (%2, in %3)")
        .arg(pid)
        .arg(QString::fromUtf8(command.trimmed()), QString::fromUtf8(cwd));
}

// Socket inodes of /proc/net/tcp{,6} lines whose state is state and whose local
// (or, with remote, remote) port is port.
QSet<QByteArray> socket_inodes(quint16 port, const char *state, bool remote)
{
    QSet<QByteArray> inodes;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const QList<QByteArray> lines = read_proc(table).split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> f = lines[i].simplified().split(' ');
            if (f.size() < 10 || f[3] != state)
                continue;
            const QByteArray address = remote ? f[2] : f[1];
            if (address.mid(address.indexOf(':') + 1).toUInt(nullptr, 16) == port)
                inodes << "socket:[" + f[9] + "]";
        }
    }
    return inodes;
}

// Other processes with a file descriptor on one of the sockets.
QList<pid_t> socket_holders(const QSet<QByteArray> &inodes)
{
    QList<pid_t> out;
    if (inodes.isEmpty())
        return out;
    for (pid_t pid : processes()) {
        const QString fd_dir = QStringLiteral("/proc/%1/fd").arg(pid);
        for (const QString &fd : QDir(fd_dir).entryList(QDir::System | QDir::NoDotAndDotDot)) {
            if (inodes.contains(link(fd_dir + '/' + fd))) {
                if (!ours(pid))
                    out << pid;
                break;
            }
        }
    }
    return out;
}

QList<pid_t> running_daemons()
{
    QList<pid_t> out;
    for (pid_t pid : processes()) {
        const QByteArray exe = link(QStringLiteral("/proc/%1/exe").arg(pid));
        if (exe.mid(exe.lastIndexOf('/') + 1).startsWith("iec_controller") && !ours(pid))
            out << pid;
    }
    return out;
}

} // namespace

QString daemon_occupants(quint16 iec_port)
{
    QStringList found;
    for (pid_t pid : socket_holders(socket_inodes(iec_port, "0A", false)))
        found << QStringLiteral("port %1 is listened on by %2").arg(iec_port).arg(describe(pid));
    for (pid_t pid : running_daemons())
        found << QStringLiteral("the single-instance guard is held by %1").arg(describe(pid));
    BusClient bus;
    if (bus.connect()) {
        for (const char *queue : {bus_defaults::scada_queue, bus_defaults::settings_queue}) {
            // A daemon of this test that has just stopped may still be leaving the queue.
            int consumers = 0;
            if (QTest::qWaitFor([&] { return (consumers = bus.consumers(queue)) == 0; }, 5000))
                continue;
            QStringList clients;
            for (pid_t pid : socket_holders(socket_inodes(broker_port, "01", true)))
                clients << describe(pid);
            found << QStringLiteral("queue %1 has %2 consumer(s); local bus clients: %3")
                         .arg(queue)
                         .arg(consumers)
                         .arg(clients.isEmpty() ? QStringLiteral("none") : clients.join("; "));
        }
    }
    return found.join('\n');
}
