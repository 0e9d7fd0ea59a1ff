#include "server_connection.h"

#include <QDebug>
#include <QTcpSocket>
#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace iec60870 {

namespace {
// Frames a slow but reading master may have in the socket: the k window
// and the U and S frames around it, with room to spare.
qint64 unsentBoundFor(const ApciParameters &params, const QueueLimits &limits)
{
    return qMax(limits.unsentBytes, qint64(params.k) * (Apdu::MaxLength + 2) * 2);
}
} // namespace

ServerConnection::ServerConnection(QTcpSocket *socket, const ApciParameters &params,
                                   const QueueLimits &limits, QObject *parent)
    : Connection(parent),
      session_(new ApciSession(socket, params, this)),
      limits_(limits),
      makeAhead_(size_t(params.k))
{
    session_->setUnsentBound(unsentBoundFor(params, limits));
    startTimer_.setSingleShot(true);
    connect(&startTimer_, &QTimer::timeout, this, [this, t1 = params.t1] {
        session_->close(QStringLiteral("no STARTDT within t1 (%1 s) of opening").arg(t1));
    });
    startTimer_.start(params.t1 * 1000);
    connect(session_, &ApciSession::asduReceived, this, &ServerConnection::onAsduOctets);
    connect(session_, &ApciSession::uFrameReceived, this, &ServerConnection::onUFrame);
    connect(session_, &ApciSession::acknowledged, this, &ServerConnection::onAcknowledged);
    connect(session_, &ApciSession::closed, this, [this] {
        startTimer_.stop();
        active_ = false;
        replies_.clear();
        spontaneous_.clear();
        feed_ = nullptr;
        queuedBytes_ = 0;
        afterQueueChange();
        if (onEvent)
            onEvent(this, ConnectionEvent::Closed);
    });
}

bool ServerConnection::isSpontaneousCause(Cot cot)
{
    return cot == Cot::Spontaneous || cot == Cot::Periodic || cot == Cot::Background;
}

bool ServerConnection::sendAsdu(const Asdu &asdu)
{
    if (asdu.isEmpty())
        return false;
    return queue(asdu.encode(), isSpontaneousCause(asdu.cot()));
}

bool ServerConnection::queue(QByteArray octets, bool spontaneous)
{
    if (isClosed() || octets.size() > Asdu::MaxSize)
        return false;
    const qint64 size = entrySize(octets);
    if (queuedBytes_ + size > limits_.boundBytes) {
        // Nothing owed is dropped: a master that lets it pile up past the bound (by not
        // acknowledging) is closed, and interrogates again on reconnection.
        session_->closeLater(QStringLiteral("%1 bytes queued, over the bound of %2 bytes")
                                 .arg(queuedBytes_ + size)
                                 .arg(limits_.boundBytes));
        return false;
    }
    if (spontaneous)
        spontaneous_.push_back(std::move(octets));
    else if (made_)
        made_->push_back(std::move(octets));
    else
        replies_.push_back(Reply{std::move(octets), {}, replyTag_});
    queuedBytes_ += size;
    peakBytes_ = qMax(peakBytes_, queuedBytes_);
    afterQueueChange();
    // A maker runs inside flush().
    if (!made_)
        flush();
    return true;
}

void ServerConnection::sendMadeReplies(std::function<bool()> make)
{
    if (isClosed())
        return;
    replies_.push_back(Reply{QByteArray(), std::move(make), replyTag_});
    queuedBytes_ += QueuedEntryOverhead;
    afterQueueChange();
    flush();
}

bool ServerConnection::withdrawReplies(uint32_t tag)
{
    if (tag == 0)
        return false;
    const auto kept = std::stable_partition(replies_.begin(), replies_.end(),
                                            [tag](const Reply &reply) { return reply.tag != tag; });
    if (kept == replies_.end())
        return false;
    for (auto it = kept; it != replies_.end(); ++it)
        queuedBytes_ -= it->make ? QueuedEntryOverhead : entrySize(it->octets);
    replies_.erase(kept, replies_.end());
    afterQueueChange();
    return true;
}

// The memory of a flood handed back once the queues have drained.
void ServerConnection::afterQueueChange()
{
    if (queuedBytes_ == 0)
        releaseDrainedQueues();
}

