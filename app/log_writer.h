#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

// Writes log lines to a file descriptor from a thread of its own, so that a
// slow or stalled standard error never holds up the thread that logs.
// Lines are collected in memory and written in batches, one write() per
// batch where the descriptor takes it. At most `limit` bytes wait; lines
// beyond that are dropped and their number is logged in their place. Up to
// twice the limit is held while one batch is being written.
//
// install() makes it the Qt message handler with the text Qt's default
// handler prints. The destructor writes everything still waiting and puts
// the previous handler back; destroy it after every thread that logs ended.
class LogWriter {
public:
    explicit LogWriter(int fd, std::size_t limit = 4 * 1024 * 1024);
    ~LogWriter();
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    void install();
    // Queues one line (a newline is added); never waits for the descriptor.
    void append(const QByteArray &line);
    // Returns once everything queued before the call is written.
    void flush();

private:
    void run();
    void write_all(const QByteArray &batch);
    void note_dropped();

    const int fd;
    const std::size_t limit;
    std::mutex mutex;
    std::condition_variable wake_writer;
    std::condition_variable written_up_to;
    QByteArray pending;
    std::uint64_t appended = 0; // lines queued so far
    std::uint64_t written = 0;  // of those, lines written
    std::uint64_t dropped = 0;  // since the last notice
    bool stopping = false;
    bool installed = false;
    QtMessageHandler previous = nullptr;
    std::thread writer;
};
