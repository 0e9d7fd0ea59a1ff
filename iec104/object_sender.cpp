/*
 * Builds IEC 60870-5-104 monitor ASDUs from measured values and single points and sends them to
 * the masters of a channel. The two batch senders choose the timed or untimed type from
 * channel.timed and pass their items to one template, which fills an ASDU until it refuses an
 * object, sends it, and starts a new one with the same type, cause and CA. The spontaneous_asdu
 * overloads build an ASDU holding one object and return it without sending it. measured_object and
 * point_object are used by both paths, so an object is encoded the same way in batches and in
 * events.
 */
#include "iec104/object_sender.h"

#include "iec104/trace_log.h"

using iec60870::Asdu;
using iec60870::InformationObject;
using iec60870::TypeId;

namespace {

template <typename Items, typename MakeObject>
void send_objects(const Channel &channel, TypeId type, iec60870::Cot cot, int ca,
                  const Items &items, MakeObject make)
{
    // Without this return, an empty batch would still send one ASDU with no objects from the
    // unconditional send at the end.
    if (items.isEmpty() || channel.masters.isEmpty())
        return;
    const auto send = [&channel](const Asdu &asdu) {
        qCDebug(iec_trace_gateway) << "ASDU" << iec60870::typeIdToString(asdu.type()) << "CA" << asdu.ca()
                               << "objects:" << asdu.objectCount() << "masters:"
                               << channel.masters.size();
        for (iec60870::Connection *master : channel.masters)
            master->sendAsdu(asdu);
    };
    Asdu asdu(type, cot, uint16_t(ca));
    for (const auto &item : items) {
        const InformationObject io = make(item);
        // When addObject refuses the object, the full ASDU is sent and the object opens a fresh
        // ASDU, so no item is lost. If an ASDU fits N objects, N+1 items go out as N and then 1.
        if (asdu.addObject(io))
            continue;
        send(asdu);
        asdu = Asdu(type, cot, uint16_t(ca));
        asdu.addObject(io);
    }
    // This sends the last, partly filled ASDU. It holds at least one object, because items was
    // checked as non-empty.
    send(asdu);
}

InformationObject measured_object(bool timed, const MeasuredValue &v, const iec60870::CP56Time2a &time)
{
    // The time tag is used only in the timed form.
    return timed ? InformationObject::measuredShortWithTime(v.ioa, v.value, v.quality, time)
                 : InformationObject::measuredShort(v.ioa, v.value, v.quality);
}

InformationObject point_object(bool timed, const SinglePoint &p, const iec60870::CP56Time2a &time)
{
    return timed ? InformationObject::singlePointWithTime(p.ioa, p.value, p.quality, time)
                 : InformationObject::singlePoint(p.ioa, p.value, p.quality);
}

} // namespace

void send_measured_values(const Channel &channel, iec60870::Cot cot, int ca,
                          const QVector<MeasuredValue> &values, const iec60870::CP56Time2a &time)
{
    // The same channel.timed flag chooses both the ASDU type and the object form, so the two
    // always agree.
    send_objects(channel, channel.timed ? TypeId::M_ME_TF_1 : TypeId::M_ME_NC_1, cot, ca, values,
                 [&](const MeasuredValue &v) { return measured_object(channel.timed, v, time); });
}

void send_single_points(const Channel &channel, iec60870::Cot cot, int ca,
                        const QList<SinglePoint> &points, const iec60870::CP56Time2a &time)
{
    send_objects(channel, channel.timed ? TypeId::M_SP_TB_1 : TypeId::M_SP_NA_1, cot, ca, points,
                 [&](const SinglePoint &p) { return point_object(channel.timed, p, time); });
}

Asdu spontaneous_asdu(bool timed, int ca, const MeasuredValue &value, const iec60870::CP56Time2a &time)
{
    // The caller does the sending. The cause is always Spontaneous.
    Asdu asdu(timed ? TypeId::M_ME_TF_1 : TypeId::M_ME_NC_1, iec60870::Cot::Spontaneous, uint16_t(ca));
    asdu.addObject(measured_object(timed, value, time));
    return asdu;
}

Asdu spontaneous_asdu(bool timed, int ca, const SinglePoint &point, const iec60870::CP56Time2a &time)
{
    Asdu asdu(timed ? TypeId::M_SP_TB_1 : TypeId::M_SP_NA_1, iec60870::Cot::Spontaneous, uint16_t(ca));
    asdu.addObject(point_object(timed, point, time));
    return asdu;
}
