/*
 * Doubling wait between reconnect attempts, reset after a full setup.
 */
#include "reconnect_backoff.h"

#include <algorithm>

std::chrono::milliseconds ReconnectBackoff::next()
{
    const auto wait = next_;
    next_ = std::min(next_ * 2, cap);
    return wait;
}

void ReconnectBackoff::reset()
{
    next_ = first;
}
