/*
 * Keeps one Binding per open connection in a map keyed by the connection pointer, and moves it
 * through Connected, Active and Stopped as the server reports open, STARTDT, STOPDT and close.
 * `bind` needs the entry made by `opened` or `activated`. The query methods filter on state: only
 * Active entries report a bound CA, appear in `active()` or receive spontaneous channels.
 */
#include "iec104/master_bindings.h"

#include "iec104/trace_log.h"

void MasterBindings::opened(iec60870::Connection *master)
{
    masters_.insert(master, Binding{});
}

int MasterBindings::closed(iec60870::Connection *master)
{
    const auto it = masters_.find(master);
    if (it == masters_.end())
        return 0;
    // Stopped counts as well as Active, matching what `activated_count` counts, so a caller can
    // subtract the result from its own total.
    const int was_activated = it->state != State::Connected ? 1 : 0;
    masters_.erase(it);
    return was_activated;
}

void MasterBindings::activated(iec60870::Connection *master)
{
    // Inserts an entry if none exists, and resets the CA to 0 on every STARTDT, discarding a CA
    // bound by an earlier interrogation.
    masters_[master] = Binding{State::Active, 0};
}

void MasterBindings::deactivated(iec60870::Connection *master)
{
    const auto it = masters_.find(master);
    if (it != masters_.end() && it->state == State::Active)
        it->state = State::Stopped;
}

bool MasterBindings::bind(iec60870::Connection *master, int ca)
{
    const auto it = masters_.find(master);
    // A Stopped master can still be rebound, but the next STARTDT sets its CA back to 0.
    if (it == masters_.end() || it->state == State::Connected)
        return false;
    it->ca = ca;
    return true;
}

int MasterBindings::activated_count() const
{
    int n = 0;
    for (const Binding &binding : masters_)
        n += binding.state != State::Connected ? 1 : 0;
    return n;
}

std::optional<int> MasterBindings::bound_ca(iec60870::Connection *master) const
{
    const auto it = masters_.constFind(master);
    if (it == masters_.cend() || it->state != State::Active)
        return std::nullopt;
    return it->ca;
}

const char *MasterBindings::state_name(State state)
{
    switch (state) {
    case State::Connected:
        return "connected";
    case State::Active:
        return "active";
    case State::Stopped:
        return "stopped";
    }
    return "unknown";
}

QList<iec60870::Connection *> MasterBindings::active() const
{
    QList<iec60870::Connection *> found;
    for (auto it = masters_.cbegin(); it != masters_.cend(); ++it) {
        if (it->state == State::Active)
            found.append(it.key());
    }
    return found;
}

QList<Channel> MasterBindings::spontaneous(int ca, uint32_t modem_id, const char *skip_label) const
{
    Channel timed{{}, true};
    Channel untimed{{}, false};
    for (auto it = masters_.cbegin(); it != masters_.cend(); ++it) {
        if (it->state != State::Active)
            continue;
        // Broadcast is tested first, so a meter whose own CA were 65535 would feed the untimed
        // channel.
        if (it->ca == broadcast_ca)
            untimed.masters.append(it.key());
        else if (it->ca == ca)
            timed.masters.append(it.key());
        else
            qCDebug(iec_trace_gateway) << "Need CA=" << it->ca << "Modem CA=" << ca
                                   << "modem id:" << modem_id << skip_label;
    }
    QList<Channel> channels;
    // When both channels have masters, the timed one comes first in the result.
    if (!timed.masters.isEmpty())
        channels.append(timed);
    if (!untimed.masters.isEmpty())
        channels.append(untimed);
    return channels;
}
