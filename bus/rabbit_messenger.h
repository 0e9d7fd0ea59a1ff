#pragma once

#include "bus/bus_message.h"
#include "bus/rabbit_controller.h"
#include "model/model_convertors.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

// The gateway's window onto the bus: opens the bus connections from their
// settings maps, tells the kinds of delivered message apart and emits one
// signal per kind; publishes the gateway's requests and settings replies.
class RabbitMessenger : public QObject {
    Q_OBJECT
public:
    explicit RabbitMessenger(QObject *parent = nullptr);
    ~RabbitMessenger() override;

    // Each takes a settings map with conn_path (one URL, or several
    // separated by commas for the nodes of a cluster), vhost, queue_name,
    // exchange_name, routing_key, additional_routing_keys (string list),
    // ca_cert_file, tls_verify ("true" unless "false") and queue_type;
    // missing keys are empty. Replaces an endpoint opened before.
    void connect_to_rabbit_for_data_scada(const QVariantMap &settings);
    void connect_to_rabbit_for_setting_data_for_send(const QVariantMap &settings);
    void connect_to_rabbit_for_events_vals(const QVariantMap &settings);

    // State of each connection; all empty until it is opened.
    RabbitController::Health scada_health() const;
    RabbitController::Health settings_health() const;

Q_SIGNALS:
    void send_mess_to_SCADA(const model::message &mess);
    void send_data_settings(QJsonObject settings);
    void event_recieved(const model::dev_event &ev);
    void event_message_recieved(const QJsonObject &evm);
    void eav_value_recieved(const model::dev_value &);

public Q_SLOTS:
    void send(const QByteArray &data);
    void send_to_routing_key(const QByteArray &data, const QString &routing_key);
    void send_to_web_settings(const QByteArray &data, const QString &backroute);
    // While paused no connection passes deliveries on; they wait at the
    // broker, unacknowledged, and come in order once taken again.
    void set_intake_paused(bool paused);
    void scada_data_from_rabbit_recieved(const QByteArray &data);
    void data_from_rabbit_settings_recieved(const QByteArray &data);
    void data_from_rabbit_event_vals_recieved(const QByteArray &data);
    void scada_data_rabbit_connected();
    void scada_data_rabbit_disconnected();
    void setting_data_rabbit_connected();
    void setting_data_rabbit_events_vals_connected();
    void setting_data_rabbit_disconnected();
    void setting_data_rabbit_events_vals_disconnected();

private:
    using StateSlot = void (RabbitMessenger::*)();

    void open(std::unique_ptr<RabbitController> &endpoint, const char *object_name, const QVariantMap &settings,
              bus_message::Decoder decoder, StateSlot on_connected, StateSlot on_disconnected);
    // Emits the signal of the message's kind, with its log lines.
    void pass_on(const bus_message::Decoded &decoded);

    std::unique_ptr<RabbitController> rabb_ctrlr_scada_;
    std::unique_ptr<RabbitController> rabb_ctrlr_settings_;
    std::unique_ptr<RabbitController> rabb_ctrlr_events_vals_;
    bool intake_paused_ = false;
};
