#include "config/iec_controller_configurator.h"
#include "config/trace_log.h"

#include <QDebug>
#include <QTimer>

#include <climits>

// meter_timeout is in seconds; a QTimer holds at most INT_MAX milliseconds.
int IEC_Controller_Configurator::timer_interval_ms() const
{
    const qint64 requested_ms = qint64(config.meter_timeout) * 1000;
    if (requested_ms > INT_MAX) {
        qDebug() << "Meter wait timeout" << requested_ms << "ms cut to" << INT_MAX << "ms";
        return INT_MAX;
    }
    return static_cast<int>(requested_ms);
}

void IEC_Controller_Configurator::add_timer(unsigned int meter_number)
{
    if (meter_number == 0 || timers.contains(meter_number))
        return;
    const int interval_ms = timer_interval_ms();
    qCDebug(iec_trace_config) << "Add timer for" << meter_number << "interval:" << interval_ms << "ms";
    auto *timer = new QTimer(this);
    timer->setSingleShot(false);
    timer->setInterval(interval_ms);
    timer->setProperty("modem_id", meter_number);
    connect(timer, &QTimer::timeout, this, &IEC_Controller_Configurator::meters_timers_timeout);
    timer->start();
    timers.insert(meter_number, timer);
}

void IEC_Controller_Configurator::start_timer(uint32_t meter_num)
{
    QTimer *timer = timers.value(meter_num, nullptr);
    if (!timer)
        return;
    qCDebug(iec_trace_config) << QString("Timer for modem id %1 restarted").arg(meter_num);
    timer->start();
}

void IEC_Controller_Configurator::remove_all_timers()
{
    qDeleteAll(timers);
    timers.clear();
}

void IEC_Controller_Configurator::meters_timers_timeout()
{
    auto *timer = qobject_cast<QTimer *>(sender());
    if (!timer)
        return;
    const uint32_t meter_number = timer->property("modem_id").toUInt();
    auto registered = config.meters.constFind(meter_number);
    if (registered == config.meters.constEnd())
        return;
    // A copy: a receiver may change the registry while the signal is delivered.
    const Meter meter = *registered;
    Q_EMIT meter_data_timeout(meter);
}
