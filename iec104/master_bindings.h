#pragma once

#include "config/addressing.h"
#include "iec104/object_sender.h"

#include <QList>
#include <QMap>

#include <optional>

// The masters connected to the server, each with its data-transfer state and the common address
// (CA) it is bound to. A master is bound to CA 0 by STARTDT and to the CA of each interrogation
// it sends; 65535 is the broadcast CA, served without time tags. Only an active master (between
// STARTDT and STOPDT) receives spontaneous data.
class MasterBindings {
public:
    static constexpr int broadcast_ca = Addressing::broadcast_ca;

    enum class State { Connected, Active, Stopped };
    struct Binding {
        State state = State::Connected;
        int ca = 0;
    };

    void opened(iec60870::Connection *master);
    // Forgets the master; returns how many activated entries it had (0 or 1).
    int closed(iec60870::Connection *master);
    void activated(iec60870::Connection *master);
    void deactivated(iec60870::Connection *master);
    // Binds an activated master to ca; false for a master that never sent STARTDT.
    bool bind(iec60870::Connection *master, int ca);

    // Masters that have sent STARTDT since they connected.
    int activated_count() const;
    // The CA an active master is bound to; empty for any other.
    std::optional<int> bound_ca(iec60870::Connection *master) const;
    QList<iec60870::Connection *> active() const;
    // Every connected master with its state and CA.
    const QMap<iec60870::Connection *, Binding> &all() const { return masters_; }
    // "connected" (no STARTDT yet), "active" or "stopped".
    static const char *state_name(State state);

    // Spontaneous data of a meter served under ca: time-tagged to the masters bound to ca,
    // untimed to those bound to 65535. Channels without masters are left out; every other
    // binding is traced with skip_label.
    QList<Channel> spontaneous(int ca, uint32_t modem_id, const char *skip_label) const;

private:
    QMap<iec60870::Connection *, Binding> masters_;
};
