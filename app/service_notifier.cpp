#include "service_notifier.h"

#include <QDebug>
#include <QThread>
#include <QTimer>

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int status_interval_ms = 1000;

void notify(const QString &state)
{
    const int result = sd_notify(0, state.toUtf8().constData());
    if (result < 0)
        qWarning() << "Can't notify systemd:" << strerror(-result);
}

// Test hook: the event loop stalls once, a second after READY, for
// IEC_TEST_STALL_MAIN_LOOP_MS, to show that the pings stop with it.
void schedule_test_stall(QObject *context)
{
    bool ok = false;
    const int stall_ms = qEnvironmentVariableIntValue("IEC_TEST_STALL_MAIN_LOOP_MS", &ok);
    if (!ok || stall_ms <= 0)
        return;
    QTimer::singleShot(1000, context, [stall_ms] {
        qDebug() << "Test hook: the event loop stalls for" << stall_ms << "ms";
        QThread::msleep(ulong(stall_ms));
        qDebug() << "Test hook: the event loop goes on";
    });
}

} // namespace

ServiceNotifier::ServiceNotifier(Summary summary, QObject *parent)
    : QObject(parent), summary(std::move(summary))
{
}

void ServiceNotifier::ready()
{
    if (!qEnvironmentVariableIsSet("NOTIFY_SOCKET"))
        return;
    last_status = summary();
    notify("READY=1\nSTATUS=" + last_status);

    status_timer = new QTimer(this);
    connect(status_timer, &QTimer::timeout, this, &ServiceNotifier::send_status_if_changed);
    status_timer->start(status_interval_ms);

    uint64_t watchdog_usec = 0;
    if (sd_watchdog_enabled(0, &watchdog_usec) > 0 && watchdog_usec > 0) {
        watchdog_timer = new QTimer(this);
        connect(watchdog_timer, &QTimer::timeout, this, [] { notify(QStringLiteral("WATCHDOG=1")); });
        watchdog_timer->start(std::max<int>(1, int(watchdog_usec / 2000)));
        qDebug() << "systemd watchdog: a ping every" << watchdog_timer->interval() << "ms";
    }
    schedule_test_stall(this);
}

void ServiceNotifier::send_status_if_changed()
{
    const QString status = summary();
    if (status == last_status)
        return;
    last_status = status;
    notify("STATUS=" + status);
}
