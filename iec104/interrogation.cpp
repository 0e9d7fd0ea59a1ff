// Station interrogation: the image of the meters asked for, to the master that asked and only
// to it.
#include "iec104_controller.h"

#include "iec104/status_word.h"
#include "iec104/trace_log.h"

#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>

namespace {

// The operator's line for a GI: which master, how much and how long it took to make.
void log_answered(int ca, const QString &master, int objects, const QElapsedTimer &since)
{
    qInfo().noquote() << QStringLiteral("GI of CA %1 answered to %2: %3 objects in %4 ms")
                             .arg(ca)
                             .arg(master)
                             .arg(objects)
                             .arg(since.elapsed());
}

// The tag of the replies that answer a station interrogation of ca, never 0.
uint32_t interrogation_replies(int ca)
{
    return 0x10000u | uint32_t(ca);
}

} // namespace

bool IEC104_Controller::interrogationHandler(Connection *connection, const Asdu &asdu,
                                             uint8_t qoi)
{
    qDebug() << "\ninterrogationHandler()";
    IEC104_Controller *self = iec104_ctrlr;
    if (!self)
        return false;
    // A refused interrogation changes no binding.
    const uint32_t ioa = asdu.objects().front().ioa;
    if (self->answers.refuses_station_ioa(ioa)) {
        qDebug() << "Interrogation refused: IOA is not 0:" << ioa;
        connection->sendRefusal(asdu, Cot::UnknownIoa);
        return true;
    }
    if (self->answers.refuses_unknown_interrogation_ca() && !self->addressing().serves_interrogation(asdu.ca())) {
        qDebug() << "No meter for CA" << asdu.ca();
        connection->sendRefusal(asdu, Cot::UnknownCa);
        return true;
    }
    if (asdu.cot() == Cot::Deactivation) {
        self->deactivate_interrogation(connection, asdu, qoi);
        return true;
    }
    if (qoi != iec60870::QoiStation) {
        qDebug() << "qoi=" << qoi;
        connection->sendActCon(asdu, true);
        return true;
    }
    self->set_need_ca(asdu.ca(), connection);
    qDebug() << "From SCADA. data:" << asdu.payload().toHex();
    qDebug() << "recieved ioa:" << ioa;
    connection->sendActCon(asdu, false);
    // What follows the confirmation is withdrawn if the master deactivates it.
    connection->setReplyTag(interrogation_replies(asdu.ca()));
    self->req_interrogation(connection, asdu, asdu.cot());
    connection->sendActTerm(asdu);
    connection->setReplyTag(0);
    // Events kept for the CA follow the whole answer.
    self->start_replay(connection, asdu.ca());
    return true;
}

void IEC104_Controller::deactivate_interrogation(Connection *connection, const Asdu &asdu,
                                                 uint8_t qoi)
{
    // Only a station interrogation of this CA whose termination is still queued is under way.
    const bool running = qoi == iec60870::QoiStation
                         && connection->withdrawReplies(interrogation_replies(asdu.ca()));
    if (running)
        qDebug() << "Interrogation deactivated, the rest of its answer withdrawn. CA:" << asdu.ca();
    else
        qDebug() << "Interrogation deactivation refused: none under way. CA:" << asdu.ca()
                 << "qoi=" << qoi;
    Asdu reply = asdu;
    reply.setCot(Cot::DeactivationCon);
    reply.setNegative(!running);
    connection->sendAsdu(reply);
}

void IEC104_Controller::req_interrogation(Connection *connection, const Asdu &asdu, Cot cot)
{
    qDebug() << QDateTime::currentDateTime().toString("yyyy MM dd-hh:mm:ss")
             << "req(). Recieved type asdu:" << iec60870::typeIdToString(asdu.type())
             << "COT:" << iec60870::cotToString(cot) << "CA_ASDU=" << asdu.ca();
    const int ca = asdu.ca();
    QElapsedTimer since;
    since.start();
    if (ca == broadcast_ca || addressing().common()) {
        // Each meter's image is made when the master is ready for it, from the values held
        // then; a meter that a settings write removed meanwhile is left out.
        const QList<uint32_t> numbers = get_meters_for_scada().keys();
        connection->sendMadeReplies([this, connection, numbers, ca, since, next = 0, objects = 0]() mutable {
            while (next < numbers.size()) {
                const QHash<uint32_t, Meter> &meters = get_meters_for_scada();
                const auto meter = meters.constFind(numbers.at(next++));
                if (meter == meters.cend())
                    continue;
                qCDebug(iec_trace_gateway) << "Send for broadcast. meter" << meter->modem_id
                                           << "Meter ASDU:" << meter->asdu_ca
                                           << "Common ASDU:" << configurator.get_common_asdu();
                objects += send_image(*meter, connection, Cot::InterrogatedByStation, false);
                break;
            }
            if (next < numbers.size())
                return true;
            log_answered(ca, connection->peerAddress(), objects, since);
            return false;
        });
        return;
    }
    const std::optional<Meter> meter = addressing().meter_with_ca(ca);
    if (!meter) {
        qDebug() << "No meter for CA" << ca;
        return;
    }
    log_answered(ca, connection->peerAddress(),
                 send_image(*meter, connection, Cot::InterrogatedByStation, false), since);
}

int IEC104_Controller::send_image(const Meter &meter, Connection *connection, Cot cot,
                                   bool timed_points)
{
    const MeterState &state = image.state_of(meter.modem_id);
    const Addressing addresses = addressing();
    const int ca = addresses.ca_of(meter);
    const CP56Time2a now = CP56Time2a::fromMsTimestamp(
        meter_local_ms(QDateTime::currentMSecsSinceEpoch(), meter));
    const Channel values_channel{{connection}, false};
    const Channel points_channel{{connection}, timed_points};

    QVector<MeasuredValue> values;
    if (const std::optional<uint32_t> ioa = addresses.ioa_of(meter, modem_number_address)) {
        qCDebug(iec_trace_gateway) << "Send to SCADA modem ID:" << meter.modem_id << "CA=" << ca
                               << "ioa:" << *ioa;
        // It leads the values' ASDU: a GI of many meters on 65535 is bound by the frames it
        // takes.
        values.append({*ioa, float(meter.modem_id), ProcessImage::quality(state)});
    }
    // In parameter-list order: the values before the word leave before its points.
    int objects = 0;
    const auto flush_values = [&] {
        send_measured_values(values_channel, cot, ca, values, now);
        objects += values.size();
        values.clear();
    };
    bool word_sent = false;
    for (const MeterParams &param : meter.meter_params) {
        if (param.obis == telesig_obis) {
            if (!state.word)
                continue;
            flush_values();
            qCDebug(iec_trace_gateway) << "SEND TS 96.3.7:" << status_word::bit_string(*state.word) << "meter:" << meter.modem_id;
            const QList<SinglePoint> points = status_points(meter, state);
            send_single_points(points_channel, cot, ca, points, now);
            objects += points.size();
            word_sent = true;
            continue;
        }
        const ProcessImage::Parameter *value = ProcessImage::find_parameter(state, param.obis);
        if (!value || value->last_value.isNull())
            continue;
        if (const std::optional<uint32_t> ioa = addresses.ioa_of(meter, param.iec_address))
            values.append({*ioa, value->last_value.toFloat(), ProcessImage::quality(state, *value)});
    }
    flush_values();
    // A silent meter without a stored word still shows its silence.
    if (!word_sent && state.silent) {
        if (const std::optional<SinglePoint> silence = silence_point(meter, true)) {
            send_single_points(points_channel, cot, ca, {*silence}, now);
            ++objects;
        }
    }
    return objects;
}
