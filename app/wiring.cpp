/*
 * Builds the whole running daemon as locals of one function. The IEC 104 controller is set up from
 * the allow list and the iec104 group, and the messenger gets its two bus connections. Then come
 * the signal connections between the two, an optional status log and metrics file, and the
 * readiness notice. Everything lives until app.exec() returns, which is why the lambdas capture
 * these locals by reference.
 */
#include "wiring.h"

#include "bus/rabbit_messenger.h"
#include "health_report.h"
#include "iec104/iec104_controller.h"
#include "iec104_settings.h"
#include "metrics_file.h"
#include "service_notifier.h"
#include "service_status.h"
#include "settings_app.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>

#include <memory>

int run_gateway_and_messenger(const SettingsApp &settings, QCoreApplication &app)
{
    // The bus side runs even when the IEC 104 server could not start.
    IEC104_Controller iec_controller;
    QStringList unreadable;
    // Entries that parse as neither an address nor a subnet are collected in unreadable and left
    // out of the list, with one warning each.
    const MasterAllowList allowed = MasterAllowList::from_entries(settings.get_allowed_masters(), &unreadable);
    for (const QString &entry : unreadable)
        qWarning() << "Ignored allowed_masters entry" << entry << "(neither an address nor a subnet)";
    if (allowed.restricts())
        qInfo() << "IEC104 masters allowed from:" << settings.get_allowed_masters().join(", ");
    else
        qInfo() << "IEC104 masters allowed from any host; allowed_masters in" << SettingsApp::file_name
                 << "restricts them";
    iec_controller.set_allowed_masters(allowed);
    // The iec104 group is read straight from the file by name, not through the SettingsApp object.
    const Iec104Settings link = read_iec104_settings(SettingsApp::file_name);
    qInfo().noquote() << describe_iec104_settings(link);
    apply_iec104_settings(link, iec_controller.server());
    iec_controller.set_answer_rules(AnswerRules{link.legacy_answers});
    iec_controller.set_event_queue_size(link.event_queue_size);
    iec_controller.set_event_buffer(link.event_buffer_size, EventJournal::file_name);
    // The result of start() only decides the log line and is captured by value for the service
    // status later.
    const bool server_started = iec_controller.start();
    if (server_started)
        qInfo() << "IEC Controller started";
    else
        qWarning() << "IEC Controller not started";

    const QMap<QString, QVariant> scada_settings = settings.get_rabbit_settings_scada();
    RabbitMessenger messenger;
    messenger.connect_to_rabbit_for_data_scada(scada_settings);

    QMap<QString, QVariant> settings_for_send =
        settings.get_rabbit_settings_for_setting_data_for_send();
    const QStringList additional_routing_keys{"cmd.in.iec104"};
    // The settings connection additionally binds cmd.in.iec104, passed as a QStringList under
    // additional_routing_keys.
    settings_for_send["additional_routing_keys"] = additional_routing_keys;
    messenger.connect_to_rabbit_for_setting_data_for_send(settings_for_send);

    QObject::connect(&iec_controller, &IEC104_Controller::data_from_SCADA, &messenger,
                     &RabbitMessenger::send);
    QObject::connect(&iec_controller, &IEC104_Controller::data_from_SCADA_to_routing_key,
                     &messenger, &RabbitMessenger::send_to_routing_key);
    QObject::connect(&iec_controller, &IEC104_Controller::settings_data_to_web_interface,
                     &messenger, &RabbitMessenger::send_to_web_settings);
    QObject::connect(&messenger, &RabbitMessenger::send_mess_to_SCADA, &iec_controller,
                     &IEC104_Controller::send_mess_to_SCADA);
    // A "status" request is answered by the health report, every other by the gateway.
    HealthReport health(iec_controller, messenger);
    // iec_controller is the context object of this lambda. Any msg_type other than "status",
    // including a missing one, goes to the gateway.
    QObject::connect(&messenger, &RabbitMessenger::send_data_settings, &iec_controller,
                     [&](const QJsonObject &request) {
                         if (request.value("msg_type").toString() != "status") {
                             iec_controller.set_data_settings(request);
                             return;
                         }
                         const QString sender = request.value("sender").toString();
                         // The reply is addressed to the sender, so without one there is nowhere
                         // to send it.
                         if (sender.isEmpty()) {
                             qWarning() << "Status request without a sender: not answered";
                             return;
                         }
                         qInfo() << "Status requested by" << sender;
                         messenger.send_to_web_settings(
                             HealthReport::reply(request, health.to_json()), sender);
                     });
    QTimer status_log;
    // An interval of 0 leaves the timer unstarted. For example, 300 s becomes 300000 ms, and the
    // largest allowed value, 86400 s, gives 86400000 ms, which fits in an int.
    if (settings.get_status_log_interval() > 0) {
        QObject::connect(&status_log, &QTimer::timeout, &status_log,
                         [&health] { qInfo().noquote() << health.log_line(); });
        status_log.start(settings.get_status_log_interval() * 1000);
    }
    // The same figures for fleet monitoring, when a file is named.
    std::unique_ptr<MetricsFile> metrics;
    // An empty file name leaves metrics null, so no file is written.
    if (!settings.get_metrics_file().isEmpty())
        metrics = std::make_unique<MetricsFile>(settings.get_metrics_file(), settings.get_metrics_interval(),
                                                [&health] { return health.to_json(); });
    QObject::connect(&messenger, &RabbitMessenger::event_recieved, &iec_controller,
                     &IEC104_Controller::process_event_to_scada);
    QObject::connect(&messenger, &RabbitMessenger::event_message_recieved, &iec_controller,
                     &IEC104_Controller::process_event_message_to_scada);
    QObject::connect(&messenger, &RabbitMessenger::eav_value_recieved, &iec_controller,
                     &IEC104_Controller::set_eav_value);

    // The service status lambda reads the controller and the messenger by reference;
    // server_started is copied.
    ServiceNotifier service(
        [&, server_started] { return service_status(iec_controller, messenger, server_started); });
    // Ready once the loop runs, with everything above set up.
    QTimer::singleShot(0, &service, &ServiceNotifier::ready);

    // Locals are destroyed in reverse order after exec returns: the service notifier, metrics, the
    // status timer and health go before the messenger and the controller they reference.
    return app.exec();
}
