#include "iec104_controller.h"

#include <QDateTime>
#include <QDebug>

bool IEC104_Controller::interrogationHandler(Connection *connection, const Asdu &asdu,
                                             uint8_t qoi)
{
    qDebug() << "\ninterrogationHandler()";
    IEC104_Controller *self = iec104_ctrlr;
    if (!self)
        return false;
    self->set_need_ca(asdu.ca(), connection);
    if (qoi != iec60870::QoiStation) {
        qDebug() << "qoi=" << qoi;
        connection->sendActCon(asdu, true);
        return true;
    }
    qDebug() << "From SCADA. data:" << asdu.payload().toHex();
    qDebug() << "recieved ioa:" << (asdu.isEmpty() ? 0u : asdu.objects().front().ioa);
    const Cot received = asdu.cot();
    connection->sendActCon(asdu, false);
    self->req_interrogation(connection, asdu, received);
    connection->sendActTerm(asdu);
    return true;
}

void IEC104_Controller::req_interrogation(Connection *connection, const Asdu &asdu, Cot cot)
{
    qDebug() << QDateTime::currentDateTime().toString("yyyy MM dd-hh:mm:ss")
             << "req(). Recieved type asdu:" << iec60870::typeIdToString(asdu.type())
             << "COT:" << iec60870::cotToString(cot) << "CA_ASDU=" << asdu.ca();
    if (cot != Cot::Activation || asdu.type() != iec60870::TypeId::C_IC_NA_1)
        return;

    const int ca = asdu.ca();
    if (ca == broadcast_ca || configurator.get_common_asdu() >= 0) {
        send_for_broadcast(connection, Cot::InterrogatedByStation);
        return;
    }
    const Meter meter =
        configurator.get_meter_by_meter_number(configurator.get_meter_number_by_asdu(ca));
    if (meter.modem_id == 0) {
        qDebug() << "No meter for CA" << ca;
        return;
    }
    with_time_tag = false;
    send_to_scada_modem_id_on_interrogation(meter, Cot::InterrogatedByStation);
    send_meter_via_connection_on_interrogation(meter, connection, Cot::InterrogatedByStation);
    with_time_tag = true;
}

void IEC104_Controller::send_for_broadcast(Connection *connection, Cot cot)
{
    with_time_tag = false;
    const int common = configurator.get_common_asdu();
    for (const Meter &meter : qAsConst(get_meters_for_scada())) {
        qDebug() << "Send for broadcast. meter" << meter.modem_id << "Meter ASDU:" << meter.asdu_ca
                 << "Common ASDU:" << common;
        send_to_scada_modem_id_on_interrogation(meter, cot);
        send_meter_via_connection_on_interrogation(meter, connection, cot);
    }
    with_time_tag = true;
}

void IEC104_Controller::send_to_scada_modem_id_on_interrogation(const Meter &meter, Cot cot)
{
    send_to_scada_modem_id_on_interrogation(meter.modem_id, meter.asdu_ca, cot,
                                            get_quality_bit(meter));
}

void IEC104_Controller::send_to_scada_modem_id_on_interrogation(uint32_t modem_id, int meter_ca,
                                                                Cot cot, uint8_t quality)
{
    if (!any_master_connected())
        return;
    int ioa = 100;
    int ca = meter_ca;
    const int common = configurator.get_common_asdu();
    if (common >= 0) {
        ioa = ioa_address::common_asdu_ioa(meter_ca, 100).value_or(0);
        ca = common;
    }
    qDebug() << "Send to SCADA modem ID:" << modem_id << "CA=" << ca << "ioa:" << ioa
             << "Common ASDU:" << common;
    Asdu asdu(iec60870::TypeId::M_ME_NC_1, cot, uint16_t(ca));
    asdu.addObject(iec60870::InformationObject::measuredShort(ioa, float(modem_id), quality));
    send_to_need_connection(asdu, need_ca == broadcast_ca ? broadcast_ca : ca);
}

