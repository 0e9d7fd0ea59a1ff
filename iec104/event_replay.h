#pragma once

#include <QtGlobal>

#include <deque>
#include <optional>
#include <utility>

// One master's way through the buffered events of the CA it bound to: the last one sent, and
// which I frame carried each one not yet acknowledged, so that only what the master has
// acknowledged leaves the buffer.
class EventReplay {
public:
    explicit EventReplay(int ca) : ca_(ca) {}

    int ca() const { return ca_; }
    quint64 last_sent() const { return last_sent_; }
    // The event serial went out in the frame-th I frame of the connection.
    void sent(quint64 serial, quint64 frame);
    // The serial of the newest event whose frame is among the acknowledged ones and was not
    // reported before; empty when there is none.
    std::optional<quint64> acknowledged(quint64 acknowledged_frames);

private:
    int ca_;
    quint64 last_sent_ = 0;
    std::deque<std::pair<quint64, quint64>> unacknowledged_; // frame, serial
};
