// libFuzzer target: one TCP connection to a running server on loopback gets
// the input as its byte stream. The server must answer or close, and stay
// usable for the next connection.
#include "iec60870/server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdlib>
#include <functional>

using namespace iec60870;

namespace {

// One server on loopback shared by all inputs, with handlers that answer the requests they get.
struct Station {
    Station()
    {
        server.setLocalAddress(QHostAddress::LocalHost);
        // Port 0 lets the system pick a free port, read back with serverPort.
        server.setPort(0);
        // Confirms, sends 40 measured values, sending the ASDU and clearing it whenever addObject
        // refuses another, then terminates.
        server.interrogationHandler = [](Connection *c, const Asdu &asdu, uint8_t) {
            c->sendActCon(asdu, false);
            Asdu data(TypeId::M_ME_TF_1, Cot::InterrogatedByStation, asdu.ca());
            for (uint32_t i = 0; i < 40; ++i)
                if (!data.addObject(InformationObject::measuredShortWithTime(i, 1.0f, 0, {}))) {
                    c->sendAsdu(data);
                    data.clearObjects();
                }
            c->sendAsdu(data);
            c->sendActTerm(asdu);
            return true;
        };
        server.asduHandler = [](Connection *c, const Asdu &asdu) {
            // Only activations are confirmed and terminated; any other cause returns false.
            if (asdu.cot() != Cot::Activation)
                return false;
            c->sendActCon(asdu, false);
            c->sendActTerm(asdu);
            return true;
        };
        // Accepts even IOAs only, so both outcomes of a read occur.
        server.readHandler = [](Connection *, const Asdu &, uint32_t ioa) { return ioa % 2 == 0; };
        server.clockSyncHandler = [](Connection *, const Asdu &, const CP56Time2a &t,
                                     Server::ClockSyncReply reply) {
            // An odd minute replies at once, negative for an invalid time; an even minute replies
            // from a zero timer after the handler returns.
            if (t.minute % 2)
                reply(!t.invalid);
            else
                QTimer::singleShot(0, [reply] { reply(true); });
        };
        if (!server.start())
            abort();
    }
    Server server;
};

// Pumps events in slices of at most 1 ms until done holds or the deadline passes; returns whether
// done held.
bool runUntil(const std::function<bool()> &done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "session_fuzzer";
    static char *argv[] = {name, nullptr};
    // Built on the first input and kept for all; QCoreApplication needs argc and argv to outlive
    // it.
    static QCoreApplication app(argc, argv);
    static Station station;

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, station.server.serverPort());
    // Waiting for the server's count as well means a later count of 0 shows this connection was
    // released.
    if (!runUntil([&] { return socket.state() == QAbstractSocket::ConnectedState
                          && station.server.openConnections() == 1; }, 5000))
        abort();
    socket.write(reinterpret_cast<const char *>(data), qint64(size));
    // Let the server work through the input; it answers or closes.
    runUntil([&] { return socket.bytesToWrite() == 0; }, 2000);
    runUntil([&] { return socket.state() != QAbstractSocket::ConnectedState; }, 5);
    socket.abort();
    // The server must release the connection within 5 s.
    if (!runUntil([&] { return station.server.openConnections() == 0; }, 5000))
        abort(); // a connection the server never let go of
    // Runs pending deleteLater deletions so they do not pile up across inputs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
