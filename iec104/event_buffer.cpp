/*
 * Keeps the buffered events of each CA in a deque in ascending serial order, with one serial
 * counter shared by all CAs, and mirrors every addition and removal into an EventJournal as it
 * happens. The constructor rebuilds the deques from the journal, trims each CA to capacity and
 * compacts. add, acknowledged and that trim all remove through remove_through, which writes the
 * matching removal record. bytes_ tracks what the live events would take in a freshly written
 * journal, and compact_journal compares it with the journal's real size to decide when to rewrite.
 */
#include "iec104/event_buffer.h"

#include <QDebug>
#include <QStringList>

#include <algorithm>

namespace {
// Length, CRC, kind, CA and serial before each ASDU in the journal.
constexpr qint64 record_overhead = 19;
// The journal is rewritten once what it holds of removed events passes this and what is live.
constexpr qint64 journal_slack = 1 << 20;
} // namespace

EventBuffer::EventBuffer(int capacity, const QString &journal_path)
    : capacity_(capacity), journal_(journal_path)
{
    const QList<EventJournal::Event> kept = journal_.load();
    for (const EventJournal::Event &event : kept) {
        std::deque<Event> &events = events_[event.ca];
        events.push_back(Event{event.serial, event.asdu});
        ++total_;
        bytes_ += record_overhead + event.asdu.size();
        // Serials are shared by all CAs, so the counter resumes above the highest serial of any
        // CA.
        next_serial_ = std::max(next_serial_, event.serial + 1);
    }
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        const int ca = it.key();
        // With capacity 3 and 5 kept events, over is 2, so everything through the serial at index
        // 1 goes and the 3 newest stay.
        const qint64 over = qint64(it->size()) - capacity_;
        if (over > 0) {
            remove_through(ca, (*it)[size_t(over - 1)].serial);
            qWarning().noquote() << QStringLiteral("Event buffer of CA %1: %2 oldest events of the journal "
                                                   "dropped, over event_buffer_size %3")
                                        .arg(ca)
                                        .arg(over)
                                        .arg(capacity_);
        }
    }
    if (total_ > 0) {
        QList<int> cas = events_.keys();
        std::sort(cas.begin(), cas.end());
        QStringList names;
        for (int ca : cas)
            names << QString::number(ca);
        qInfo().noquote() << QStringLiteral("Event buffer: %1 events kept from %2 for the next master of "
                                            "their CA (CAs %3)")
                                 .arg(total_)
                                 .arg(journal_.path(), names.join(QStringLiteral(", ")));
    }
    compact_journal();
}

void EventBuffer::add(int ca, const QByteArray &asdu)
{
    std::deque<Event> &events = events_[ca];
    if (int(events.size()) >= capacity_) {
        if (dropped_.value(ca) == 0)
            qWarning().noquote() << QStringLiteral("Event buffer of CA %1 full with %2 events while no "
                                                   "master is bound to it: oldest events dropped")
                                        .arg(ca)
                                        .arg(capacity_);
        ++dropped_[ca];
        remove_through(ca, events.front().serial);
    }
    const Event event{next_serial_++, asdu};
    // The deque is looked up again because with a capacity of 1, remove_through above empties this
    // CA and erases its deque from events_, which leaves the reference events dangling.
    events_[ca].push_back(event);
    ++total_;
    bytes_ += record_overhead + asdu.size();
    journal_.added(EventJournal::Event{ca, event.serial, asdu});
    compact_journal();
}

const EventBuffer::Event *EventBuffer::next(int ca, quint64 after) const
{
    const auto found = events_.constFind(ca);
    if (found == events_.cend())
        return nullptr;
    // upper_bound relies on each deque being in ascending serial order, which add and the
    // serial-sorted load keep.
    const auto it = std::upper_bound(found->cbegin(), found->cend(), after,
                                     [](quint64 serial, const Event &e) { return serial < e.serial; });
    return it == found->cend() ? nullptr : &*it;
}

void EventBuffer::acknowledged(int ca, quint64 serial)
{
    remove_through(ca, serial);
    if (size(ca) == 0)
        dropped_.remove(ca);
    compact_journal();
}

int EventBuffer::size(int ca) const
{
    const auto found = events_.constFind(ca);
    return found == events_.cend() ? 0 : int(found->size());
}

void EventBuffer::remove_through(int ca, quint64 serial)
{
    const auto found = events_.find(ca);
    // The early return writes no removal record when nothing would be removed.
    if (found == events_.end() || found->empty() || found->front().serial > serial)
        return;
    while (!found->empty() && found->front().serial <= serial) {
        bytes_ -= record_overhead + found->front().asdu.size();
        found->pop_front();
        --total_;
    }
    if (found->empty())
        events_.erase(found);
    journal_.removed(ca, serial);
}

// Emptied, the journal is emptied too; otherwise it is written anew once the removed events it
// still holds outweigh the live ones.
void EventBuffer::compact_journal()
{
    // With 100000 live bytes, the journal is rewritten only once it exceeds 2 * 100000 + 1048576 =
    // 1248576 bytes.
    if (total_ > 0 && journal_.size() <= 2 * bytes_ + journal_slack)
        return;
    if (total_ == 0 && journal_.size() == 0)
        return;
    QList<EventJournal::Event> live;
    for (auto it = events_.cbegin(); it != events_.cend(); ++it) {
        for (const Event &event : *it)
            live.append(EventJournal::Event{it.key(), event.serial, event.asdu});
    }
    // Live events are written back in serial order across all CAs, the same order in which load
    // returns them.
    std::sort(live.begin(), live.end(),
              [](const EventJournal::Event &a, const EventJournal::Event &b) { return a.serial < b.serial; });
    journal_.rewrite(live);
}
