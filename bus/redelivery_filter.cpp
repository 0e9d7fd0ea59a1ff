#include "redelivery_filter.h"

namespace {

// More than the broker can have delivered and not seen acknowledged
// (the prefetch), so that nothing handled is forgotten too early.
constexpr std::size_t remembered = 512;

} // namespace

bool RedeliveryFilter::pass(const QByteArray &payload, quint64 connection)
{
    // Connections only grow, so those of earlier ones are at the front.
    for (auto it = handled_.cbegin(); it != handled_.cend() && it->second < connection; ++it)
        if (it->first == payload)
            return false;
    handled_.emplace_back(payload, connection);
    if (handled_.size() > remembered)
        handled_.pop_front();
    return true;
}
