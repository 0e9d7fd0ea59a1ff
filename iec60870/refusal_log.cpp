/*
 * Rate-limited warnings about refused connections. refused logs a host's first refusal at once and
 * counts the rest. A timer ticking at a quarter of the interval calls summarise, which writes one
 * line for each host whose interval has passed. Up to MaxHosts hosts are tracked by name, and
 * refusals from any further host are summed into one shared count. The timer runs only while
 * something is left to report or forget.
 */
#include "refusal_log.h"

#include <QDebug>

namespace iec60870 {

const RefusalLog::Wording RefusalLog::ConnectionRequests = {
    "IEC104 connection request from", "refused", "IEC104 connection requests from", "refused",
    "IEC104 connection requests from further hosts refused"};
const RefusalLog::Wording RefusalLog::TlsConnections = {
    "IEC104 TLS connection from", "closed:", "IEC104 TLS connections from", "closed",
    "IEC104 TLS connections from further hosts closed"};

RefusalLog::RefusalLog(int intervalMs, QObject *parent, const Wording &wording)
    : QObject(parent), intervalMs_(intervalMs), wording_(wording)
{
    clock_.start();
    // qMax keeps the period at least 1 ms when the interval is under 4 ms; an interval of 60000
    // gives a tick every 15000 ms.
    timer_.setInterval(qMax(1, intervalMs_ / 4));
    connect(&timer_, &QTimer::timeout, this, &RefusalLog::summarise);
}

void RefusalLog::refused(const QString &host, const QString &reason)
{
    const qint64 now = clock_.elapsed();
    auto it = hosts_.find(host);
    if (it == hosts_.end()) {
        // Bounds memory when many distinct hosts are refused: their refusals are counted but not
        // named.
        if (hosts_.size() >= MaxHosts) {
            ++othersUnlogged_;
        } else {
            // lastLineMs starts at this first line, so this host's first summary can come one
            // interval later.
            hosts_.insert(host, Host{now, 0});
            QDebug line = qWarning();
            line << wording_.first << host << wording_.firstEnd;
            if (!reason.isEmpty())
                line << reason;
        }
    } else {
        ++it->unlogged;
    }
    if (!timer_.isActive())
        timer_.start();
}

void RefusalLog::summarise()
{
    const qint64 now = clock_.elapsed();
    for (auto it = hosts_.begin(); it != hosts_.end();) {
        // A host that is not yet due stays as it is, even with refusals pending.
        const bool due = now - it->lastLineMs >= intervalMs_;
        if (!due) {
            ++it;
        } else if (it->unlogged > 0) {
            qWarning() << wording_.repeated << it.key() << wording_.repeatedEnd << it->unlogged
                       << "more times in" << (now - it->lastLineMs) / 1000 << "s";
            it->unlogged = 0;
            it->lastLineMs = now;
            ++it;
        } else {
            it = hosts_.erase(it); // quiet for an interval: a new refusal is news again
        }
    }
    // othersLastLineMs_ starts at 0 on the clock, so the first shared line can come once an
    // interval has passed since construction.
    if (othersUnlogged_ > 0 && now - othersLastLineMs_ >= intervalMs_) {
        qWarning() << wording_.others << othersUnlogged_
                   << "times";
        othersUnlogged_ = 0;
        othersLastLineMs_ = now;
    }
    // The next refusal starts the timer again.
    if (hosts_.isEmpty() && othersUnlogged_ == 0)
        timer_.stop();
}

} // namespace iec60870
