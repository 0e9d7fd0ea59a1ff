#include "log_writer.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace {

std::atomic<LogWriter *> active{nullptr};
std::atomic<log_prefix::Style> prefix_style{log_prefix::Style::none};

// The text of Qt's default handler: the formatted message and a newline in
// the local encoding; a message the pattern leaves null prints nothing.
void handle_message(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString text = qFormatLogMessage(type, context, message);
    LogWriter *writer = active.load();
    if (text.isNull() || !writer)
        return;
    writer->append(log_prefix::apply(prefix_style.load(), type, text.toLocal8Bit()));
    if (type == QtFatalMsg)
        writer->flush(); // Qt aborts when the handler returns
}

} // namespace

LogWriter::LogWriter(int fd, std::size_t limit, int line_limit)
    : fd(fd), limit(limit), line_limit(line_limit), writer([this] { run(); })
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

void LogWriter::install(log_prefix::Style prefix)
{
    prefix_style.store(prefix);
    active.store(this);
    previous = qInstallMessageHandler(handle_message);
    installed = true;
}

void LogWriter::append(const QByteArray &line)
{
    const QByteArray text = bounded(line);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (std::size_t(pending.size()) + std::size_t(text.size()) + 1 > limit) {
            ++dropped;
        } else {
            note_dropped();
            pending += text;
            pending += '\n';
            ++appended;
        }
        // Whatever happened to this line, a writer that waits for lines is
        // woken once there are some, and a gathering one once a batch is full.
        wake = (waiting == Waiting::first_line && !pending.isEmpty())
               || (waiting == Waiting::batch && pending.size() >= batch_bytes);
        if (wake)
            waiting = Waiting::nothing;
    }
    if (wake)
        wake_writer.notify_one();
}

void LogWriter::flush()
{
    std::unique_lock<std::mutex> lock(mutex);
    note_dropped();
    const std::uint64_t target = appended;
    flush_up_to = std::max(flush_up_to, target);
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

// Cut where no UTF-8 character is split.
QByteArray LogWriter::bounded(const QByteArray &line) const
{
    if (line.size() <= line_limit)
        return line;
    int end = line_limit;
    while (end > 0 && (uchar(line.at(end)) & 0xC0) == 0x80)
        --end;
    return line.left(end) + " [line cut, " + QByteArray::number(line.size()) + " bytes in all]";
}

void LogWriter::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        waiting = Waiting::first_line;
        wake_writer.wait(lock, [this] { return !pending.isEmpty() || stopping; });
        if (pending.isEmpty()) {
            waiting = Waiting::nothing;
            return;
        }
        waiting = Waiting::batch;
        wake_writer.wait_for(lock, gather, [this] {
            return stopping || flush_up_to > written || pending.size() >= batch_bytes;
        });
        waiting = Waiting::nothing;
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
