/*
 * Owns up to three RabbitController endpoints (SCADA data, settings, events and values), each
 * built by open() from a settings map with its own decoder. Decoded payloads come back through
 * message_received(), and pass_on() turns each variant kind into its own signal. The *_recieved
 * slots decode on the caller's thread and go through the same pass_on(). The intake pause is kept
 * here and handed to every endpoint, including those opened later. Sends use the SCADA endpoint,
 * except send_to_web_settings(), which uses the settings endpoint.
 */
#include "rabbit_messenger.h"

#include "trace_log.h"

#include <QDebug>
#include <QMetaType>

RabbitMessenger::RabbitMessenger(QObject *parent) : QObject(parent)
{
    // Registered by name so these types can travel in queued signal connections.
    qRegisterMetaType<model::message>("model::message");
    qRegisterMetaType<model::dev_event>("model::dev_event");
    qRegisterMetaType<model::dev_value>("model::dev_value");
}

RabbitMessenger::~RabbitMessenger()
{
    // Each reset runs the controller's destructor, which acknowledges the deliveries it has
    // handled before the connection closes.
    rabb_ctrlr_events_vals_.reset();
    rabb_ctrlr_settings_.reset();
    rabb_ctrlr_scada_.reset();
}

void RabbitMessenger::connect_to_rabbit_for_data_scada(const QVariantMap &settings)
{
    open(rabb_ctrlr_scada_, "rabb_ctrlr_scada", settings, bus_message::decode_scada,
         &RabbitMessenger::scada_data_rabbit_connected, &RabbitMessenger::scada_data_rabbit_disconnected);
}

void RabbitMessenger::connect_to_rabbit_for_setting_data_for_send(const QVariantMap &settings)
{
    open(rabb_ctrlr_settings_, "rabb_ctrlr_settings", settings, bus_message::decode_settings,
         &RabbitMessenger::setting_data_rabbit_connected, &RabbitMessenger::setting_data_rabbit_disconnected);
}

void RabbitMessenger::connect_to_rabbit_for_events_vals(const QVariantMap &settings)
{
    open(rabb_ctrlr_events_vals_, "rabb_ctrlr_events_vals", settings,
         bus_message::decode_events_vals,
         &RabbitMessenger::setting_data_rabbit_events_vals_connected,
         &RabbitMessenger::setting_data_rabbit_events_vals_disconnected);
}

void RabbitMessenger::open(std::unique_ptr<RabbitController> &endpoint, const char *object_name,
                           const QVariantMap &settings, bus_message::Decoder decoder, StateSlot on_connected,
                           StateSlot on_disconnected)
{
    // Reassigning the pointer destroys any earlier endpoint. Keys missing from the map give empty
    // strings or an empty list.
    endpoint = std::make_unique<RabbitController>(
        settings.value("conn_path").toString(), settings.value("vhost").toString(),
        settings.value("queue_name").toString(), settings.value("exchange_name").toString(),
        settings.value("routing_key").toString(), settings.value("additional_routing_keys").toStringList());
    // The controller uses this name for its worker, falling back to the queue name when the name
    // is empty.
    endpoint->setObjectName(object_name);
    endpoint->set_ca_cert_file(settings.value("ca_cert_file").toString());
    // Absent means "true". After trimming, only the exact text "false" turns verification off;
    // "False" or "0" warn and keep verifying.
    const QString verify = settings.value("tls_verify", "true").toString().trimmed();
    if (verify != "true" && verify != "false")
        qWarning() << object_name << "tls_verify is true or false; certificates are verified";
    endpoint->set_tls_verify(verify != "false");
    endpoint->set_queue_type(settings.value("queue_type").toString());
    // Set before connecting, so an endpoint opened while paused passes nothing on.
    endpoint->set_intake_paused(intake_paused_);
    // The decoder only takes effect inside connect_to_rabbit(), so it must be set first.
    endpoint->set_decoder(decoder);
    // Only decoded messages are taken; data_received() is left unconnected here.
    connect(endpoint.get(), &RabbitController::message_received, this, &RabbitMessenger::pass_on);
    connect(endpoint.get(), &RabbitController::connected, this, on_connected);
    connect(endpoint.get(), &RabbitController::disconnected, this, on_disconnected);
    // This can return without connecting, with only a warning, on a bad URL, queue type or
    // overlong name.
    endpoint->connect_to_rabbit();
}

RabbitController::Health RabbitMessenger::scada_health() const
{
    // An unopened endpoint reports the default: not connected, no reconnects, empty address.
    return rabb_ctrlr_scada_ ? rabb_ctrlr_scada_->health() : RabbitController::Health();
}

