#include "redelivery_filter.h"

#include <algorithm>

namespace {

// More than the broker delivers without an acknowledgement (the prefetch),
// so that nothing unconfirmed is forgotten while confirmations flow.
constexpr std::size_t remembered = 512;

} // namespace

bool RedeliveryFilter::pass(const QByteArray &payload, quint64 connection, uint64_t tag, Clock::time_point now)
{
    if (connection != connection_) {
        // What the lost connections left unconfirmed may come again now.
        connection_ = connection;
        may_return_.insert(may_return_.end(), handled_.begin(), handled_.end());
        handled_.clear();
        while (may_return_.size() > remembered)
            may_return_.pop_front();
        may_return_until_ = now + expected_back;
    }
    if (now > may_return_until_)
        may_return_.clear();
    const auto back = std::find_if(may_return_.begin(), may_return_.end(),
                                   [&payload](const Handled &handled) { return handled.payload == payload; });
    const bool returned = back != may_return_.end();
    if (returned)
        may_return_.erase(back);
    // A repeat too is acknowledged, and may come once more if that is lost.
    handled_.push_back({payload, connection, tag});
    if (handled_.size() > remembered)
        handled_.pop_front();
    return !returned;
}

void RedeliveryFilter::confirmed(quint64 connection, uint64_t tag)
{
    // A confirmation may be read after the next connection's first delivery.
    const auto confirmed = [connection, tag](const Handled &handled) {
        return handled.connection == connection && handled.tag <= tag;
    };
    handled_.erase(std::remove_if(handled_.begin(), handled_.end(), confirmed), handled_.end());
    may_return_.erase(std::remove_if(may_return_.begin(), may_return_.end(), confirmed), may_return_.end());
}
