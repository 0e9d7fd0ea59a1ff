#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

namespace iec60870 {

// Log of refused connection requests that a refused host cannot flood: the
// first refusal of a host is logged at once, its further refusals are
// counted and summarised in at most one line per host and interval.
class RefusalLog : public QObject {
    Q_OBJECT
public:
    // Hosts tracked at once; refusals of further hosts are summed up together.
    static constexpr int MaxHosts = 1024;

    explicit RefusalLog(int intervalMs = 60000, QObject *parent = nullptr);
    void refused(const QString &host);

private:
    void summarise();

    struct Host {
        qint64 lastLineMs = 0;
        int unlogged = 0;
    };
    QHash<QString, Host> hosts_;
    int othersUnlogged_ = 0;
    qint64 othersLastLineMs_ = 0;
    int intervalMs_;
    QElapsedTimer clock_;
    QTimer timer_; // a quarter of the interval: summaries come at most 1.25 intervals late
};

} // namespace iec60870
