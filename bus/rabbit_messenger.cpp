#include "rabbit_messenger.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaType>
#include <QStringList>

#include <optional>

namespace {

const QString tag_event = QStringLiteral("mervox.event");
const QString tag_data_instant = QStringLiteral("mervox.data_instant");
const QString tag_data_instant_extended = QStringLiteral("mervox.data_instant_extended");

// The payload's top-level object ("[]" and other arrays give an empty one);
// nothing, with the two log lines, when it is not JSON.
std::optional<QJsonObject> parse(const QByteArray &data, const char *error_label)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) {
        qDebug() << error_label << error.errorString();
        qDebug() << "Error in data:" << QString::fromUtf8(data);
        return std::nullopt;
    }
    return document.object();
}

} // namespace

RabbitMessenger::RabbitMessenger(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<model::message>("model::message");
    qRegisterMetaType<model::dev_event>("model::dev_event");
    qRegisterMetaType<model::dev_value>("model::dev_value");
}

RabbitMessenger::~RabbitMessenger()
{
    rabb_ctrlr_events_vals_.reset();
    rabb_ctrlr_settings_.reset();
    rabb_ctrlr_scada_.reset();
}

void RabbitMessenger::connect_to_rabbit_for_data_scada(const QVariantMap &settings)
{
    open(rabb_ctrlr_scada_, "rabb_ctrlr_scada", settings, &RabbitMessenger::scada_data_from_rabbit_recieved,
         &RabbitMessenger::scada_data_rabbit_connected, &RabbitMessenger::scada_data_rabbit_disconnected);
}

void RabbitMessenger::connect_to_rabbit_for_setting_data_for_send(const QVariantMap &settings)
{
    open(rabb_ctrlr_settings_, "rabb_ctrlr_settings", settings, &RabbitMessenger::data_from_rabbit_settings_recieved,
         &RabbitMessenger::setting_data_rabbit_connected, &RabbitMessenger::setting_data_rabbit_disconnected);
}

void RabbitMessenger::connect_to_rabbit_for_events_vals(const QVariantMap &settings)
{
    open(rabb_ctrlr_events_vals_, "rabb_ctrlr_events_vals", settings,
         &RabbitMessenger::data_from_rabbit_event_vals_recieved,
         &RabbitMessenger::setting_data_rabbit_events_vals_connected,
         &RabbitMessenger::setting_data_rabbit_events_vals_disconnected);
}

void RabbitMessenger::open(std::unique_ptr<RabbitController> &endpoint, const char *object_name,
                           const QVariantMap &settings, DataHandler on_data, StateSlot on_connected,
                           StateSlot on_disconnected)
{
    endpoint = std::make_unique<RabbitController>(
        settings.value("conn_path").toString(), settings.value("vhost").toString(),
        settings.value("queue_name").toString(), settings.value("exchange_name").toString(),
        settings.value("routing_key").toString(), settings.value("additional_routing_keys").toStringList());
    endpoint->setObjectName(object_name);
    endpoint->set_ca_cert_file(settings.value("ca_cert_file").toString());
    const QString verify = settings.value("tls_verify", "true").toString().trimmed();
    if (verify != "true" && verify != "false")
        qWarning() << object_name << "tls_verify is true or false; certificates are verified";
    endpoint->set_tls_verify(verify != "false");
    endpoint->set_queue_type(settings.value("queue_type").toString());
    endpoint->set_intake_paused(intake_paused_);
    connect(endpoint.get(), &RabbitController::data_received, this, on_data);
    connect(endpoint.get(), &RabbitController::connected, this, on_connected);
    connect(endpoint.get(), &RabbitController::disconnected, this, on_disconnected);
    endpoint->connect_to_rabbit();
}

RabbitController::Health RabbitMessenger::scada_health() const
{
    return rabb_ctrlr_scada_ ? rabb_ctrlr_scada_->health() : RabbitController::Health();
}

RabbitController::Health RabbitMessenger::settings_health() const
{
    return rabb_ctrlr_settings_ ? rabb_ctrlr_settings_->health() : RabbitController::Health();
}

