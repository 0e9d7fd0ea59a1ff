#include "redelivery_filter.h"

#include <algorithm>

namespace {

// More than the broker can have delivered and not seen acknowledged
// (the prefetch), so that nothing handled is forgotten too early.
constexpr std::size_t remembered = 512;

} // namespace

bool RedeliveryFilter::pass(const QByteArray &payload, quint64 connection)
{
    const bool again = std::any_of(handled_.cbegin(), handled_.cend(), [&](const auto &handled) {
        return handled.second < connection && handled.first == payload;
    });
    if (again)
        return false;
    handled_.emplace_back(payload, connection);
    if (handled_.size() > remembered)
        handled_.pop_front();
    return true;
}
