#include "redelivery_filter.h"

#include <algorithm>

namespace {

// More than the broker can have delivered and not seen acknowledged
// (the prefetch), so that nothing handled is forgotten too early.
constexpr std::size_t remembered = 512;

} // namespace

bool RedeliveryFilter::pass(const QByteArray &payload, bool redelivered)
{
    if (redelivered && std::find(handled_.cbegin(), handled_.cend(), payload) != handled_.cend())
        return false;
    handled_.push_back(payload);
    if (handled_.size() > remembered)
        handled_.pop_front();
    return true;
}
