/*
 * Tracks sent events by I-frame number and pops them as acknowledgements reach them.
 */
#include "iec104/event_replay.h"

void EventReplay::sent(quint64 serial, quint64 frame)
{
    last_sent_ = serial;
    unacknowledged_.emplace_back(frame, serial);
}

std::optional<quint64> EventReplay::acknowledged(quint64 acknowledged_frames)
{
    std::optional<quint64> serial;
    // Frames 3, 5 and 8 with 6 acknowledged: pops 3 and 5 and returns the serial of 5.
    while (!unacknowledged_.empty() && unacknowledged_.front().first <= acknowledged_frames) {
        serial = unacknowledged_.front().second;
        unacknowledged_.pop_front();
    }
    return serial;
}
