// Settings requests from the web interface: the request and reply envelope, and the write.
// Requests are handled one at a time in arrival order; a write is applied to a copy of the
// configuration, saved from it off the main thread, and adopted only once saved.
#include "iec104/iec104_controller.h"

#include "config/settings_document.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

void IEC104_Controller::set_data_settings(const QJsonObject &settings)
{
    qDebug() << QDateTime::currentDateTime().toString("dd.MM.yyyy hh:mm:ss")
             << "+++++recieved setting:" << settings.toVariantMap();
    if (!settings.contains("msg_type") || !settings.contains("data"))
        return;
    settings_requests.enqueue(settings);
    handle_settings_requests();
}

void IEC104_Controller::handle_settings_requests()
{
    // A request waits while a write is being saved, so that it sees that write's outcome.
    while (!settings_save_pending && !settings_requests.isEmpty()) {
        const QJsonObject settings = settings_requests.dequeue();
        const QString msg_type = settings.value("msg_type").toString();
        if (msg_type == "iec_data_write")
            iec_data_write_settings(settings);
        else
            reply_to_settings_request(settings, settings_read_data(msg_type));
    }
}

void IEC104_Controller::reply_to_settings_request(const QJsonObject &settings,
                                                  const std::optional<QJsonObject> &data)
{
    QJsonObject reply{{"cmd_id", settings.value("cmd_id").toString()}, {"msg_type", "response"}};
    if (data)
        reply.insert("data", *data);
    Q_EMIT settings_data_to_web_interface(QJsonDocument(reply).toJson(QJsonDocument::Compact),
                                          settings.value("sender").toString());
}

void IEC104_Controller::iec_data_write_settings(const QJsonObject &settings)
{
    const QVariantMap data = settings.value("data").toObject().toVariantMap();
    SettingsWrite write;
    if (!data.isEmpty())
        write = settings_write(configurator.configuration(), data);
    if (!write.changed) {
        reply_to_write(settings, write);
        return;
    }
    settings_save_pending = true;
    const QString path = configurator.get_file_path();
    config_writer.save(path, write.config,
                       [this, settings, write, path](const std::optional<QString> &reason) mutable {
                           if (reason) {
                               write.result = false;
                               write.errors.insert("save", QVariantMap{{"file", path},
                                                                       {"reason", *reason}});
                           } else {
                               apply_saved_settings(write);
                           }
                           settings_save_pending = false;
                           reply_to_write(settings, write);
                           handle_settings_requests();
                       });
}

void IEC104_Controller::apply_saved_settings(SettingsWrite &write)
{
    // The meters keep what happened to them while the file was written, unless the write
    // changed them.
    if (!write.meters_applied)
        write.config.meters = configurator.configuration().meters;
    configurator.adopt(write.config);
    power_checker.remove_meters(
        std::vector<uint32_t>(write.removed_meters.cbegin(), write.removed_meters.cend()));
    if (write.common_asdu_switched_off)
        power_checker.stop_timer_common_asdu();
}

void IEC104_Controller::reply_to_write(const QJsonObject &settings, const SettingsWrite &write)
{
    QJsonObject result{{"write_result", write.result}};
    const QJsonObject errors = QJsonObject::fromVariantMap(write.errors);
    if (!errors.isEmpty())
        result.insert("errors", errors);
    ++(write.result ? settings_writes.applied : settings_writes.refused);
    const QByteArray cmd_id = settings.value("cmd_id").toString().toUtf8();
    if (write.result && errors.isEmpty())
        qInfo().noquote() << "Settings write" << cmd_id << (write.changed ? "applied" : "applied, nothing changed");
    else
        qInfo().noquote() << "Settings write" << cmd_id << (write.result ? "applied" : "refused")
                          << "with errors:" << QJsonDocument(errors).toJson(QJsonDocument::Compact);
    reply_to_settings_request(settings, result);
}
