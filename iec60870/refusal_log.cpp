#include "refusal_log.h"

#include <QDebug>

namespace iec60870 {

RefusalLog::RefusalLog(int intervalMs, QObject *parent) : QObject(parent), intervalMs_(intervalMs)
{
    clock_.start();
    timer_.setInterval(qMax(1, intervalMs_ / 4));
    connect(&timer_, &QTimer::timeout, this, &RefusalLog::summarise);
}

void RefusalLog::refused(const QString &host)
{
    const qint64 now = clock_.elapsed();
    auto it = hosts_.find(host);
    if (it == hosts_.end()) {
        if (hosts_.size() >= MaxHosts) {
            ++othersUnlogged_;
        } else {
            hosts_.insert(host, Host{now, 0});
            qWarning() << "IEC104 connection request from" << host << "refused";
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
        const bool due = now - it->lastLineMs >= intervalMs_;
        if (!due) {
            ++it;
        } else if (it->unlogged > 0) {
            qWarning() << "IEC104 connection requests from" << it.key() << "refused" << it->unlogged
                       << "more times in" << (now - it->lastLineMs) / 1000 << "s";
            it->unlogged = 0;
            it->lastLineMs = now;
            ++it;
        } else {
            it = hosts_.erase(it); // quiet for an interval: a new refusal is news again
        }
    }
    if (othersUnlogged_ > 0 && now - othersLastLineMs_ >= intervalMs_) {
        qWarning() << "IEC104 connection requests from further hosts refused" << othersUnlogged_
                   << "times";
        othersUnlogged_ = 0;
        othersLastLineMs_ = now;
    }
    if (hosts_.isEmpty() && othersUnlogged_ == 0)
        timer_.stop();
}

} // namespace iec60870
