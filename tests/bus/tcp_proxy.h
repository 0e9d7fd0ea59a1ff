#pragma once

#include <QList>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

// A TCP relay on loopback in front of the broker. Frozen, it stands for a
// broker that vanished without closing its connections: open connections
// stay open but pass nothing any more, new ones are closed at once.
class TcpProxy : public QObject {
    Q_OBJECT
public:
    explicit TcpProxy(quint16 target_port, QObject *parent = nullptr);
    quint16 port() const;
    void set_frozen(bool frozen);
    // Closes both ends of every open connection at once, as a broker that
    // drops its clients does.
    void cut();

private:
    struct Pair {
        QTcpSocket *client;
        QTcpSocket *broker;
        bool live;
    };
    void accept();
    void pump(const Pair &pair, QTcpSocket *from, QTcpSocket *to);

    QTcpServer server_;
    quint16 target_port_;
    bool frozen_ = false;
    QList<Pair> pairs_;
};
