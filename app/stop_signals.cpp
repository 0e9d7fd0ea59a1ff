/*
 * Turns stop signals into Qt signals through a pipe. The handler writes the signal number as one
 * byte, a QSocketNotifier on the read end wakes the event loop, and take_pending emits received
 * once per byte.
 */
#include "stop_signals.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The handler may only do what is async-signal-safe: it writes the signal
// number into a pipe that the event loop watches.
int pipe_fds[2] = {-1, -1};
constexpr int handled[] = {SIGTERM, SIGINT};

void write_to_pipe(int signal_number)
{
    // write() may change errno, which the interrupted code may still be reading, so errno is saved
    // and restored.
    const int saved_errno = errno;
    const unsigned char number = static_cast<unsigned char>(signal_number);
    // The pipe is non-blocking, so if it is full the byte is dropped rather than the handler
    // blocking.
    [[maybe_unused]] const ssize_t written = ::write(pipe_fds[1], &number, 1);
    errno = saved_errno;
}

void restore_default_actions()
{
    for (int signal_number : handled) {
        struct sigaction current {};
        sigaction(signal_number, nullptr, &current);
        // Only signals still pointing at this handler are reset, so a signal that was ignored at
        // start stays ignored.
        if (current.sa_handler == write_to_pipe)
            std::signal(signal_number, SIG_DFL);
    }
}

} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    // O_NONBLOCK makes the read loop in take_pending end with -1 once the pipe is empty instead of
    // waiting.
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning() << "Can't watch stop signals:" << strerror(errno);
        // No handler is installed and notifier_ stays null, so the destructor does nothing.
        return;
    }
    notifier_ = new QSocketNotifier(pipe_fds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &StopSignals::take_pending);

    struct sigaction action {};
    action.sa_handler = write_to_pipe;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, system calls interrupted by the signal are restarted rather than failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal_number : handled) {
        struct sigaction current {};
        sigaction(signal_number, nullptr, &current);
        // A shell starts background jobs with SIGINT ignored; they keep it so.
        if (current.sa_handler == SIG_IGN)
            continue;
        sigaction(signal_number, &action, nullptr);
    }
}

StopSignals::~StopSignals()
{
    if (!notifier_)
        return;
    restore_default_actions();
    delete notifier_;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    pipe_fds[0] = pipe_fds[1] = -1;
}

void StopSignals::take_pending()
{
    unsigned char number;
    while (::read(pipe_fds[0], &number, 1) == 1) {
        // The default action is restored before emitting, so a second signal ends the process even
        // while the first is being handled.
        restore_default_actions();
        Q_EMIT received(number);
    }
}
