/*
 * Counts the calling thread's system-call entries with a perf counter on the raw_syscalls
 * sys_enter tracepoint, whose id is read from tracefs at either of two mount points. The
 * constructor opens the counter disabled; start() zeroes and enables it, and stop() disables it
 * and reads the total, giving 0 on a short read. When tracefs is missing or the open fails, fd_
 * stays negative and error_ says why.
 */
#include "syscall_counter.h"

#include <QFile>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The id of the tracepoint, where tracefs is mounted.
long tracepointId()
{
    for (const char *path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly))
            return file.readAll().trimmed().toLong();
    }
    return -1;
}

} // namespace

SyscallCounter::SyscallCounter()
{
    const long id = tracepointId();
    if (id < 0) {
        error_ = QStringLiteral("no tracefs (as root: mount -t tracefs nodev /sys/kernel/tracing)");
        return;
    }
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = uint64_t(id);
    attr.disabled = 1;
    attr.exclude_hv = 1;
    // pid 0 with cpu -1 means the calling thread on any CPU, with no group fd and no flags.
    fd_ = int(syscall(SYS_perf_event_open, &attr, 0 /* this thread */, -1, -1, 0));
    if (fd_ < 0)
        error_ = QStringLiteral("perf_event_open: %1").arg(QString::fromLocal8Bit(strerror(errno)));
}

SyscallCounter::~SyscallCounter()
{
    if (fd_ >= 0)
        close(fd_);
}

void SyscallCounter::start()
{
    ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
}

uint64_t SyscallCounter::stop()
{
    ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    uint64_t count = 0;
    if (read(fd_, &count, sizeof count) != sizeof count)
        return 0;
    return count;
}
