#pragma once

#include "iec104/event_journal.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <deque>
#include <memory>

// Time-tagged events of a CA that no master was bound to when they came (65535 being one CA
// among the others), kept in order per CA until a master bound to that CA has acknowledged
// them, and journalled so that a restart loses none. At most capacity events per CA: past it
// the oldest is dropped, counted and logged once until the CA is emptied again.
class EventBuffer {
public:
    static constexpr int default_capacity = 10000;

    struct Event {
        quint64 serial = 0;
        QByteArray asdu;
    };

    // Loads what the journal at path holds. capacity is at least 1.
    EventBuffer(int capacity, const QString &journal_path);

    void add(int ca, const QByteArray &asdu);
    // The oldest event of ca with a serial above after; null when there is none.
    const Event *next(int ca, quint64 after) const;
    // The events of ca up to serial reached a master: they leave the buffer.
    void acknowledged(int ca, quint64 serial);
    int size(int ca) const;
    int total() const { return total_; }
    // Events of ca dropped since it was last emptied.
    quint64 dropped(int ca) const { return dropped_.value(ca); }

private:
    void remove_through(int ca, quint64 serial);
    void compact_journal();

    int capacity_;
    QHash<int, std::deque<Event>> events_;
    QHash<int, quint64> dropped_;
    int total_ = 0;
    qint64 bytes_ = 0; // of the events as the journal holds them
    quint64 next_serial_ = 1;
    EventJournal journal_;
};
