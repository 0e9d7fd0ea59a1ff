#include "iec104_controller.h"

#include <QDebug>

IEC104_Controller *iec104_ctrlr = nullptr;

IEC104_Controller::IEC104_Controller(QObject *parent) : QObject(parent)
{
    connect(&configurator, &IEC_Controller_Configurator::meter_data_timeout, this,
            &IEC104_Controller::handle_meter_data_timeout);
    // The registry first, so the re-send already sees the new validity.
    connect(&power_checker, &PowerChecker::all_data_valid, &configurator,
            &IEC_Controller_Configurator::set_data_valid_for_all_meters);
    connect(&power_checker, &PowerChecker::all_data_valid, this,
            &IEC104_Controller::send_sporadic_all_data_to_all_clients);
    connect(&power_checker, &PowerChecker::data_valid_for_meter, &configurator,
            &IEC_Controller_Configurator::set_data_valid_for_meter);
    connect(&power_checker, &PowerChecker::data_valid_for_meter, this,
            &IEC104_Controller::send_sporadic_all_data_by_meter_to_all_clients);

    iec104_ctrlr = this;
    slave = std::make_unique<iec60870::Server>(100);
}

IEC104_Controller::~IEC104_Controller()
{
    stop();
    if (iec104_ctrlr == this)
        iec104_ctrlr = nullptr;
}

bool IEC104_Controller::start()
{
    slave->setLocalAddress(QHostAddress::AnyIPv4);
    slave->setMaxOpenConnections(20);
    slave->clockSyncHandler = &IEC104_Controller::clockSyncHandler;
    slave->interrogationHandler = &IEC104_Controller::interrogationHandler;
    slave->asduHandler = &IEC104_Controller::asduHandler;
    slave->connectionRequestHandler = &IEC104_Controller::connectionRequestHandler;
    slave->connectionEventHandler = &IEC104_Controller::connectionEventHandler;
    slave->readHandler = &IEC104_Controller::readHandler;
    slave->start();
    return slave->isRunning();
}

void IEC104_Controller::stop()
{
    if (!slave)
        return;
    slave->stop();
    slave.reset();
    clients.clear();
}

QHash<uint32_t, Meter> &IEC104_Controller::get_meters_for_scada()
{
    return configurator.get_meters_for_scada();
}

void IEC104_Controller::set_eav_value(model::dev_value) {}

void IEC104_Controller::set_allowed_masters(const MasterAllowList &allowed)
{
    allowed_masters = allowed;
}

bool IEC104_Controller::connectionRequestHandler(const QHostAddress &ipAddress)
{
    qDebug() << "New connection request from" << ipAddress.toString();
    if (iec104_ctrlr && !iec104_ctrlr->allowed_masters.allows(ipAddress)) {
        qDebug() << "Connection request from" << ipAddress.toString() << "refused: not in allowed_masters";
        return false;
    }
    return true;
}

void IEC104_Controller::connectionEventHandler(Connection *connection,
                                               iec60870::ConnectionEvent event)
{
    if (iec104_ctrlr)
        iec104_ctrlr->handle_connection_event(connection, event);
}

void IEC104_Controller::handle_connection_event(Connection *connection,
                                                iec60870::ConnectionEvent event)
{
    switch (event) {
    case iec60870::ConnectionEvent::Opened:
        qDebug() << "Connection opened";
        break;
    case iec60870::ConnectionEvent::Closed: {
        const int removed = clients.remove(connection);
        qDebug() << "Connection closed";
        qDebug() << "Removed clients count:" << removed << "Activated clients count:"
                 << clients.size();
        break;
    }
    case iec60870::ConnectionEvent::Activated:
        clients.insert(connection, 0);
        qDebug() << "Connection activated";
        qDebug() << "Activated clients count:" << clients.size();
        break;
    case iec60870::ConnectionEvent::Deactivated:
        qDebug() << "Connection deactivated";
        break;
    }
}

void IEC104_Controller::set_need_ca(int ca, Connection *connection)
{
    const auto it = clients.find(connection);
    if (it == clients.end())
        return;
    it.value() = ca;
    need_ca = ca;
    qDebug() << "For address:" << connection->peerAddress() << "set ASDU CA=" << ca;
}

QList<iec60870::Connection *> IEC104_Controller::find_connections_by_ca(int ca) const
{
    QList<Connection *> found;
    for (auto it = clients.cbegin(); it != clients.cend(); ++it) {
        if (it.value() == ca)
            found.append(it.key());
    }
    return found;
}

void IEC104_Controller::send_to_need_connection(const Asdu &asdu, int ca)
{
    for (Connection *connection : find_connections_by_ca(ca))
        connection->sendAsdu(asdu);
}

int IEC104_Controller::effective_ca(const Meter &meter) const
{
    const int common = configurator.get_common_asdu();
    return common >= 0 ? common : meter.asdu_ca;
}

bool IEC104_Controller::any_master_connected() const
{
    return slave && slave->openConnections() > 0;
}

QList<int> IEC104_Controller::spontaneous_targets(int ca, uint32_t modem_id,
                                                  const char *skip_label)
{
    bool to_ca = false;
    bool to_broadcast = false;
    for (auto it = clients.cbegin(); it != clients.cend(); ++it) {
        need_ca = it.value();
        if (need_ca == broadcast_ca)
            to_broadcast = true;
        else if (need_ca == ca)
            to_ca = true;
        else
            qDebug() << "Need CA=" << need_ca << "Modem CA=" << ca << "modem id:" << modem_id
                     << skip_label;
    }
    // Each form once: time-tagged to the meter's CA, untimed to 65535.
    QList<int> targets;
    if (to_ca)
        targets.append(ca);
    if (to_broadcast)
        targets.append(broadcast_ca);
    return targets;
}

MeterParams *IEC104_Controller::find_parameter(Meter &meter, const OBIS &obis)
{
    for (MeterParams &param : meter.meter_params) {
        if (param.obis == obis)
            return &param;
    }
    return nullptr;
}

uint8_t IEC104_Controller::get_quality_bit(const Meter &meter) const
{
    return meter.data_valid ? iec60870::QualityGood : iec60870::QualityInvalid;
}

int IEC104_Controller::ioa_for(const Meter &meter, int iec_address) const
{
    if (configurator.get_common_asdu() >= 0)
        return ioa_address::common_asdu_ioa(meter.asdu_ca, iec_address).value_or(0);
    return iec_address;
}
