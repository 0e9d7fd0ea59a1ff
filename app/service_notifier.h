#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QTimer;

// Tells systemd how the daemon is doing when it runs as a Type=notify
// service (NOTIFY_SOCKET set): READY=1 once started, STATUS= with a one-line
// summary whenever the summary changes, and, when the unit sets WatchdogSec=,
// WATCHDOG=1 at half that interval from a timer of the event loop, so that
// a stalled loop stops the pings and systemd restarts the daemon. Without
// NOTIFY_SOCKET it does nothing.
class ServiceNotifier : public QObject {
    Q_OBJECT
public:
    using Summary = std::function<QString()>;

    explicit ServiceNotifier(Summary summary, QObject *parent = nullptr);

    // READY=1 with the summary, then the timers run.
    void ready();

private:
    void send_status_if_changed();

    Summary summary;
    QString last_status;
    QTimer *status_timer = nullptr;
    QTimer *watchdog_timer = nullptr;
};
