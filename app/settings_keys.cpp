/*
 * Builds the one list of known settings keys on first use and checks every key a reader names
 * against it. The reader gets back "group/name", or the process stops at once for a key not in the
 * list.
 */
#include "settings_keys.h"

#include <QtGlobal>

#include <cstring>

namespace {

std::vector<SettingsKey> build()
{
    std::vector<SettingsKey> keys;
    // Both bus groups take the same eight connection names, so each name is listed under both
    // groups.
    for (const char *group : {settings_group::scada, settings_group::settings}) {
        for (const char *name : {"conn_path", "vhost", "queue_name", "exchange_name", "routing_key",
                                 "ca_cert_file", "tls_verify", "queue_type"})
            keys.push_back({group, name});
    }
    for (const char *name : {"allowed_masters", "port", "max_connections", "k", "w", "t0", "t1", "t2", "t3",
                             "tls_cert_file", "tls_key_file", "tls_ca_file", "tls_client_cert",
                             "tls_fingerprints", "tls_port", "legacy_answers", "event_queue_size",
                             "event_buffer_size"})
        keys.push_back({settings_group::iec104, name});
    for (const char *name : {"log_level", "status_log_interval"})
        keys.push_back({settings_group::log, name});
    for (const char *name : {"file", "interval"})
        keys.push_back({settings_group::metrics, name});
    return keys;
}

} // namespace

const std::vector<SettingsKey> &settings_keys()
{
    // This is a function-local static, so build() runs once, on the first call, and later calls
    // return the same vector.
    static const std::vector<SettingsKey> keys = build();
    return keys;
}

QString settings_key(const char *group, const char *name)
{
    // The lookup is a linear scan that compares text with strcmp rather than pointers. For
    // example, ("log", "log_level") matches and yields "log/log_level".
    for (const SettingsKey &key : settings_keys()) {
        if (std::strcmp(key.group, group) == 0 && std::strcmp(key.name, name) == 0)
            return QStringLiteral("%1/%2").arg(QLatin1String(group), QLatin1String(name));
    }
    // qFatal does not return, so a key that is not listed never yields a value.
    qFatal("Settings key %s/%s is read but not listed in app/settings_keys.cpp", group, name);
}
