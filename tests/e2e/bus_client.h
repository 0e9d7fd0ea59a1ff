#pragma once

#include <QByteArray>
#include <QString>

#include <amqp.h>

// A plain AMQP client (rabbitmq-c) that plays the metering platform:
// publishes on the exchange and purges queues.
class BusClient {
public:
    BusClient() = default;
    ~BusClient();
    BusClient(const BusClient &) = delete;
    BusClient &operator=(const BusClient &) = delete;

    bool connect(const QString &url = "amqp://guest:guest@localhost/",
                 const QString &vhost = "/api");
    bool publish(const QString &exchange, const QString &routing_key, const QByteArray &body);
    // Empties the queue if it exists.
    bool purge(const QString &queue);
    // Consumers of the queue; 0 when it does not exist.
    int consumers(const QString &queue);
    QString lastError() const { return error_; }
    // The open connection and channel, for helpers that read from the bus.
    amqp_connection_state_t connection() const { return conn_; }
    amqp_channel_t channel() const { return amqp_channel_t(channel_); }

private:
    bool check(amqp_rpc_reply_t reply, const char *what);
    bool openChannel();
    // The queue's declare-ok, or null when it does not exist (channel_ok: the
    // channel that the broker then closed is open again).
    const amqp_queue_declare_ok_t *declarePassive(const QByteArray &name, bool &channel_ok);

    amqp_connection_state_t conn_ = nullptr;
    int channel_ = 0;
    QString error_;
};

// The default bus names of iec_settings.ini.
namespace bus_defaults {
constexpr const char *exchange = "tavik.api";
constexpr const char *scada_queue = "rofa_test_ul_roll";
constexpr const char *settings_queue = "rofa_test_ul_eav";
// Matches "*.0.ul_roll.*.*.*.*.#".
constexpr const char *scada_routing_key = "1.0.ul_roll.a.b.c.d";
// The two bus groups of iec_settings.ini as the daemon writes them by default, on those queues.
QByteArray settings_ini();
} // namespace bus_defaults
