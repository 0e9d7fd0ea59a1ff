#pragma once

#include "config/meter.h"
#include "iec60870/connection.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QVariant>

#include <cstdint>
#include <optional>

// What the gateway holds of each meter between messages: every path (readings, events, data
// time-outs, power supervision, reads) writes it whatever masters are connected; interrogations
// and re-sends read it. Settings writes keep it for the meters and parameters that remain.
class ProcessImage {
public:
    struct Parameter {
        QVariant last_value;      // scaled; null until the first value
        QVariant last_sent_value; // what the deadbands compare against
        uint8_t quality = 0;      // of the last value itself: OV and IV, or IV for no number
        uint8_t sent_quality = 0;
        uint64_t time_ms = 0;     // time tag of last_value or of its quality (meter's local time)
        bool not_a_number_logged = false;
    };

    // A read from a master that waits for the platform's answer.
    struct PendingRead {
        quint64 serial;                      // tells this read's time-out from a later one's
        QPointer<iec60870::Connection> master; // null once the master is gone
        QString master_address;
        uint32_t ioa;                        // as the master asked for it
    };

    struct MeterState {
        QHash<quint64, Parameter> parameters; // by obis_number()
        std::optional<uint64_t> word;         // status word as received, events applied
        bool word_sent = false;               // a whole word has gone out
        bool word_due = false;                // send the next word whatever it holds
        uint64_t word_time_ms = 0;            // time tag of the word's last change (local)
        bool valid = true;                    // false while the power input is lost
        bool silent = false;                  // the data-wait time ran out without news
        std::optional<qint64> last_reading_ms; // when the last reading came (UTC)
        QHash<quint64, QList<PendingRead>> pending_reads; // by OBIS number, oldest first
    };

    // The meter's state, created on first use with the validity every meter has (see
    // set_valid_for_all).
    MeterState &meter(uint32_t modem_id);
    const MeterState *find(uint32_t modem_id) const;
    // The meter's state, or the state of a meter never heard from.
    const MeterState &state_of(uint32_t modem_id) const;
    static const Parameter *find_parameter(const MeterState &state, const OBIS &obis);

    // Under a common CA one validity covers every configured meter, heard from or not.
    void set_valid_for_all(bool valid);
    void set_valid(uint32_t modem_id, bool valid);
    // Without a common CA each meter has its own validity: meters heard from later start valid.
    void use_validity_per_meter() { unheard_.valid = true; }
    // After the configuration changed: drops meters and parameters that are gone and has the
    // next status word of every meter sent.
    void retain(const QHash<uint32_t, Meter> &meters);

    // The quality descriptor of every object of a meter: IV while invalid, NT while silent.
    static uint8_t quality(const MeterState &state);
    // The quality of one value: the meter's, plus the value's own.
    static uint8_t quality(const MeterState &state, const Parameter &parameter);

private:
    QHash<uint32_t, MeterState> meters_;
    MeterState unheard_; // what a meter holds before its first news
};
