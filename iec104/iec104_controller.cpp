/*
 * Lifecycle and connection bookkeeping of the gateway. The constructor wires configuration and
 * power-checker signals, registers the global instance and creates the server; start installs
 * static handlers and starts listening. Connection events keep the per-connection maps (bindings,
 * owed objects, event queues, replays) in step: opening creates entries, closing removes them all
 * and activation drops any replay. stop tears down the server and the maps; the destructor calls
 * it and clears the global only when it still points at this object.
 */
#include "iec104_controller.h"

#include <QDebug>

// Null outside a controller's lifetime; the static handlers here check it before use.
IEC104_Controller *iec104_ctrlr = nullptr;

IEC104_Controller::IEC104_Controller(QObject *parent) : QObject(parent)
{
    connect(&configurator, &IEC_Controller_Configurator::meter_data_timeout, this,
            &IEC104_Controller::handle_meter_data_timeout);
    connect(&configurator, &IEC_Controller_Configurator::meters_changed, this,
            &IEC104_Controller::configuration_changed);
    // The image first, so the re-send already carries the new validity.
    connect(&power_checker, &PowerChecker::all_data_valid, this,
            [this](bool valid) { image.set_valid_for_all(valid); });
    connect(&power_checker, &PowerChecker::all_data_valid, this,
            &IEC104_Controller::send_sporadic_all_data_to_all_clients);
    connect(&power_checker, &PowerChecker::data_valid_for_meter, this,
            [this](uint32_t meter_number, bool valid) { image.set_valid(meter_number, valid); });
    // As with all_data_valid, the image takes the meter's validity before that meter's re-send.
    connect(&power_checker, &PowerChecker::data_valid_for_meter, this,
            &IEC104_Controller::send_sporadic_all_data_by_meter_to_all_clients);

    iec104_ctrlr = this;
    slave = std::make_unique<iec60870::Server>();
    // Runs at construction and again on every configuration change.
    log_unaddressable_parameters();
}

IEC104_Controller::~IEC104_Controller()
{
    stop();
    // Another controller may have taken the global since; it is left in place.
    if (iec104_ctrlr == this)
        iec104_ctrlr = nullptr;
}

bool IEC104_Controller::start()
{
    // IPv4 only: AnyIPv4 does not take IPv6 connections.
    slave->setLocalAddress(QHostAddress::AnyIPv4);
    // The handlers are static and reach the instance through iec104_ctrlr.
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
    // Makes a second stop, as from the destructor after an explicit one, do nothing.
    if (!slave)
        return;
    slave->stop();
    slave.reset();
    // Per-connection state is cleared with the server, so no entry outlives it.
    bindings = MasterBindings();
    owed.clear();
    queued_events.clear();
    replays.clear();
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

void IEC104_Controller::configuration_changed()
{
    image.retain(configurator.get_meters_for_scada());
    // Unless addressing is common, the image keeps validity per meter.
    if (!addressing().common())
        image.use_validity_per_meter();
    log_unaddressable_parameters();
}

void IEC104_Controller::log_unaddressable_parameters()
{
    const Addressing addresses = addressing();
    for (const Meter &meter : configurator.get_meters_for_scada()) {
        for (const MeterParams &param : meter.meter_params) {
            // Such parameters are only logged; the configuration still holds them.
            if (!addresses.ioa_of(meter, param.iec_address))
                qWarning() << "Parameter skipped: address beyond 24 bits. meter:" << meter.modem_id
                           << "asdu_ca:" << meter.asdu_ca << "ioa:" << param.iec_address
                           << "OBIS:" << get_string_OBIS_from_OBIS(param.obis);
        }
    }
}

bool IEC104_Controller::connectionRequestHandler(const QHostAddress &ipAddress)
{
    // The server logs refusals, summarised per host.
    if (iec104_ctrlr && !iec104_ctrlr->allowed_masters.allows(ipAddress))
        return false;
    qInfo() << "New connection request from" << ipAddress.toString();
    return true;
}

void IEC104_Controller::connectionEventHandler(Connection *connection,
                                               iec60870::ConnectionEvent event)
{
    // Events that arrive with no controller registered are dropped.
    if (iec104_ctrlr)
        iec104_ctrlr->handle_connection_event(connection, event);
}

void IEC104_Controller::handle_connection_event(Connection *connection,
                                                iec60870::ConnectionEvent event)
{
    switch (event) {
    case iec60870::ConnectionEvent::Opened:
        bindings.opened(connection);
        // QHash insert replaces any stale entry left under a reused pointer.
        owed.insert(connection, PendingObjects());
        // Takes the queue size set now; a later set_event_queue_size affects only newer
        // connections.
        queued_events.insert(connection, EventQueue(event_queue_size));
        // Qt drops this link when the connection object is destroyed, so the captured pointer is
        // not used after that.
        connect(connection, &Connection::asdusAcknowledged, this,
                [this, connection] { buffered_events_acknowledged(connection); });
        // The server pulls owed ASDUs through this feed.
        connection->setFeed([this, connection] { return next_owed_asdu(connection); });
        qDebug() << "Connection opened";
        break;
    case iec60870::ConnectionEvent::Closed: {
        // closed returns how many clients were removed, logged below.
        const int removed = bindings.closed(connection);
        owed.remove(connection);
        queued_events.remove(connection);
        replays.remove(connection);
        qDebug() << "Connection closed";
        qDebug() << "Removed clients count:" << removed << "Activated clients count:"
                 << bindings.activated_count();
        break;
    }
    case iec60870::ConnectionEvent::Activated:
        bindings.activated(connection);
        // A re-activated master has no replay until its next station interrogation starts one.
        replays.remove(connection);
        qDebug() << "Connection activated";
        qDebug() << "Activated clients count:" << bindings.activated_count();
        break;
    case iec60870::ConnectionEvent::Deactivated:
        // Owed objects and queued events stay; only the binding state changes.
        bindings.deactivated(connection);
        qDebug() << "Connection deactivated";
        break;
    }
}

void IEC104_Controller::set_need_ca(int ca, Connection *connection)
{
    // Logged only when bind returns true.
    if (bindings.bind(connection, ca))
        qInfo() << "For address:" << connection->peerAddress() << "set ASDU CA=" << ca;
}
