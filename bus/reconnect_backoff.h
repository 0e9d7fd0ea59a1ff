#pragma once

#include <chrono>

// Waits between connection attempts: short at first, doubling up to a cap,
// short again after a connection has been set up in full. The cap bounds
// how long a broker that is back stays unused; an attempt (a connect and a
// log line per connection) every 10 s costs an absent broker next to nothing.
class ReconnectBackoff {
public:
    static constexpr std::chrono::milliseconds first{500};
    static constexpr std::chrono::milliseconds cap{10000};

    // The wait before the next attempt; each call doubles the one after.
    std::chrono::milliseconds next();
    void reset();

private:
    std::chrono::milliseconds next_ = first;
};
