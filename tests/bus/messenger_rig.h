#pragma once

#include "amqp_peer.h"
#include "bus/rabbit_messenger.h"

#include <QStringList>

#include <memory>

// The messenger on both connections with the daemon's queue bindings, but on
// an exchange and queues of the test's own, so that tests sharing the broker
// do not see each other's messages.
class MessengerRig {
public:
    MessengerRig();
    ~MessengerRig();

    // Creates the messenger and waits until both queues are consumed. The
    // events-and-settings connection binds "cmd.in.iec104" and `more_keys`.
    bool open(const QStringList &more_keys = {});

    AmqpPeer peer;
    const QString exchange;
    const QString scada_queue;
    const QString settings_queue;
    std::unique_ptr<RabbitMessenger> messenger;

private:
    QVariantMap settings_map(const QString &queue, const QString &key) const;
};
