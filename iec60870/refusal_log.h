#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

namespace iec60870 {

// Log of refused connections that a refused host cannot flood: the first
// refusal of a host is logged at once, with its reason, its further refusals
// are counted and summarised in at most one line per host and interval.
class RefusalLog : public QObject {
    Q_OBJECT
public:
    // Hosts tracked at once; refusals of further hosts are summed up together.
    static constexpr int MaxHosts = 1024;

    // The words of the lines: `first` host `firstEnd` [reason];
    // `repeated` host `repeatedEnd` N "more times in" S "s"; `others` N "times".
    struct Wording {
        const char *first;
        const char *firstEnd;
        const char *repeated;
        const char *repeatedEnd;
        const char *others;
    };
    static const Wording ConnectionRequests;
    static const Wording TlsConnections;

    explicit RefusalLog(int intervalMs = 60000, QObject *parent = nullptr,
                        const Wording &wording = ConnectionRequests);
    void refused(const QString &host, const QString &reason = QString());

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
    Wording wording_;
    QElapsedTimer clock_;
    QTimer timer_; // a quarter of the interval: summaries come at most 1.25 intervals late
};

} // namespace iec60870