void IEC104_Controller::send_meter_via_connection_on_interrogation(const Meter &meter,
                                                                   Connection *connection,
                                                                   Cot cot)
{
    const int ca = effective_ca(meter);
    const uint8_t q = get_quality_bit(meter);
    const bool timed = cot == Cot::Spontaneous;
    const auto type = timed ? iec60870::TypeId::M_ME_TF_1 : iec60870::TypeId::M_ME_NC_1;
    const uint64_t now_ms =
        uint64_t(QDateTime::currentMSecsSinceEpoch() + qint64(meter.time_zone) * 3600000);
    const CP56Time2a time = CP56Time2a::fromMsTimestamp(now_ms);

    Asdu asdu(type, cot, uint16_t(ca));
    for (const MeterParams &param : meter.meter_params) {
        if (param.last_value.isNull())
            continue;
        if (param.obis == telesig_obis) {
            const uint64_t stored = param.last_value.toULongLong();
            qDebug() << "SEND TS 96.3.7:" << bit_string(stored) << "meter:" << meter.modem_id;
            uint64_t word = stored;
            const uint64_t mask = invert_mask(meter);
            if (mask != 0) {
                word = reverse_telesignasiation(word, mask).to_ullong();
                qDebug() << "Reverse telesignalisation to:" << bit_string(word);
            }
            // The values before the word leave first, so the master sees the
            // image in parameter-list order.
            if (!asdu.isEmpty()) {
                connection->sendAsdu(asdu);
                asdu = Asdu(type, cot, uint16_t(ca));
            }
            send_telesignalisation_via_conection_on_interrogation(
                word, (stored >> 48) & 1u, cot, ca, meter.asdu_ca, now_ms, connection, q);
            continue;
        }
        QVariant v = param.last_value;
        check_for_zero(v, float(param.zero_left), float(param.zero_right));
        const int ioa = ioa_for(meter, param.iec_address);
        const auto io = timed ? iec60870::InformationObject::measuredShortWithTime(
                                    ioa, v.toFloat(), q, time)
                              : iec60870::InformationObject::measuredShort(ioa, v.toFloat(), q);
        add_object(asdu, io, ca, [connection](const Asdu &full) { connection->sendAsdu(full); });
    }
    if (!asdu.isEmpty())
        connection->sendAsdu(asdu);
}

void IEC104_Controller::send_telesignalisation_via_conection_on_interrogation(
    uint64_t word, bool multiplexor, Cot cot, int ca, int meter_ca, uint64_t timestamp_ms,
    Connection *connection, uint8_t quality)
{
    const auto client = clients.constFind(connection);
    if (client == clients.cend())
        return;
    const bool timed = client.value() != broadcast_ca && with_time_tag;
    const auto type = timed ? iec60870::TypeId::M_SP_TB_1 : iec60870::TypeId::M_SP_NA_1;
    const CP56Time2a time = CP56Time2a::fromMsTimestamp(timestamp_ms);
    const int common = configurator.get_common_asdu();
    const int target_ca = common >= 0 ? common : ca;

    Asdu asdu(type, cot, uint16_t(ca));
    const int count = multiplexor ? 48 : 16;
    for (int i = 0; i < count; ++i) {
        const int ioa =
            common >= 0 ? ioa_address::common_asdu_ioa(meter_ca, i + 1).value_or(0)
                        : i + 1;
        const bool value = (word >> i) & 1u;
        const auto io = timed ? iec60870::InformationObject::singlePointWithTime(ioa, value,
                                                                                quality, time)
                              : iec60870::InformationObject::singlePoint(ioa, value, quality);
        add_object(asdu, io, target_ca,
                   [connection](const Asdu &full) { connection->sendAsdu(full); });
    }
    if (!asdu.isEmpty())
        connection->sendAsdu(asdu);
}

void IEC104_Controller::send_sporadic_all_data_to_all_clients()
{
    const QList<Connection *> connections = clients.keys();
    for (Connection *connection : connections) {
        for (const Meter &meter : qAsConst(get_meters_for_scada())) {
            send_to_scada_modem_id_on_interrogation(meter, Cot::Spontaneous);
            send_meter_via_connection_on_interrogation(meter, connection, Cot::Spontaneous);
        }
    }
}

void IEC104_Controller::send_sporadic_all_data_by_meter_to_all_clients(uint32_t meter_number)
{
    const Meter meter = configurator.get_meter_by_meter_number(meter_number);
    if (meter.modem_id == 0)
        return;
    const QList<Connection *> connections = clients.keys();
    for (Connection *connection : connections) {
        send_to_scada_modem_id_on_interrogation(meter, Cot::Spontaneous);
        send_meter_via_connection_on_interrogation(meter, connection, Cot::Spontaneous);
    }
}
