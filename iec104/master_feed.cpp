// Spontaneous values and status points: each change marks the object owed to the bound masters;
// the ASDU is made from the image once a master's window has room, so it carries the latest
// value, quality and time tag, and a master that falls behind slows nobody else. Validity
// re-sends mark a meter's whole image.
#include "iec104_controller.h"

#include "iec104/status_word.h"
#include "iec104/trace_log.h"

#include <QDateTime>

using iec60870::InformationObject;
using iec60870::TypeId;

namespace {

struct MadeObject {
    TypeId type;
    int ca;
    InformationObject object;
};

} // namespace

const PendingObjects *IEC104_Controller::owed_to(Connection *master) const
{
    const auto it = owed.constFind(master);
    return it == owed.cend() ? nullptr : &it.value();
}

void IEC104_Controller::owe(const QList<Channel> &targets, uint32_t modem_id,
                            ImageObject::Kind kind, const QVector<quint64> &keys)
{
    for (const Channel &channel : targets) {
        for (Connection *master : channel.masters) {
            const auto pending = owed.find(master);
            if (pending == owed.end())
                continue;
            for (quint64 key : keys)
                pending->add(ImageObject{modem_id, kind, channel.timed, key});
        }
    }
}

void IEC104_Controller::feed(const QList<Channel> &targets)
{
    for (const Channel &channel : targets) {
        for (Connection *master : channel.masters)
            master->feedReady();
    }
}

QByteArray IEC104_Controller::next_owed_asdu(Connection *master)
{
    // Events first, those kept from before the master came ahead of the newer: each is one
    // moment, where a value owed is only the latest.
    const QByteArray kept = next_buffered_event(master);
    if (!kept.isEmpty())
        return kept;
    const auto events = queued_events.find(master);
    if (events != queued_events.end() && !events->empty())
        return events->take_front();
    const auto pending = owed.find(master);
    if (pending == owed.end())
        return {};
    const QHash<uint32_t, Meter> &meters = get_meters_for_scada();
    const Addressing addresses = addressing();
    // The object as the image holds it now; empty for one that is no longer there.
    const auto make = [&](const ImageObject &owed_object) -> std::optional<MadeObject> {
        const auto meter = meters.constFind(owed_object.modem_id);
        if (meter == meters.cend())
            return std::nullopt;
        const MeterState &state = image.state_of(meter->modem_id);
        const int ca = addresses.ca_of(*meter);
        switch (owed_object.kind) {
        case ImageObject::Kind::ModemNumber: {
            const std::optional<uint32_t> ioa = addresses.ioa_of(*meter, modem_number_address);
            if (!ioa)
                return std::nullopt;
            return MadeObject{TypeId::M_ME_NC_1, ca,
                              InformationObject::measuredShort(*ioa, float(meter->modem_id),
                                                               ProcessImage::quality(state))};
        }
        case ImageObject::Kind::Value: {
            const auto held = state.parameters.constFind(owed_object.key);
            if (held == state.parameters.cend() || held->last_value.isNull())
                return std::nullopt;
            for (const MeterParams &param : meter->meter_params) {
                if (obis_number(param.obis) != owed_object.key)
                    continue;
                const std::optional<uint32_t> ioa = addresses.ioa_of(*meter, param.iec_address);
                if (!ioa)
                    return std::nullopt;
                const float value = held->last_value.toFloat();
                const uint8_t quality = ProcessImage::quality(state, *held);
                if (!owed_object.timed)
                    return MadeObject{TypeId::M_ME_NC_1, ca,
                                      InformationObject::measuredShort(*ioa, value, quality)};
                return MadeObject{TypeId::M_ME_TF_1, ca,
                                  InformationObject::measuredShortWithTime(
                                      *ioa, value, quality,
                                      CP56Time2a::fromMsTimestamp(held->time_ms))};
            }
            return std::nullopt;
        }
        case ImageObject::Kind::Point: {
            const int bit = int(owed_object.key);
            const std::optional<uint32_t> ioa = addresses.ioa_of(*meter, bit + 1);
            if (!ioa)
                return std::nullopt;
            bool value;
            uint8_t quality;
            if (bit == status_word::silence_bit) {
                value = silence_point(*meter, state.silent)->value;
                quality = iec60870::QualityGood;
            } else {
                value = status_word::bit(state.word.value_or(0) ^ status_word::invert_mask(*meter),
                                         bit);
                quality = ProcessImage::quality(state);
            }
            if (!owed_object.timed)
                return MadeObject{TypeId::M_SP_NA_1, ca,
                                  InformationObject::singlePoint(*ioa, value, quality)};
            return MadeObject{TypeId::M_SP_TB_1, ca,
                              InformationObject::singlePointWithTime(
                                  *ioa, value, quality,
                                  CP56Time2a::fromMsTimestamp(state.word_time_ms))};
        }
        }
        return std::nullopt;
    };
    // The objects at the head of the master's list that share a type and a CA.
    std::optional<Asdu> asdu;
    while (!pending->empty()) {
        const std::optional<MadeObject> made = make(pending->front());
        if (!made) {
            pending->pop_front();
            continue;
        }
        if (!asdu)
            asdu.emplace(made->type, Cot::Spontaneous, uint16_t(made->ca));
        else if (asdu->type() != made->type || asdu->ca() != made->ca)
            break;
        if (!asdu->addObject(made->object))
            break;
        pending->pop_front();
    }
    if (!asdu)
        return {};
    qCDebug(iec_trace_gateway) << "ASDU" << iec60870::typeIdToString(asdu->type()) << "CA"
                               << asdu->ca() << "objects:" << asdu->objectCount() << "to"
                               << master->peerAddress();
    return asdu->encode();
}

