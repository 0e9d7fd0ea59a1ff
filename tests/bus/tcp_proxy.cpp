#include "tcp_proxy.h"

#include <QTcpSocket>

TcpProxy::TcpProxy(quint16 target_port, QObject *parent) : QObject(parent), target_port_(target_port)
{
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, &TcpProxy::accept);
}

quint16 TcpProxy::port() const
{
    return server_.serverPort();
}

void TcpProxy::set_frozen(bool frozen)
{
    frozen_ = frozen;
    if (frozen) {
        for (Pair &pair : pairs_)
            pair.live = false;
    }
}

void TcpProxy::cut()
{
    for (Pair &pair : pairs_) {
        pair.live = false;
        pair.client->abort();
        pair.broker->abort();
    }
}

void TcpProxy::accept()
{
    while (QTcpSocket *client = server_.nextPendingConnection()) {
        client->setParent(this);
        if (frozen_) {
            client->abort();
            continue;
        }
        auto *broker = new QTcpSocket(this);
        broker->connectToHost(QHostAddress::LocalHost, target_port_);
        pairs_.append({client, broker, true});
        const int index = pairs_.size() - 1;
        connect(client, &QTcpSocket::readyRead, this, [this, index] {
            pump(pairs_[index], pairs_[index].client, pairs_[index].broker);
        });
        connect(broker, &QTcpSocket::readyRead, this, [this, index] {
            pump(pairs_[index], pairs_[index].broker, pairs_[index].client);
        });
        connect(broker, &QTcpSocket::connected, this, [this, index] {
            pump(pairs_[index], pairs_[index].client, pairs_[index].broker);
        });
        auto close_both = [this, index] {
            if (pairs_[index].live) {
                pairs_[index].client->disconnectFromHost();
                pairs_[index].broker->disconnectFromHost();
            }
        };
        connect(client, &QTcpSocket::disconnected, this, close_both);
        connect(broker, &QTcpSocket::disconnected, this, close_both);
    }
}

void TcpProxy::pump(const Pair &pair, QTcpSocket *from, QTcpSocket *to)
{
    if (!pair.live || to->state() != QAbstractSocket::ConnectedState)
        return;
    to->write(from->readAll());
}
