#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM (a service stop) and SIGINT (Ctrl-C) into a Qt signal on the
// thread that creates it, so that the daemon can leave its event loop and
// close its connections and its log in order. After the first one the
// default action is back: a second signal ends the process at once, should
// the orderly stop hang. One instance per process.
class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

Q_SIGNALS:
    void received(int signal_number);

private:
    void take_pending();

    QSocketNotifier *notifier_ = nullptr;
};
