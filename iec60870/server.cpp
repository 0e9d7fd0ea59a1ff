/*
 * Listens for masters on plain TCP, TLS or both. Both paths go through admits, which asks
 * connectionRequestHandler and records refusals in a RefusalLog, and then through open, which
 * applies maxOpenConnections and wraps the socket in a ServerConnection. Each connection reports
 * its ASDUs to dispatch, which routes interrogation, clock sync and read commands to their
 * handlers and everything else to asduHandler; any ASDU no handler takes is mirrored back
 * negative. A Closed event removes the connection from the list and deletes it later, after
 * connectionEventHandler has seen it.
 */
#include "server.h"

#include "refusal_log.h"
#include "server_connection.h"

#include <QDebug>
#include <QPointer>
#include <QTcpServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace iec60870 {

class Server::Private {
public:
    explicit Private(Server *q) : q(q) {}

    void acceptPending();
    bool admits(const QHostAddress &peer);
    void open(QTcpSocket *socket);
    void dispatch(ServerConnection *connection, const Asdu &asdu);
    void refuse(ServerConnection *connection, const Asdu &asdu, Cot cause);
    static void answerClockSync(const QPointer<ServerConnection> &connection, const Asdu &asdu,
                         const CP56Time2a &newTime, bool accepted);
    void onEvent(ServerConnection *connection, ConnectionEvent event);

    Server *q;
    QueueLimits limits;
    QTcpServer listener;
    bool plainTcp = true;
    TlsListener tlsListener;
    std::optional<TlsOptions> tls;
    QHostAddress address = QHostAddress::AnyIPv4;
    quint16 port = 2404;
    int maxOpenConnections = 20;
    ApciParameters params;
    // Raw pointers to the open connections; an entry is removed only in onEvent's Closed branch.
    std::vector<ServerConnection *> connections;
    // Uses the default interval and wording: connection requests, summarised once per minute.
    RefusalLog refusals;
};

void Server::Private::acceptPending()
{
    // One newConnection signal may stand for several pending sockets, so all of them are taken.
    while (QTcpSocket *socket = listener.nextPendingConnection()) {
        if (admits(socket->peerAddress())) {
            open(socket);
        } else {
            socket->abort();
            socket->deleteLater();
        }
    }
}

bool Server::Private::admits(const QHostAddress &peer)
{
    // Without a handler every peer is admitted; only a handler's false refuses a peer and gets it
    // logged.
    if (!q->connectionRequestHandler || q->connectionRequestHandler(peer))
        return true;
    refusals.refused(peer.toString());
    return false;
}

