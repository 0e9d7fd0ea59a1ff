#pragma once

#include <QString>

#include <cstdint>

// Counts the system calls one thread makes (the raw_syscalls:sys_enter tracepoint through
// perf_event_open), while enabled. Needs root or a low perf_event_paranoid and tracefs.
class SyscallCounter {
public:
    // The calling thread's calls.
    SyscallCounter();
    ~SyscallCounter();
    SyscallCounter(const SyscallCounter &) = delete;
    SyscallCounter &operator=(const SyscallCounter &) = delete;

    bool isValid() const { return fd_ >= 0; }
    // Why it cannot count, when it cannot.
    QString error() const { return error_; }
    void start();
    // Calls since start().
    uint64_t stop();

private:
    int fd_ = -1;
    QString error_;
};
