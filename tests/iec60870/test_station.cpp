/*
 * Sets up a local server on a free port whose handlers log each request in calls and, while accept
 * is set, answer as a station would. Opened and closed events keep connections up to date.
 * Interrogation sends the confirmation, then measured values packed into as few ASDUs as they fit,
 * optional extra monitor types, and finally the termination. Clock synchronisation replies later
 * through a timer, using accept as it stood when the request came.
 */
#include "test_station.h"

#include <QTimer>

using namespace iec60870;

TestStation::TestStation()
{
    server.setLocalAddress(QHostAddress::LocalHost);
    // Port 0 lets the system choose a free port, which port() reads back.
    server.setPort(0);
    server.connectionEventHandler = [this](Connection *c, ConnectionEvent e) {
        events << e;
        if (e == ConnectionEvent::Opened)
            connections << c;
        if (e == ConnectionEvent::Closed)
            connections.removeAll(c);
    };
    server.interrogationHandler = [this](Connection *c, const Asdu &asdu, uint8_t qoi) {
        calls << QStringLiteral("interrogation qoi=%1").arg(qoi);
        if (!accept)
            return false;
        c->sendActCon(asdu, false);
        Asdu data(TypeId::M_ME_NC_1, Cot::InterrogatedByStation, asdu.ca());
        for (int i = 0; i < giObjects; ++i) {
            const auto object = InformationObject::measuredShort(uint32_t(100 + i), 1.0f, 0);
            // When addObject refuses the object, the full ASDU is sent and the object starts a
            // fresh one, so with many giObjects several ASDUs go out.
            if (!data.addObject(object)) {
                c->sendAsdu(data);
                data.clearObjects();
                data.addObject(object);
            }
        }
        c->sendAsdu(data);
        if (giAllMonitorTypes)
            sendOtherMonitorTypes(c, asdu.ca());
        c->sendActTerm(asdu);
        return true;
    };
    server.asduHandler = [this](Connection *c, const Asdu &asdu) {
        calls << QStringLiteral("asdu %1").arg(typeIdToString(asdu.type()));
        // Anything but an activation is refused by returning false, and so is every C_SE_NB_1
        // command.
        if (!accept || asdu.cot() != Cot::Activation || asdu.type() == TypeId::C_SE_NB_1)
            return false;
        c->sendActCon(asdu, false);
        c->sendActTerm(asdu);
        return true;
    };
    server.readHandler = [this](Connection *c, const Asdu &asdu, uint32_t ioa) {
        calls << QStringLiteral("read ioa=%1").arg(ioa);
        if (!accept)
            return false;
        Asdu answer(TypeId::M_ME_NC_1, Cot::Request, asdu.ca());
        answer.addObject(InformationObject::measuredShort(ioa, 2.0f, 0));
        c->sendAsdu(answer);
        return true;
    };
    server.clockSyncHandler = [this](Connection *, const Asdu &, const CP56Time2a &t,
                                     Server::ClockSyncReply reply) {
        calls << QStringLiteral("clock %1").arg(t.toMsTimestamp());
        // accept is copied now, so changing it before the timer fires does not alter this reply.
        const bool accepted = accept;
        QTimer::singleShot(clockReplyDelayMs, [reply, accepted] { reply(accepted); });
    };
    server.start();
}

void TestStation::sendOtherMonitorTypes(Connection *c, uint16_t ca)
{
    CP56Time2a t = CP56Time2a::fromMsTimestamp(1712329200123ull); // 2024-04-05 15:00:00.123
    t.summerTime = true;
    const Cot cot = Cot::InterrogatedByStation;
    Asdu sp(TypeId::M_SP_NA_1, cot, ca);
    sp.addObject(InformationObject::singlePoint(1, true, QualityGood));
    Asdu spTime(TypeId::M_SP_TB_1, cot, ca);
    spTime.addObject(InformationObject::singlePointWithTime(2, false, QualityInvalid, t));
    Asdu meTime(TypeId::M_ME_TF_1, cot, ca);
    meTime.addObject(InformationObject::measuredShortWithTime(3, -1.5f, QualityNotTopical, t));
    for (const Asdu &a : {sp, spTime, meTime})
        c->sendAsdu(a);
}

void TestStation::sendSpontaneous(int count, uint16_t ca)
{
    for (int i = 0; i < count; ++i) {
        Asdu asdu(TypeId::M_ME_NC_1, Cot::Spontaneous, ca);
        asdu.addObject(InformationObject::measuredShort(uint32_t(i + 1), float(i), 0));
        // Each ASDU goes to every open connection, so each connection gets count ASDUs, the i-th
        // with IOA i + 1 and value i.
        for (Connection *c : connections)
            c->sendAsdu(asdu);
    }
}
