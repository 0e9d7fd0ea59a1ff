/*
 * Wraps an iec60870::Master for the end-to-end tests. The master's signals append each received
 * ASDU to received and keep the connected flag and the disconnect reason up to date. Each blocking
 * call sends one request, then runs the event loop until a condition on received or on the
 * master's state holds, or until a time-out passes. A test first calls connectAndActivate, then
 * interrogate or waitFor. interrogate looks only at ASDUs that arrived after its own send. The
 * free functions filter an ASDU list by cause or flatten it into its objects.
 */
#include "test_master.h"

#include <QEventLoop>
#include <QTimer>
#include <QtTest>

using iec60870::Asdu;
using iec60870::Cot;

namespace {

// Acknowledges within a second, so STOPDT is confirmed without the
// default 10 s wait for an acknowledgement.
iec60870::ApciParameters quick_acknowledge()
{
    // With t2 of one second the master acknowledges received frames quickly.
    iec60870::ApciParameters params;
    params.t2 = 1;
    return params;
}

} // namespace

TestMaster::TestMaster(QObject *parent) : QObject(parent), master_(quick_acknowledge())
{
    connect(&master_, &iec60870::Master::asduReceived, this,
            [this](const Asdu &asdu) { received.append(asdu); });
    connect(&master_, &iec60870::Master::connected, this, [this] { connected_ = true; });
    // Clearing connected_ lets later waits see the drop; the reason stays for the test to read.
    connect(&master_, &iec60870::Master::disconnected, this, [this](const QString &reason) {
        connected_ = false;
        disconnectReason = reason;
    });
}

bool TestMaster::connectAndActivate(quint16 port, const QString &host)
{
    master_.connectToServer(host, port);
    // A failed TCP connect returns false without sending STARTDT.
    if (!QTest::qWaitFor([this] { return connected_; }, 10000))
        return false;
    return startDataTransfer();
}

bool TestMaster::startDataTransfer()
{
    master_.startDataTransfer();
    return QTest::qWaitFor([this] { return master_.isActive(); }, 10000);
}

bool TestMaster::stopDataTransfer()
{
    master_.stopDataTransfer();
    return QTest::qWaitFor([this] { return !master_.isActive(); }, 10000);
}

bool TestMaster::close()
{
    master_.close();
    return QTest::qWaitFor([this] { return !master_.isConnected(); }, 10000);
}

QList<Asdu> TestMaster::interrogate(uint16_t ca, uint8_t qoi)
{
    // Index of the first ASDU that can belong to this interrogation's answer.
    const int from = received.size();
    Asdu gi(iec60870::TypeId::C_IC_NA_1, Cot::Activation, ca);
    gi.addObject(iec60870::InformationObject::interrogation(0, qoi));
    master_.sendAsdu(gi);
    const auto ended = [from](const QList<Asdu> &all) {
        for (int i = from; i < all.size(); ++i) {
            const Asdu &a = all[i];
            if (a.type() != iec60870::TypeId::C_IC_NA_1)
                continue;
            // Only a termination or a negative confirmation ends the wait; a positive activation
            // confirmation does not.
            if (a.cot() == Cot::ActivationTermination || a.isNegative())
                return true;
        }
        return false;
    };
    if (!waitFor(ended))
        return {};
    return received.mid(from);
}

// An event loop of its own rather than QTest::qWaitFor, which sleeps 10 ms
// between rounds and so would hold back the acknowledgements the station
// waits for.
bool TestMaster::waitFor(const std::function<bool(const QList<Asdu> &)> &pred, int timeout_ms)
{
    // A condition that already holds returns at once, with no loop and no timers.
    if (pred(received))
        return true;
    QEventLoop loop;
    bool met = false;
    QTimer poll;
    // Checks every millisecond while the loop keeps handling the master's traffic.
    poll.setInterval(1);
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (pred(received)) {
            met = true;
            loop.quit();
        }
    });
    // At time-out the loop quits with met still false.
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    poll.start();
    loop.exec();
    return met;
}

bool TestMaster::waitForSpontaneous(int n, int timeout_ms)
{
    // Counts every spontaneous ASDU received since construction, not just those that arrived after
    // this call.
    return waitFor([n](const QList<Asdu> &all) { return with_cause(all, Cot::Spontaneous).size() >= n; },
                   timeout_ms);
}

QList<Asdu> TestMaster::spontaneous() const
{
    return with_cause(received, Cot::Spontaneous);
}

QList<iec60870::InformationObject> objects_of(const QList<Asdu> &asdus)
{
    QList<iec60870::InformationObject> out;
    for (const Asdu &a : asdus) {
        for (const auto &o : a.objects())
            out.append(o);
    }
    return out;
}

QList<Asdu> with_cause(const QList<Asdu> &asdus, Cot cot)
{
    QList<Asdu> out;
    for (const Asdu &a : asdus) {
        if (a.cot() == cot)
            out.append(a);
    }
    return out;
}
