#pragma once

#include "config/meter.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class QTimer;

// Marks meter data invalid when a meter's power input (its power_control_bit
// in the status word) stays cleared for a grace period, and valid again as
// soon as the input is set. Without a common CA every meter has its own
// timer; with one, a single timer covers all meters.
class PowerChecker : public QObject {
    Q_OBJECT
public:
    static constexpr int grace_period_ms = 180000;

    explicit PowerChecker(QObject *parent = nullptr);
    ~PowerChecker() override;

    // bit: 1-based input number of a status-word event; is_set: its new state.
    void check_power_no_common_asdu(const Meter &meter, uint8_t bit, bool is_set);
    void check_power_common_asdu(const Meter &meter, uint8_t bit, bool is_set);

    void start_timer();
    void stop_timer_common_asdu();
    void add_timer(uint32_t meter_number);
    void start_timer(uint32_t meter_number);
    void stop_timer(uint32_t meter_number);
    void remove_meter(uint32_t meter_number);
    void remove_meters(std::vector<uint32_t> meter_numbers);

Q_SIGNALS:
    void all_data_valid(bool is_valid);
    void data_valid_for_meter(uint32_t meter_number, bool is_valid);

public Q_SLOTS:
    void tmr_valid_data_timeout();
    void valid_data_timeout();

private:
    static bool is_power_input(const Meter &meter, uint8_t bit);

    QTimer *common_timer;
    std::unordered_map<uint32_t, std::unique_ptr<QTimer>> meter_timers;
    int interval_ms;
};
