#include "log_writer.h"

#include <QString>

#include <atomic>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace {

std::atomic<LogWriter *> active{nullptr};

// The text of Qt's default handler: the formatted message and a newline in
// the local encoding; a message the pattern leaves null prints nothing.
void handle_message(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString text = qFormatLogMessage(type, context, message);
    LogWriter *writer = active.load();
    if (text.isNull() || !writer)
        return;
    writer->append(text.toLocal8Bit());
    if (type == QtFatalMsg)
        writer->flush(); // Qt aborts when the handler returns
}

} // namespace

LogWriter::LogWriter(int fd, std::size_t limit) : fd(fd), limit(limit), writer([this] { run(); })
{
}

LogWriter::~LogWriter()
{
    if (installed) {
        qInstallMessageHandler(previous);
        active.store(nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        note_dropped();
        stopping = true;
    }
    wake_writer.notify_one();
    writer.join();
}

void LogWriter::install()
{
    active.store(this);
    previous = qInstallMessageHandler(handle_message);
    installed = true;
}

void LogWriter::append(const QByteArray &line)
{
    bool was_empty = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (std::size_t(pending.size()) + std::size_t(line.size()) + 1 > limit) {
            ++dropped;
            return;
        }
        note_dropped();
        was_empty = pending.isEmpty();
        pending += line;
        pending += '\n';
        ++appended;
    }
    // The writer waits only while nothing is pending.
    if (was_empty)
        wake_writer.notify_one();
}

void LogWriter::flush()
{
    std::unique_lock<std::mutex> lock(mutex);
    note_dropped();
    const std::uint64_t target = appended;
    wake_writer.notify_one();
    written_up_to.wait(lock, [&] { return written >= target; });
}

// Called with the mutex held. The notice may pass the limit by its own length.
void LogWriter::note_dropped()
{
    if (dropped == 0)
        return;
    pending += "Log lines dropped: " + QByteArray::number(qulonglong(dropped)) + '\n';
    ++appended;
    dropped = 0;
}

void LogWriter::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake_writer.wait(lock, [this] { return !pending.isEmpty() || stopping; });
        if (pending.isEmpty())
            return;
        QByteArray batch;
        batch.swap(pending);
        const std::uint64_t batch_end = appended;
        lock.unlock();
        write_all(batch);
        lock.lock();
        written = batch_end;
        written_up_to.notify_all();
    }
}

// A batch that the descriptor refuses (closed, full disk) is lost; logging
// goes on with the next one.
void LogWriter::write_all(const QByteArray &batch)
{
    const char *data = batch.constData();
    std::size_t left = std::size_t(batch.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n > 0) {
            data += n;
            left -= std::size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, -1);
        } else {
            return;
        }
    }
}
