#include "config/iec_controller_configurator.h"
#include "config/trace_log.h"

#include <QDebug>

#include <climits>

// meter_timeout is in seconds; the wait is bounded to INT_MAX milliseconds, what a timer holds.
int IEC_Controller_Configurator::bounded_interval_ms() const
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
    if (meter_number == 0 || data_deadlines.contains(meter_number))
        return;
    qCDebug(iec_trace_config) << "Add timer for" << meter_number << "interval:" << data_interval_ms << "ms";
    data_deadlines.schedule(meter_number, data_clock.elapsed() + data_interval_ms);
}

void IEC_Controller_Configurator::start_timer(uint32_t meter_num)
{
    if (!data_deadlines.contains(meter_num))
        return;
    qCDebug(iec_trace_config) << QString("Timer for modem id %1 restarted").arg(meter_num);
    data_deadlines.schedule(meter_num, data_clock.elapsed() + data_interval_ms);
    arm_deadline_timer();
}

void IEC_Controller_Configurator::arm_deadline_timer()
{
    const std::optional<qint64> next = data_deadlines.next();
    if (!next) {
        deadline_timer.stop();
        return;
    }
    // Rearmed only when the earliest deadline moved: a reading mostly moves a later one.
    if (deadline_timer.isActive() && armed_for_ms == *next)
        return;
    armed_for_ms = *next;
    deadline_timer.start(int(qBound<qint64>(0, *next - data_clock.elapsed(), INT_MAX)));
}

void IEC_Controller_Configurator::meters_timers_timeout()
{
    const qint64 now_ms = data_clock.elapsed();
    // Each silent meter is reported again one interval later, as long as it stays silent.
    while (const std::optional<uint32_t> meter_number = data_deadlines.take_due(now_ms)) {
        auto registered = config.meters.constFind(*meter_number);
        if (registered == config.meters.constEnd())
            continue;
        data_deadlines.schedule(*meter_number, now_ms + data_interval_ms);
        // A copy: a receiver may change the registry while the signal is delivered.
        const Meter meter = *registered;
        Q_EMIT meter_data_timeout(meter);
    }
    arm_deadline_timer();
}
