#pragma once

#include "iec60870/master.h"

#include <QList>
#include <QObject>

#include <functional>

// A SCADA master on loopback built on our iec60870::Master. Keeps every
// ASDU it receives in `received`, in arrival order.
class TestMaster : public QObject {
    Q_OBJECT
public:
    explicit TestMaster(QObject *parent = nullptr);

    // TCP connect and STARTDT; true once the server confirmed it.
    bool connectAndActivate(quint16 port, const QString &host = "127.0.0.1");
    bool startDataTransfer();
    bool stopDataTransfer();
    // Closes the connection; true once the socket is gone.
    bool close();

    // Sends C_IC_NA_1 (activation) for ca and waits for its end: the
    // termination, or a refusal. Returns the ASDUs received
    // from the send up to that end, both included; empty on time-out.
    QList<iec60870::Asdu> interrogate(uint16_t ca, uint8_t qoi = 20);

    // Waits until pred(received) holds; false on time-out.
    bool waitFor(const std::function<bool(const QList<iec60870::Asdu> &)> &pred,
                 int timeout_ms = 15000);
    // Waits for n ASDUs with cause spontaneous in total.
    bool waitForSpontaneous(int n, int timeout_ms = 15000);
    QList<iec60870::Asdu> spontaneous() const;

    iec60870::Master &master() { return master_; }

    QList<iec60870::Asdu> received;
    QString disconnectReason;

private:
    iec60870::Master master_;
    bool connected_ = false;
};

// Every object of the ASDUs, in order.
QList<iec60870::InformationObject> objects_of(const QList<iec60870::Asdu> &asdus);
// The ASDUs that carry this cause.
QList<iec60870::Asdu> with_cause(const QList<iec60870::Asdu> &asdus, iec60870::Cot cot);
