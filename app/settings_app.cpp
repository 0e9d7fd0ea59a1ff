#include "settings_app.h"

#include "settings_keys.h"

#include <QDebug>
#include <QFile>
#include <QFileDevice>
#include <QSettings>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The local broker's own default account; production installations put
// their service account into the file.
const char *const default_conn_path = "amqp://guest:guest@localhost/";
const char *const default_vhost = "/api";
const char *const default_exchange = "tavik.api";
const char *const default_routing_key_scada = "*.0.ul_roll.*.*.*.*.#";
const char *const default_routing_key_settings = "*.0.ul_eav.*.*.*.*.#";

constexpr QFileDevice::Permissions owner_only = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

void write_group(QSettings &settings, const char *group, const char *queue, const char *routing_key)
{
    settings.beginGroup(group);
    settings.setValue("conn_path", default_conn_path);
    settings.setValue("queue_name", queue);
    settings.setValue("vhost", default_vhost);
    settings.setValue("exchange_name", default_exchange);
    settings.setValue("routing_key", routing_key);
    settings.endGroup();
}

QMap<QString, QVariant> read_group(QSettings &settings, const char *group, const char *routing_key)
{
    const auto key = [group](const char *name) { return settings_key(group, name); };
    QMap<QString, QVariant> map;
    // Several URLs separated by commas (a cluster) come as a list.
    map["conn_path"] = settings.value(key("conn_path"), "").toStringList().join(',');
    map["vhost"] = settings.value(key("vhost"), "").toString();
    map["queue_name"] = settings.value(key("queue_name"), "").toString();
    map["exchange_name"] = settings.value(key("exchange_name"), default_exchange).toString();
    map["routing_key"] = settings.value(key("routing_key"), routing_key).toString();
    // Optional: the CA that signs the broker's certificate for amqps:// URLs;
    // without it the system's CA store is used.
    // tls_verify=false accepts the broker's certificate unchecked;
    // queue_type=quorum declares the queue as a quorum queue.
    for (const char *name : {"ca_cert_file", "tls_verify", "queue_type"}) {
        if (settings.contains(key(name)))
            map[name] = settings.value(key(name)).toString();
    }
    return map;
}

// A number of seconds from low up to a day; logged and the default kept when it is not.
int read_seconds(const QSettings &settings, const char *group, const char *name, int low, int fallback)
{
    const QString key = settings_key(group, name);
    if (!settings.contains(key))
        return fallback;
    bool ok = false;
    const int seconds = settings.value(key).toString().toInt(&ok);
    if (ok && seconds >= low && seconds <= SettingsApp::max_status_log_interval)
        return seconds;
    qWarning() << name << "in" << SettingsApp::file_name << "is not a number of seconds up to a day:"
               << settings.value(key).toString() << "- using" << fallback;
    return fallback;
}

} // namespace

SettingsApp::SettingsApp()
{
    create_default_settings();
    load_settings();
}

SettingsApp SettingsApp::read_only(const QString &path)
{
    SettingsApp app{NoDefaults()};
    app.load_settings(path);
    return app;
}

QMap<QString, QVariant> SettingsApp::get_rabbit_settings_scada() const
{
    return rabbit_settings_scada;
}

QMap<QString, QVariant> SettingsApp::get_rabbit_settings_for_setting_data_for_send() const
{
    return rabbit_settings_for_setting_data_for_send;
}

QStringList SettingsApp::get_allowed_masters() const
{
    return allowed_masters;
}

QString SettingsApp::get_log_level() const
{
    return log_level;
}

int SettingsApp::get_status_log_interval() const
{
    return status_log_interval;
}

void SettingsApp::create_default_settings()
{
    if (QFile::exists(file_name))
        return;
    // The file holds the broker password: create it readable by the owner
    // only before anything is written into it, so it is never readable by
    // others, not even for a moment.
    int fd = ::open(file_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0)
        ::close(fd);
    {
        QSettings settings(file_name, QSettings::IniFormat);
        write_group(settings, group_scada, "rofa_test_ul_roll", default_routing_key_scada);
        write_group(settings, group_settings, "rofa_test_ul_eav", default_routing_key_settings);
        settings.sync();
    }
    QFile::setPermissions(file_name, owner_only);
}

void SettingsApp::load_settings(const QString &path)
{
    QSettings settings(path, QSettings::IniFormat);
    rabbit_settings_scada = read_group(settings, group_scada, default_routing_key_scada);
    rabbit_settings_for_setting_data_for_send =
        read_group(settings, group_settings, default_routing_key_settings);
    // Optional, comma-separated: "10.0.0.5, 10.0.1.0/24".
    allowed_masters = settings.value(settings_key(group_iec104, "allowed_masters")).toStringList();
    log_level = settings.value(settings_key(group_log, "log_level")).toString();
    status_log_interval = read_seconds(settings, group_log, "status_log_interval", 0, default_status_log_interval);
    metrics_file = settings.value(settings_key(settings_group::metrics, "file")).toString().trimmed();
    metrics_interval =
        read_seconds(settings, settings_group::metrics, "interval", 1, default_metrics_interval);
}
