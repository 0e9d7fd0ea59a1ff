/*
 * Wraps a Master: once connected it starts data transfer, it sets active when activated, and it
 * adds each received ASDU's object count to objects. The ACT_TERM of a C_IC_NA_1 stores the
 * nanoseconds since sendInterrogation started interrogationClock_ and emits interrogationDone.
 */
#include "master_side.h"

using namespace iec60870;

MasterSide::MasterSide(const ApciParameters &params) : master_(params, this)
{
    connect(&master_, &Master::connected, &master_, &Master::startDataTransfer);
    connect(&master_, &Master::activated, this, [this] { active = true; });
    connect(&master_, &Master::asduReceived, this, [this](const Asdu &asdu) {
        objects += asdu.objectCount();
        if (asdu.type() == TypeId::C_IC_NA_1 && asdu.cot() == Cot::ActivationTermination) {
            interrogationNs = interrogationClock_.nsecsElapsed();
            Q_EMIT interrogationDone();
        }
    });
}

void MasterSide::connectTo(quint16 port, const std::optional<QSslConfiguration> &tls)
{
    master_.connectToServer(QStringLiteral("localhost"), port, tls);
}

void MasterSide::sendInterrogation()
{
    Asdu gi(TypeId::C_IC_NA_1, Cot::Activation, 1);
    gi.addObject(InformationObject::interrogation(0, QoiStation));
    interrogationClock_.start();
    master_.sendAsdu(gi);
}