// Refused hosts are turned away before this, so they never take a place of
// an allowed master.
void Server::Private::open(QTcpSocket *socket)
{
    // Checked after admission, so the limit counts only admitted masters; start gives the TLS
    // listener the same limit.
    if (int(connections.size()) >= maxOpenConnections) {
        qWarning() << "IEC104 connection limit reached, refused" << socket->peerAddress().toString();
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Each connection takes the APCI parameters and queue limits in force now, so changing them
    // later affects only new connections.
    auto *connection = new ServerConnection(socket, params, limits, q);
    connection->onAsdu = [this](ServerConnection *c, const Asdu &asdu) { dispatch(c, asdu); };
    connection->onEvent = [this](ServerConnection *c, ConnectionEvent e) { onEvent(c, e); };
    connections.push_back(connection);
    if (q->connectionEventHandler)
        q->connectionEventHandler(connection, ConnectionEvent::Opened);
}

void Server::Private::onEvent(ServerConnection *connection, ConnectionEvent event)
{
    if (event == ConnectionEvent::Closed) {
        // Removed before the handler runs, so openConnections() already leaves it out during the
        // Closed notification, while deleteLater keeps the pointer valid until control returns to
        // the event loop.
        connections.erase(std::remove(connections.begin(), connections.end(), connection),
                          connections.end());
        connection->deleteLater();
    }
    if (q->connectionEventHandler)
        q->connectionEventHandler(connection, event);
}

void Server::Private::refuse(ServerConnection *connection, const Asdu &asdu, Cot cause)
{
    Asdu reply = asdu;
    reply.setCot(cause);
    reply.setNegative(true);
    // Builds the same mirror as Connection::sendRefusal, but queues it directly on the
    // ServerConnection.
    connection->queue(reply.encode(), false);
}

void Server::Private::answerClockSync(const QPointer<ServerConnection> &connection,
                                      const Asdu &asdu, const CP56Time2a &newTime, bool accepted)
{
    // The guard is null when the connection was deleted before the handler answered.
    if (!connection || connection->isClosed())
        return;
    if (!accepted) {
        // A refused time is answered with the received ASDU mirrored as a negative confirmation.
        connection->sendActCon(asdu, true);
        return;
    }
    // An accepted time is answered with a new positive C_CS_NA_1 that carries the requested time
    // at IOA 0, with the request's common address, test flag and originator.
    Asdu reply(TypeId::C_CS_NA_1, Cot::ActivationCon, asdu.ca(), false, asdu.isTest(),
               asdu.originator());
    reply.addObject(InformationObject::clockSync(0, newTime));
    connection->sendAsdu(reply);
}

void Server::Private::dispatch(ServerConnection *connection, const Asdu &asdu)
{
    // Neither an unknown type nor an ASDU without objects can be acted on.
    if (encodedObjectSize(asdu.type()) == 0 || asdu.objects().empty()) {
        // This covers a type the codec does not know as well as an ASDU with zero objects.
        refuse(connection, asdu, Cot::UnknownTypeId);
        return;
    }
    // Interrogation, clock sync and read look only at this first object.
    const InformationObject &first = asdu.objects().front();
    switch (asdu.type()) {
    case TypeId::C_IC_NA_1:
        // Other causes for an interrogation are refused with UnknownCot instead of being passed
        // on.
        if (asdu.cot() != Cot::Activation && asdu.cot() != Cot::Deactivation) {
            refuse(connection, asdu, Cot::UnknownCot);
            return;
        }
        if (!q->interrogationHandler || !q->interrogationHandler(connection, asdu, first.qualifier))
            refuse(connection, asdu, Cot::UnknownTypeId);
        return;
    case TypeId::C_CS_NA_1:
        // A clock sync with any other cause falls through to asduHandler, as a read with a cause
        // other than Request does below.
        if (asdu.cot() != Cot::Activation)
            break;
        if (!q->clockSyncHandler) {
            refuse(connection, asdu, Cot::UnknownTypeId);
            return;
        }
        {
            const QPointer<ServerConnection> guard(connection);
            // A C_CS_NA_1 object without a time yields the default CP56Time2a.
            const CP56Time2a newTime = first.time.value_or(CP56Time2a{});
            // The callback may be copied and called more than once, or later; the shared flag lets
            // only its first call send an answer.
            auto answered = std::make_shared<bool>(false);
            q->clockSyncHandler(connection, asdu, newTime,
                                [guard, asdu, newTime, answered](bool accepted) {
                                    if (*answered)
                                        return;
                                    *answered = true;
                                    answerClockSync(guard, asdu, newTime, accepted);
                                });
        }
        return;
    case TypeId::C_RD_NA_1:
        if (asdu.cot() != Cot::Request)
            break;
        // The handler gets the first object's IOA; a false return refuses the ASDU with
        // UnknownTypeId.
        if (!q->readHandler || !q->readHandler(connection, asdu, first.ioa))
            refuse(connection, asdu, Cot::UnknownTypeId);
        return;
    default:
        break;
    }
    if (!q->asduHandler || !q->asduHandler(connection, asdu))
        refuse(connection, asdu, Cot::UnknownTypeId);
}

Server::Server(QObject *parent) : QObject(parent), d(std::make_unique<Private>(this))
{
    connect(&d->listener, &QTcpServer::newConnection, this, [this] { d->acceptPending(); });
    // TLS sockets go through the same admission check and connection limit as plain ones once
    // their handshake is done.
    d->tlsListener.admits = [this](const QHostAddress &peer) { return d->admits(peer); };
    connect(&d->tlsListener, &TlsListener::secured, this, [this](QSslSocket *socket) { d->open(socket); });
}

Server::~Server()
{
    // Cleared first, so connections closed while the Server is being destroyed do not report their
    // Closed events to the handler.
    connectionEventHandler = nullptr;
    stop();
}

void Server::setLocalAddress(const QHostAddress &address) { d->address = address; }
void Server::setPort(quint16 port) { d->port = port; }
void Server::setPlainTcp(bool enabled) { d->plainTcp = enabled; }
void Server::setTls(const TlsOptions &options) { d->tls = options; }
void Server::setMaxOpenConnections(int max) { d->maxOpenConnections = max; }
void Server::setApciParameters(const ApciParameters &params) { d->params = params; }
ApciParameters Server::apciParameters() const { return d->params; }
void Server::setQueueLimits(const QueueLimits &limits) { d->limits = limits; }
QueueLimits Server::queueLimits() const { return d->limits; }

bool Server::start()
{
    // Calling start again while listening changes nothing, even if settings have changed.
    if (isRunning())
        return true;
    bool ok = true;
    // With plain TCP disabled, only the TLS listener is tried.
    if (d->plainTcp && !d->listener.listen(d->address, d->port)) {
        qWarning() << "IEC104 server cannot listen on" << d->address.toString() << d->port << ":"
                 << d->listener.errorString();
        ok = false;
    }
    if (d->tls) {
        d->tlsListener.setOptions(*d->tls, d->maxOpenConnections);
        if (!d->tlsListener.listen(d->address, d->tls->port)) {
            qWarning() << "IEC104 server cannot listen for TLS on" << d->address.toString()
                     << d->tls->port << ":" << d->tlsListener.errorString();
            ok = false;
        }
    }
    // False if either listener failed, even when the other is listening, and false when neither is
    // enabled.
    return ok && isRunning();
}

void Server::stop()
{
    d->listener.close();
    d->tlsListener.close();
    // Closing a connection removes it from the list through its Closed event.
    while (!d->connections.empty())
        d->connections.back()->close(QStringLiteral("server stopped"));
}

bool Server::isRunning() const { return d->listener.isListening() || d->tlsListener.isListening(); }
// Port of the plain listener only; tlsServerPort gives the TLS one.
quint16 Server::serverPort() const { return d->listener.serverPort(); }
quint16 Server::tlsServerPort() const { return d->tlsListener.serverPort(); }
int Server::openConnections() const { return int(d->connections.size()); }
// Reports only the plain listener's error; TLS failures are logged in start.
QString Server::errorString() const { return d->listener.errorString(); }

} // namespace iec60870
