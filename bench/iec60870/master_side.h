#pragma once

#include "iec60870/master.h"

#include <QElapsedTimer>
#include <atomic>

// The master end of a benchmark, living in its own thread so that the
// station and the master do not share one event loop.
class MasterSide : public QObject {
    Q_OBJECT
public:
    explicit MasterSide(const iec60870::ApciParameters &params);

    // Called in the master's thread (queued).
    void connectTo(quint16 port, const std::optional<QSslConfiguration> &tls);
    void sendInterrogation();

    std::atomic<bool> active{false};
    std::atomic<qint64> objects{0};
    std::atomic<qint64> interrogationNs{-1}; // set on ACT_TERM

Q_SIGNALS:
    // The ACT_TERM of the interrogation arrived.
    void interrogationDone();

private:
    iec60870::Master master_;
    QElapsedTimer interrogationClock_;
};
