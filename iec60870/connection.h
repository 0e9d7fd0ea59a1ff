#pragma once

#include "asdu.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

namespace iec60870 {

enum class ConnectionEvent { Opened, Closed, Activated, Deactivated };

// One master's TCP connection to the server. Owned by the server; handlers
// receive a pointer that stays valid until the Closed event has been handled
// (the object is deleted later on the event loop).
class Connection : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Connection() override = default;

    // Queues an ASDU for this master. Spontaneous, periodic and background
    // causes go to the spontaneous queue; every other cause (confirmations,
    // interrogation answers, terminations) to the reply queue, which is sent
    // first. Both share the connection's byte bound: past it the connection
    // is closed. False when not queued.
    virtual bool sendAsdu(const Asdu &asdu) = 0;
    // The received ASDU mirrored with cause ACTIVATION_CON and P/N set as asked.
    virtual bool sendActCon(const Asdu &asdu, bool negative) = 0;
    // The received ASDU mirrored with cause ACTIVATION_TERMINATION.
    virtual bool sendActTerm(const Asdu &asdu) = 0;
    // The received ASDU mirrored negative with the cause of its refusal: 44 to 47, or
    // ACTIVATION_CON for a request understood but not carried out.
    bool sendRefusal(const Asdu &asdu, Cot cause)
    {
        Asdu reply = asdu;
        reply.setCot(cause);
        reply.setNegative(true);
        return sendAsdu(reply);
    }
    // Queues replies that are made when their turn comes: while they head the reply queue,
    // make() is called as the k window needs more, and the replies it sends take its place,
    // until it returns false. An answer of many meters then neither waits for its last one
    // nor sits in memory whole.
    virtual void sendMadeReplies(std::function<bool()> make) = 0;
    // Replies queued from now on carry tag (0: none), and so does everything a maker queued
    // meanwhile makes later: the rest of one request's answer, to be withdrawn together.
    virtual void setReplyTag(uint32_t tag) = 0;
    // Drops the replies still queued with tag, makers included; false when there were none.
    virtual bool withdrawReplies(uint32_t tag) = 0;
    // Spontaneous data made at the moment it can go: once replies and queued spontaneous
    // ASDUs are out and the k window has room, next() gives the encoded ASDU to send, or
    // nothing when it has none. A master that falls behind thus holds no queue of its own.
    virtual void setFeed(std::function<QByteArray()> next) = 0;
    // The feed has something again: sends what the window allows now.
    virtual void feedReady() = 0;

    // Stops sending at once and closes from the event loop, logging reason.
    virtual void closeLater(const QString &reason) = 0;

    // "address:port" of the master.
    virtual QString peerAddress() const = 0;
    // True between STARTDT and STOPDT.
    virtual bool isActive() const = 0;
    // ASDUs waiting in the queues for the k window.
    virtual int queuedAsdus() const = 0;
    // I frames sent since the connection opened.
    virtual uint64_t sentAsdus() const = 0;
    // Of those, the ones the master has acknowledged.
    virtual uint64_t acknowledgedAsdus() const = 0;
    // When the TCP connection was accepted (UTC).
    virtual QDateTime openedAt() const = 0;

Q_SIGNALS:
    // The master acknowledged I frames: acknowledgedAsdus() grew.
    void asdusAcknowledged();
};

} // namespace iec60870
