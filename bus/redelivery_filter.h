#pragma once

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <deque>

// Recognises a message that the broker delivers again after a lost
// connection, so that it is passed on once. Only a message handled on a
// lost connection whose acknowledgement the broker had not confirmed can
// come again; each such message is matched at most once, by payload, and
// only for a while after the next connection's first delivery. Every other
// payload passes, however often it was seen before. The broker's
// redelivered mark is not enough: a quorum queue that loses the consumer's
// node returns messages unmarked.
class RedeliveryFilter {
public:
    using Clock = std::chrono::steady_clock;

    // How long after reconnecting a message of a lost connection is still
    // expected back: long enough for a cluster to notice a node gone.
    static constexpr std::chrono::seconds expected_back{120};

    // True when the delivery is to be passed on. `connection` numbers
    // connections in the order they were made.
    bool pass(const QByteArray &payload, quint64 connection, uint64_t tag, Clock::time_point now = Clock::now());
    // The broker confirmed the acknowledgement of the connection's
    // deliveries up to `tag`.
    void confirmed(quint64 connection, uint64_t tag);
    // Handled deliveries of the present connection not yet confirmed.
    std::size_t unconfirmed() const { return handled_.size(); }

private:
    struct Handled {
        QByteArray payload;
        quint64 connection;
        uint64_t tag;
    };
    // Handled and not confirmed, in the order handled.
    std::deque<Handled> handled_;
    // Of lost connections: what may come again.
    std::deque<Handled> may_return_;
    Clock::time_point may_return_until_;
    quint64 connection_ = 0;
};
