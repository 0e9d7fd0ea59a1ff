// Time-tagged events: never coalesced, each queued in order for every bound master and sent
// ahead of the values it is owed. A master whose queue is full is closed rather than have an
// event dropped; it interrogates again on reconnection.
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
    for (const Channel &channel : targets) {
        const QByteArray octets = (channel.timed ? timed : untimed).encode();
        for (Connection *master : channel.masters)
            queue_event(master, octets);
    }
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
