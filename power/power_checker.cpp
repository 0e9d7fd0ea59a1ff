#include "power_checker.h"

#include <QDebug>
#include <QTimer>

namespace {

// Tests shorten the grace period through IEC_TEST_POWER_GRACE_MS; the
// product never sets it.
int grace_interval_ms()
{
    bool ok = false;
    const int test_ms = qEnvironmentVariableIntValue("IEC_TEST_POWER_GRACE_MS", &ok);
    return ok && test_ms > 0 ? test_ms : PowerChecker::grace_period_ms;
}

} // namespace

PowerChecker::PowerChecker(QObject *parent)
    : QObject(parent), common_timer(new QTimer(this)), interval_ms(grace_interval_ms())
{
    connect(common_timer, &QTimer::timeout, this, &PowerChecker::tmr_valid_data_timeout);
    common_timer->setInterval(interval_ms);
}

PowerChecker::~PowerChecker() = default;

bool PowerChecker::is_power_input(const Meter &meter, uint8_t bit)
{
    return meter.power_control_bit >= 0 && meter.power_control_bit == int(bit) - 1;
}

void PowerChecker::check_power_no_common_asdu(const Meter &meter, uint8_t bit, bool is_set)
{
    if (!is_power_input(meter, bit))
        return;
    if (!is_set) {
        add_timer(meter.modem_id);
        start_timer(meter.modem_id);
        return;
    }
    stop_timer(meter.modem_id);
    qInfo() << "Data set to valid for meter" << meter.modem_id;
    Q_EMIT data_valid_for_meter(meter.modem_id, true);
}

void PowerChecker::check_power_common_asdu(const Meter &meter, uint8_t bit, bool is_set)
{
    if (!is_power_input(meter, bit))
        return;
    if (!is_set) {
        start_timer();
        return;
    }
    stop_timer_common_asdu();
    Q_EMIT all_data_valid(true);
}

void PowerChecker::start_timer()
{
    common_timer->start();
}

void PowerChecker::stop_timer_common_asdu()
{
    common_timer->stop();
}

void PowerChecker::add_timer(uint32_t meter_number)
{
    if (meter_timers.count(meter_number))
        return;
    auto timer = std::make_unique<QTimer>();
    timer->setProperty("meter_number", meter_number);
    timer->setInterval(interval_ms);
    connect(timer.get(), &QTimer::timeout, this, &PowerChecker::valid_data_timeout);
    meter_timers.emplace(meter_number, std::move(timer));
}

void PowerChecker::start_timer(uint32_t meter_number)
{
    const auto it = meter_timers.find(meter_number);
    if (it != meter_timers.end())
        it->second->start();
}

void PowerChecker::stop_timer(uint32_t meter_number)
{
    const auto it = meter_timers.find(meter_number);
    if (it != meter_timers.end())
        it->second->stop();
}

void PowerChecker::valid_data_timeout()
{
    const QObject *timer = sender();
    if (!timer)
        return;
    const uint32_t meter_number = timer->property("meter_number").toUInt();
    stop_timer(meter_number);
    qInfo() << "Data set to invalid for meter" << meter_number;
    Q_EMIT data_valid_for_meter(meter_number, false);
}

void PowerChecker::tmr_valid_data_timeout()
{
    qInfo() << "All data set to invalid";
    stop_timer_common_asdu();
    Q_EMIT all_data_valid(false);
}

void PowerChecker::remove_meter(uint32_t meter_number)
{
    const auto it = meter_timers.find(meter_number);
    if (it == meter_timers.end())
        return;
    it->second->stop();
    // It may be the sender of a time-out being delivered right now.
    it->second.release()->deleteLater();
    meter_timers.erase(it);
}

void PowerChecker::remove_meters(std::vector<uint32_t> meter_numbers)
{
    for (const uint32_t n : meter_numbers)
        remove_meter(n);
}
