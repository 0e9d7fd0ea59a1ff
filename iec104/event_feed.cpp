// Time-tagged events: never coalesced, each queued in order for every bound master and sent
// ahead of the values it is owed. A master whose queue is full is closed rather than have an
// event dropped; it interrogates again on reconnection. Events of a CA that no master is bound
// to wait in the buffer; a master that binds to it by interrogation is sent them after the
// answer, and they leave the buffer once it has acknowledged them.
#include "iec104_controller.h"

#include <QDebug>

int IEC104_Controller::queued_events_of(Connection *master) const
{
    const auto it = queued_events.constFind(master);
    return it == queued_events.cend() ? 0 : it->size();
}

void IEC104_Controller::send_event(const QList<Channel> &targets, const Asdu &timed,
                                   const Asdu &untimed)
{
    bool to_ca = false;
    bool to_broadcast = false;
    for (const Channel &channel : targets) {
        (channel.timed ? to_ca : to_broadcast) = true;
        const QByteArray octets = (channel.timed ? timed : untimed).encode();
        for (Connection *master : channel.masters)
            queue_event(master, octets);
    }
    if (!event_buffer)
        return;
    if (!to_ca)
        event_buffer->add(timed.ca(), timed.encode());
    if (!to_broadcast)
        event_buffer->add(broadcast_ca, untimed.encode());
}

void IEC104_Controller::set_event_buffer(int capacity, const QString &journal_path)
{
    event_buffer.reset();
    if (capacity > 0)
        event_buffer = std::make_unique<EventBuffer>(capacity, journal_path);
}

void IEC104_Controller::start_replay(Connection *master, int ca)
{
    // Another interrogation of the same CA goes on where the first one left off.
    const auto current = replays.constFind(master);
    if (current != replays.cend() && current->ca() == ca)
        return;
    replays.remove(master);
    if (!event_buffer || event_buffer->size(ca) == 0)
        return;
    QString dropped;
    if (event_buffer->dropped(ca) > 0)
        dropped = QStringLiteral(" (%1 older ones were dropped at event_buffer_size)").arg(event_buffer->dropped(ca));
    qInfo().noquote() << QStringLiteral("IEC104 master %1 bound to CA %2: %3 events kept while no master "
                                        "was bound follow its interrogation%4")
                             .arg(master->peerAddress())
                             .arg(ca)
                             .arg(event_buffer->size(ca))
                             .arg(dropped);
    replays.insert(master, EventReplay(ca));
    master->feedReady();
}

QByteArray IEC104_Controller::next_buffered_event(Connection *master)
{
    const auto replay = replays.find(master);
    if (replay == replays.end() || !event_buffer)
        return {};
    const EventBuffer::Event *event = event_buffer->next(replay->ca(), replay->last_sent());
    if (!event)
        return {};
    // The feed's ASDU goes out as the connection's next I frame.
    replay->sent(event->serial, master->sentAsdus() + 1);
    return event->asdu;
}

void IEC104_Controller::buffered_events_acknowledged(Connection *master)
{
    const auto replay = replays.find(master);
    if (replay == replays.end() || !event_buffer)
        return;
    if (const std::optional<quint64> serial = replay->acknowledged(master->acknowledgedAsdus()))
        event_buffer->acknowledged(replay->ca(), *serial);
}

void IEC104_Controller::queue_event(Connection *master, const QByteArray &asdu)
{
    const auto queue = queued_events.find(master);
    if (queue == queued_events.end())
        return;
    const bool closing = queue->overflowed();
    if (queue->push(asdu)) {
        master->feedReady();
        return;
    }
    if (closing)
        return;
    ++event_overflows;
    qWarning().noquote() << QStringLiteral("IEC104 event queue of %1 full with %2 events: connection "
                                           "closed, it interrogates again on reconnection")
                                .arg(master->peerAddress())
                                .arg(queue->capacity());
    master->closeLater(QStringLiteral("event queue over its bound of %1 events").arg(queue->capacity()));
}