RabbitController::Health RabbitMessenger::settings_health() const
{
    return rabb_ctrlr_settings_ ? rabb_ctrlr_settings_->health() : RabbitController::Health();
}

void RabbitMessenger::send(const QByteArray &data)
{
    // The payload is logged as hex only when the bus_trace category is enabled.
    qCDebug(bus_trace) << "RabbitMessenger::send(). data:" << data.toHex();
    if (!rabb_ctrlr_scada_) {
        qWarning() << "No connection!";
        return;
    }
    // Goes out under the endpoint's own routing key; nothing is sent if that key is empty or no
    // connection is up.
    rabb_ctrlr_scada_->send(data);
}

void RabbitMessenger::send_to_routing_key(const QByteArray &data, const QString &routing_key)
{
    if (!rabb_ctrlr_scada_) {
        qWarning() << "No connection!";
        return;
    }
    rabb_ctrlr_scada_->send(data, routing_key);
}

void RabbitMessenger::send_to_web_settings(const QByteArray &data, const QString &backroute)
{
    qCDebug(bus_trace) << "RabbitMessenger::send_to_web_settings()";
    if (!rabb_ctrlr_settings_) {
        qWarning() << "No connection!";
        return;
    }
    // The backroute is the routing key; an empty one is refused by the controller.
    rabb_ctrlr_settings_->send(data, backroute);
}

void RabbitMessenger::set_intake_paused(bool paused)
{
    if (paused == intake_paused_)
        return;
    intake_paused_ = paused;
    qInfo() << (paused ? "Bus intake paused" : "Bus intake resumed");
    // Endpoints not yet opened are skipped; they get the stored flag when open() builds them.
    for (const auto *endpoint : {&rabb_ctrlr_scada_, &rabb_ctrlr_settings_, &rabb_ctrlr_events_vals_}) {
        if (*endpoint)
            (*endpoint)->set_intake_paused(paused);
    }
}

void RabbitMessenger::scada_data_from_rabbit_recieved(const QByteArray &data)
{
    // Decodes on the calling thread, unlike deliveries, which arrive already decoded.
    pass_on(bus_message::decode_scada(data));
}

void RabbitMessenger::data_from_rabbit_settings_recieved(const QByteArray &data)
{
    pass_on(bus_message::decode_settings(data));
}

void RabbitMessenger::data_from_rabbit_event_vals_recieved(const QByteArray &data)
{
    pass_on(bus_message::decode_events_vals(data));
}

void RabbitMessenger::pass_on(const bus_message::Decoded &decoded)
{
    // Visitor with one overload per alternative of Decoded, each emitting or logging.
    struct Emitter {
        RabbitMessenger *messenger;
        // Other kinds are not for this system.
        void operator()(const std::monostate &) const {}
        void operator()(const bus_message::Unparsable &unparsable) const
        {
            // The label and parser text go out as a warning; the raw payload goes out only at
            // debug level.
            qWarning() << unparsable.label << unparsable.error;
            qDebug() << "Error in data:" << QString::fromUtf8(unparsable.data);
        }
        void operator()(const model::message &message) const { Q_EMIT messenger->send_mess_to_SCADA(message); }
        void operator()(const model::dev_event &event) const { Q_EMIT messenger->event_recieved(event); }
        void operator()(const model::dev_value &value) const { Q_EMIT messenger->eav_value_recieved(value); }
        void operator()(const bus_message::EventMessage &event) const
        {
            Q_EMIT messenger->event_message_recieved(event.object);
        }
        void operator()(const bus_message::SettingsRequest &request) const
        {
            // The announcing label is logged only under bus_trace.
            qCDebug(bus_trace) << request.label;
            Q_EMIT messenger->send_data_settings(request.object);
        }
    };
    std::visit(Emitter{this}, decoded);
}

void RabbitMessenger::scada_data_rabbit_connected()
{
    qInfo() << "Rabbit for scada data connected";
}

void RabbitMessenger::scada_data_rabbit_disconnected()
{
    qInfo() << "Rabbit for scada data disconnected";
}

void RabbitMessenger::setting_data_rabbit_connected()
{
    qInfo() << "Rabbit for setting data connected";
}

void RabbitMessenger::setting_data_rabbit_events_vals_connected()
{
    qInfo() << "Rabbit for events and vals connected";
}

void RabbitMessenger::setting_data_rabbit_disconnected()
{
    qInfo() << "Rabbit for setting data disconnected";
}

void RabbitMessenger::setting_data_rabbit_events_vals_disconnected()
{
    qInfo() << "Rabbit for events_vals disconnected";
}
