#include "messenger_rig.h"

#include <QCoreApplication>
#include <QTest>

MessengerRig::MessengerRig()
    : exchange(AmqpPeer::unique_name("iec_messenger_test")),
      scada_queue(AmqpPeer::unique_name("scada")),
      settings_queue(AmqpPeer::unique_name("settings"))
{
}

MessengerRig::~MessengerRig()
{
    messenger.reset();
    peer.delete_queue(scada_queue);
    peer.delete_queue(settings_queue);
    peer.delete_exchange(exchange);
}

bool MessengerRig::open(const QStringList &more_keys)
{
    messenger = std::make_unique<RabbitMessenger>();
    messenger->connect_to_rabbit_for_data_scada(settings_map(scada_queue, "*.0.ul_roll.*.*.*.*.#"));
    QVariantMap events_and_settings = settings_map(settings_queue, "*.0.ul_eav.*.*.*.*.#");
    events_and_settings["additional_routing_keys"] = QStringList{"cmd.in.iec104"} + more_keys;
    messenger->connect_to_rabbit_for_setting_data_for_send(events_and_settings);
    const bool consuming = QTest::qWaitFor([&] {
        return peer.queue_state(scada_queue).value_or(AmqpPeer::QueueState()).consumers == 1
            && peer.queue_state(settings_queue).value_or(AmqpPeer::QueueState()).consumers == 1;
    }, 30000);
    // The connections' news, posted before consuming started, reach the messenger.
    QCoreApplication::processEvents();
    return consuming;
}

QVariantMap MessengerRig::settings_map(const QString &queue, const QString &key) const
{
    return {{"conn_path", "amqp://guest:guest@localhost/"}, {"vhost", "/api"},   {"queue_name", queue},
            {"exchange_name", exchange},                    {"routing_key", key}};
}
