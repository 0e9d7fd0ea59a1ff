#pragma once

#include "log_prefix.h"

#include <QByteArray>
#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

// Writes log lines to a file descriptor from a thread of its own, so that a
// slow or stalled standard error never holds up the thread that logs.
// Lines are collected in memory and written in batches, one write() per
// batch where the descriptor takes it. The first line after a quiet spell
// wakes the writer, which then lets lines gather for up to `gather` (or
// until `batch_bytes` wait), so that a burst of lines costs one wake-up, not
// one per line. At most `limit` bytes wait; lines beyond that are dropped
// and their number is logged in their place. Up to twice the limit is held
// while one batch is being written. A line longer than `line_limit` bytes
// (outside text can be megabytes) is cut there, with a note of its length.
//
// install() makes it the Qt message handler with the text Qt's default
// handler prints, each line after the prefix of the given style. The destructor writes everything still waiting and puts
// the previous handler back; destroy it after every thread that logs ended.
class LogWriter {
public:
    static constexpr std::size_t default_limit = 4 * 1024 * 1024;
    static constexpr int default_line_limit = 64 * 1024;
    static constexpr std::chrono::milliseconds gather{10};
    static constexpr int batch_bytes = 64 * 1024;

    explicit LogWriter(int fd, std::size_t limit = default_limit, int line_limit = default_line_limit);
    ~LogWriter();
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    void install(log_prefix::Style prefix = log_prefix::Style::none);
    // Queues one line (a newline is added), cut to the line limit; never
    // waits for the descriptor.
    void append(const QByteArray &line);
    // Returns once everything queued before the call is written.
    void flush();

private:
    void run();
    void write_all(const QByteArray &batch);
    void note_dropped();
    QByteArray bounded(const QByteArray &line) const;

    const int fd;
    const std::size_t limit;
    const int line_limit;
    std::mutex mutex;
    std::condition_variable wake_writer;
    std::condition_variable written_up_to;
    QByteArray pending;
    std::uint64_t appended = 0; // lines queued so far
    std::uint64_t written = 0;  // of those, lines written
    std::uint64_t dropped = 0;  // since the last notice
    std::uint64_t flush_up_to = 0; // lines a flush() waits for
    // What the writer waits for: the first line, or the end of gathering.
    enum class Waiting { nothing, first_line, batch } waiting = Waiting::nothing;
    bool stopping = false;
    bool installed = false;
    QtMessageHandler previous = nullptr;
    std::thread writer;
};