void RabbitMessenger::send(const QByteArray &data)
{
    qDebug() << "RabbitMessenger::send(). data:" << data.toHex();
    if (!rabb_ctrlr_scada_) {
        qDebug() << "No connection!";
        return;
    }
    rabb_ctrlr_scada_->send(data);
}

void RabbitMessenger::send_to_routing_key(const QByteArray &data, const QString &routing_key)
{
    if (!rabb_ctrlr_scada_) {
        qDebug() << "No connection!";
        return;
    }
    rabb_ctrlr_scada_->send(data, routing_key);
}

void RabbitMessenger::send_to_web_settings(const QByteArray &data, const QString &backroute)
{
    qDebug() << "RabbitMessenger::send_to_web_settings()";
    if (!rabb_ctrlr_settings_) {
        qDebug() << "No connection!";
        return;
    }
    rabb_ctrlr_settings_->send(data, backroute);
}

void RabbitMessenger::set_intake_paused(bool paused)
{
    if (paused == intake_paused_)
        return;
    intake_paused_ = paused;
    qInfo() << (paused ? "Bus intake paused" : "Bus intake resumed");
    for (const auto *endpoint : {&rabb_ctrlr_scada_, &rabb_ctrlr_settings_, &rabb_ctrlr_events_vals_}) {
        if (*endpoint)
            (*endpoint)->set_intake_paused(paused);
    }
}

void RabbitMessenger::scada_data_from_rabbit_recieved(const QByteArray &data)
{
    const std::optional<QJsonObject> object =
        parse(data, "Error on Data for SCADA recieved. Error on convert to json:");
    if (!object)
        return;
    if (object->value("tag").toString() == tag_event)
        Q_EMIT event_message_recieved(*object);
    else if (object->contains("event_code"))
        Q_EMIT event_recieved(fromJson<model::dev_event>(*object));
    else
        Q_EMIT send_mess_to_SCADA(fromJson<model::message>(*object));
}

void RabbitMessenger::data_from_rabbit_settings_recieved(const QByteArray &data)
{
    const std::optional<QJsonObject> object = parse(data, "Error on convert to json:");
    if (!object || dispatch_tagged(*object))
        return;
    if (object->contains("event_code")) {
        Q_EMIT event_recieved(fromJson<model::dev_event>(*object));
        return;
    }
    qDebug() << "FROM HTTP RECIEVED";
    Q_EMIT send_data_settings(*object);
}

void RabbitMessenger::data_from_rabbit_event_vals_recieved(const QByteArray &data)
{
    const std::optional<QJsonObject> object = parse(data, "Error on convert to json:");
    if (!object || dispatch_tagged(*object))
        return;
    qDebug() << "EVENT AND VALS. FROM HTTP RECIEVED";
    Q_EMIT send_data_settings(*object);
}

bool RabbitMessenger::dispatch_tagged(const QJsonObject &object)
{
    if (!object.contains("tag"))
        return false;
    const QString tag = object.value("tag").toString();
    if (tag == tag_event)
        Q_EMIT event_recieved(fromJson<model::dev_event>(object));
    else if (tag == tag_data_instant || tag == tag_data_instant_extended)
        Q_EMIT eav_value_recieved(fromJson<model::dev_value>(object));
    // Other kinds are not for this system.
    return true;
}

void RabbitMessenger::scada_data_rabbit_connected()
{
    qDebug() << "Rabbit for scada data connected";
}

void RabbitMessenger::scada_data_rabbit_disconnected()
{
    qDebug() << "Rabbit for scada data disconnected";
}

void RabbitMessenger::setting_data_rabbit_connected()
{
    qDebug() << "Rabbit for setting data connected";
}

void RabbitMessenger::setting_data_rabbit_events_vals_connected()
{
    qDebug() << "Rabbit for events and vals connected";
}

void RabbitMessenger::setting_data_rabbit_disconnected()
{
    qDebug() << "Rabbit for setting data disconnected";
}

void RabbitMessenger::setting_data_rabbit_events_vals_disconnected()
{
    qDebug() << "Rabbit for events_vals disconnected";
}
