#pragma once

#include <QByteArray>

#include <deque>

// The payloads one connection handled lately. When a connection is lost
// before the acknowledgement of handled messages reached the broker (a
// cluster node gone, say), the broker delivers them again, marked as
// redelivered; those are recognised here so that each is passed on once.
class RedeliveryFilter {
public:
    // True when the message is to be passed on: it is not marked as
    // redelivered, or was not handled lately. Either way it is remembered.
    bool pass(const QByteArray &payload, bool redelivered);

private:
    std::deque<QByteArray> handled_;
};