void ServerConnection::releaseDrainedQueues()
{
    if (peakBytes_ <= limits_.highWaterBytes)
        return;
    peakBytes_ = 0;
    // A drained deque keeps its block map; the heap keeps freed blocks.
    std::deque<Reply>().swap(replies_);
    std::deque<QByteArray>().swap(spontaneous_);
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

bool ServerConnection::sendActCon(const Asdu &asdu, bool negative)
{
    Asdu reply = asdu;
    reply.setCot(Cot::ActivationCon);
    reply.setNegative(negative);
    return sendAsdu(reply);
}

bool ServerConnection::sendActTerm(const Asdu &asdu)
{
    Asdu reply = asdu;
    reply.setCot(Cot::ActivationTermination);
    return sendAsdu(reply);
}

QString ServerConnection::peerAddress() const
{
    return session_->peerAddress();
}

void ServerConnection::onUFrame(Apdu::UFunction function)
{
    switch (function) {
    case Apdu::UFunction::StartDtAct:
        startTimer_.stop();
        session_->sendU(Apdu::UFunction::StartDtCon);
        stopConPending_ = false;
        if (!active_) {
            active_ = true;
            if (onEvent)
                onEvent(this, ConnectionEvent::Activated);
        }
        flush();
        break;
    case Apdu::UFunction::StopDtAct:
        if (active_) {
            active_ = false;
            if (onEvent)
                onEvent(this, ConnectionEvent::Deactivated);
        }
        // STOPDT con only once everything sent has been acknowledged.
        if (session_->unacknowledged() == 0)
            session_->sendU(Apdu::UFunction::StopDtCon);
        else
            stopConPending_ = true;
        break;
    default:
        break;
    }
}

void ServerConnection::onAsduOctets(const QByteArray &octets)
{
    QString error;
    const std::optional<Asdu> asdu = Asdu::decode(octets, &error);
    if (!asdu) {
        session_->close(QStringLiteral("malformed ASDU: ") + error);
        return;
    }
    if (onAsdu)
        onAsdu(this, *asdu);
}

void ServerConnection::onAcknowledged()
{
    Q_EMIT asdusAcknowledged();
    if (stopConPending_ && session_->unacknowledged() == 0) {
        stopConPending_ = false;
        session_->sendU(Apdu::UFunction::StopDtCon);
    }
    flush();
}

void ServerConnection::flush()
{
    bool sent = false;
    while (active_ && session_->canSendI()) {
        QByteArray octets;
        if (!replies_.empty()) {
            if (replies_.front().make) {
                makeReplies(0);
                continue;
            }
            octets = std::move(replies_.front().octets);
            replies_.pop_front();
            queuedBytes_ -= entrySize(octets);
        } else if (!spontaneous_.empty()) {
            octets = std::move(spontaneous_.front());
            spontaneous_.pop_front();
            queuedBytes_ -= entrySize(octets);
        } else {
            // Made now, never queued.
            octets = feed_ ? feed_() : QByteArray();
            if (octets.isEmpty())
                break;
        }
        session_->sendI(octets);
        ++sent_;
        sent = true;
    }
    if (sent)
        afterQueueChange();
    postMakeAhead();
}

// Runs the maker at `at` in the reply queue once: what it sends takes its place, and it
// leaves the queue once it has nothing more to make.
void ServerConnection::makeReplies(size_t at)
{
    std::function<bool()> make = std::move(replies_[at].make);
    const uint32_t tag = replies_[at].tag;
    replies_.erase(replies_.begin() + std::ptrdiff_t(at));
    queuedBytes_ -= QueuedEntryOverhead;
    std::deque<QByteArray> made;
    made_ = &made;
    const bool more = make();
    made_ = nullptr;
    if (isClosed())
        return;
    auto position = replies_.begin() + std::ptrdiff_t(at);
    if (more) {
        position = replies_.insert(position, Reply{QByteArray(), std::move(make), tag});
        queuedBytes_ += QueuedEntryOverhead;
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        position = replies_.insert(position, Reply{std::move(*it), {}, tag});
}

// The first maker in the reply queue while fewer replies than the window are made ahead
// of it.
std::optional<size_t> ServerConnection::makerDue() const
{
    for (size_t i = 0; i < replies_.size() && i <= makeAhead_; ++i) {
        if (replies_[i].make)
            return i;
    }
    return std::nullopt;
}

// Makes the next replies once the frames just sent are on their way, while the master
// reads them, so that they are ready when its acknowledgement opens the window.
void ServerConnection::postMakeAhead()
{
    if (makeAheadPosted_ || isClosed() || !makerDue())
        return;
    makeAheadPosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            makeAheadPosted_ = false;
            if (isClosed())
                return;
            while (const std::optional<size_t> at = makerDue())
                makeReplies(*at);
            flush();
        },
        Qt::QueuedConnection);
}

} // namespace iec60870
