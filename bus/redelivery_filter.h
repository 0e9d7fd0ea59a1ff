#pragma once

#include <QByteArray>

#include <deque>
#include <utility>

// The payloads one endpoint handled lately, with the connection each came
// on. When a connection is lost before the acknowledgement of handled
// messages reached the broker (a cluster node gone, say), the broker
// delivers them again on the next connection; those are recognised here so
// that each is passed on once. The broker's redelivered mark is not enough:
// a quorum queue that loses the consumer's node returns messages unmarked.
class RedeliveryFilter {
public:
    // True when the message is to be passed on: no message of that payload
    // was handled lately on an earlier connection. Either way it is remembered.
    bool pass(const QByteArray &payload, quint64 connection);

private:
    std::deque<std::pair<QByteArray, quint64>> handled_;
};