void IEC104_Controller::resend_image(const QList<Meter> &meters)
{
    const QList<Connection *> masters = bindings.active();
    for (const Meter &meter : meters) {
        // The validity changed now: so did the quality of every object of the meter.
        MeterState &state = image.meter(meter.modem_id);
        const uint64_t now = meter_local_ms(QDateTime::currentMSecsSinceEpoch(), meter);
        state.word_time_ms = now;
        // As in an answer: the modem number, then the parameters in their order with the
        // word's points in its place; a silent meter without a word still shows its silence.
        QVector<ImageObject> objects{{meter.modem_id, ImageObject::Kind::ModemNumber, false, 0}};
        const auto add_points = [&] {
            for (quint64 bit : status_bits(state))
                objects.append({meter.modem_id, ImageObject::Kind::Point, false, bit});
        };
        for (const MeterParams &param : meter.meter_params) {
            if (param.obis == telesig_obis) {
                if (state.word)
                    add_points();
                continue;
            }
            const auto held = state.parameters.find(obis_number(param.obis));
            if (held == state.parameters.end() || held->last_value.isNull())
                continue;
            held->time_ms = now;
            objects.append({meter.modem_id, ImageObject::Kind::Value, true, held.key()});
        }
        if (!state.word)
            add_points();
        for (Connection *master : masters) {
            // Values time-tagged, points as the master's binding has them.
            const bool timed_points = bindings.bound_ca(master) != broadcast_ca;
            PendingObjects &pending = owed[master];
            for (ImageObject object : objects) {
                if (object.kind == ImageObject::Kind::Point)
                    object.timed = timed_points;
                pending.add(object);
            }
        }
    }
    for (Connection *master : masters)
        master->feedReady();
}

void IEC104_Controller::send_sporadic_all_data_to_all_clients()
{
    resend_image(get_meters_for_scada().values());
}

void IEC104_Controller::send_sporadic_all_data_by_meter_to_all_clients(uint32_t meter_number)
{
    if (const std::optional<Meter> meter = configurator.get_meter_by_meter_number(meter_number))
        resend_image({*meter});
}
