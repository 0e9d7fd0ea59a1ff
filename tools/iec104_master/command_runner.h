#pragma once

#include "master_command.h"

#include "iec60870/master.h"

#include <QObject>
#include <QTextStream>
#include <QTimer>

// Connects, starts data transfer and runs the commands one after another,
// printing every received ASDU as one line. A command ends with its
// termination (or its confirmation where none follows), a negative answer,
// or the timeout.
class CommandRunner : public QObject {
    Q_OBJECT
public:
    CommandRunner(const QList<MasterCommand> &commands, uint16_t ca, int timeoutSeconds,
                  QObject *parent = nullptr);

    void start(const QString &host, quint16 port, const std::optional<QSslConfiguration> &tls);

Q_SIGNALS:
    // 0: every command confirmed; 1: a command was refused or timed out;
    // 2: the connection failed or was lost.
    void finished(int exitCode);

private:
    void next();
    void onAsdu(const iec60870::Asdu &asdu);
    bool answers(const iec60870::Asdu &asdu) const;
    void complete(bool positive, const QString &outcome);
    void say(const QString &line);

    iec60870::Master master_;
    QList<MasterCommand> commands_;
    uint16_t ca_;
    int timeoutMs_;
    int current_ = -1;
    bool confirmed_ = false;
    bool failed_ = false;
    bool done_ = false;
    QTimer timer_;
    QTextStream out_;
};
