/*
 * Reads the [iec104] group of the settings file into an Iec104Settings, describes it for the log,
 * loads the TLS files and hands everything to the server. Each value goes through a small reader
 * that checks it. A value that cannot be used is logged with qWarning and its default kept, so a
 * bad key never stops the start. The ordered link pairs k/w and t1/t2 go through read_pair. It
 * derives a missing half from the other, noting this with qInfo, and falls back to both defaults
 * when the two contradict. apply_iec104_settings loads TLS itself through load_iec104_tls.
 */
#include "iec104_settings.h"

#include "iec60870/tls_files.h"
#include "settings_keys.h"

#include <QDebug>
#include <QRegularExpression>
#include <QDateTime>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <algorithm>
#include <optional>

namespace {

constexpr const char *group = settings_group::iec104;

// The value of key as an integer within [low, high]; logged and the
// default kept when absent-but-unreadable or out of range.
int read_int(const QSettings &settings, const char *key, int fallback, int low, int high)
{
    const QVariant raw = settings.value(settings_key(group, key));
    // An absent key returns the default silently. Only a present value that fails to parse or lies
    // outside the range is logged. Example: port = "abc" or port = "70000" logs and keeps 2404.
    if (!raw.isValid())
        return fallback;
    bool ok = false;
    // Read as trimmed text, so " 12 " is accepted.
    const int value = raw.toString().trimmed().toInt(&ok);
    if (ok && value >= low && value <= high)
        return value;
    qWarning() << "IEC104 setting" << key << "=" << raw.toString() << "is not a number from" << low
               << "to" << high << "; default" << fallback << "kept";
    return fallback;
}

bool read_bool(const QSettings &settings, const char *key, bool fallback)
{
    const QVariant raw = settings.value(QStringLiteral("%1/%2").arg(group, key));
    if (!raw.isValid())
        return fallback;
    // Case-insensitive: "TRUE", "1", "false" and "0" are read. Anything else, such as "yes", is
    // logged and the default kept.
    const QString text = raw.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("0"))
        return false;
    qWarning() << "IEC104 setting" << key << "=" << raw.toString()
               << "is neither true nor false; default" << fallback << "kept";
    return fallback;
}

QString read_text(const QSettings &settings, const char *key)
{
    // QSettings returns an INI value containing commas as a list. Joining it with ',' gives back
    // the text as written.
    return settings.value(settings_key(group, key)).toStringList().join(',').trimmed();
}

QStringList read_fingerprints(const QSettings &settings)
{
    // "AB:CD:..." or "abcd...": 64 hex digits once the separators are gone.
    const QString raw = read_text(settings, "tls_fingerprints");
    QStringList out;
    for (const QString &entry : raw.split(',', Qt::SkipEmptyParts)) {
        // The separators are removed and the case folded. So "AB:CD:..." and "abcd..." end as the
        // same 64-digit lower-case form that tls_fingerprints holds.
        const QString hex = entry.trimmed().remove(':').toLower();
        if (QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(hex).hasMatch())
            out << hex;
        else
            qWarning() << "IEC104 setting tls_fingerprints: entry" << entry.trimmed()
                       << "is not a SHA-256 fingerprint; left out";
    }
    // Warns only when something was written but none of it could be read. An unset key gives an
    // empty list without a warning.
    if (!raw.trimmed().isEmpty() && out.isEmpty())
        qWarning() << "IEC104 setting tls_fingerprints holds no fingerprint that can be read:"
                      " no master certificate is accepted";
    return out;
}

bool present(const QSettings &settings, const char *key)
{
    return settings.contains(settings_key(group, key));
}

// Two link parameters that keep an order: w not above k, t2 below t1. The
// half the operator left out is derived from the other; a pair set both ways
// against the order keeps both defaults.
struct LinkPair {
    const char *upper; // k, t1
    const char *lower; // w, t2
    // Pointers to the ApciParameters members this pair writes, so that one read_pair serves both
    // pairs.
    int iec60870::ApciParameters::*upper_value;
    int iec60870::ApciParameters::*lower_value;
    int upper_low, upper_high, lower_low, lower_high;
    // True for k/w, where w may equal k; false for t1/t2, where t2 must stay strictly below t1.
    bool lower_may_equal;
    // lower_from derives the lower value from a given upper value, and upper_from does the
    // reverse. The rule texts are appended to the info message that reports a derivation.
    int (*lower_from)(int upper);
    int (*upper_from)(int lower);
    const char *lower_rule;
    const char *upper_rule;
};

// The ApciParameters defaults: the values restored when a pair contradicts itself, and the floor
// or ceiling the derivation rules start from.
const iec60870::ApciParameters link_defaults;

// w: two thirds of k, the largest the standard recommends; k: only as far
// above its default as w needs.
const LinkPair window{
    "k", "w", &iec60870::ApciParameters::k, &iec60870::ApciParameters::w, 1, 32767, 1, 32767, true,
    [](int k) { return std::max(1, 2 * k / 3); },
    [](int w) { return std::min(32767, std::max(link_defaults.k, (3 * w + 1) / 2)); },
    "(two thirds of k, at least 1)", "(the default, or 3/2 of w when larger)"};
// t1 of 1 s or t2 of 255 s would leave the other no room.
const LinkPair timeouts{
    "t1", "t2", &iec60870::ApciParameters::t1, &iec60870::ApciParameters::t2, 2, 255, 1, 254, false,
    [](int t1) { return std::min(link_defaults.t2, t1 - 1); },
    [](int t2) { return std::max(link_defaults.t1, t2 + 1); },
    "(the default, or t1 - 1 when smaller)", "(the default, or t2 + 1 when larger)"};

void read_pair(const QSettings &settings, const LinkPair &p, iec60870::ApciParameters &a)
{
    // References into a, so the reads below update the parameters in place, and each fallback is
    // the value a already holds.
    int &upper = a.*p.upper_value;
    int &lower = a.*p.lower_value;
    // Presence is taken before reading, because read_int returns the default both for an absent
    // key and for an unreadable one. A key that is present but unreadable still counts as set, so
    // its other half is derived from the default it fell back to.
    const bool has_upper = present(settings, p.upper);
    const bool has_lower = present(settings, p.lower);
    upper = read_int(settings, p.upper, upper, p.upper_low, p.upper_high);
    lower = read_int(settings, p.lower, lower, p.lower_low, p.lower_high);
    // Example for window: k = 30 alone gives w = 2*30/3 = 20. w = 20 alone gives k = max(12, 61/2
    // = 30) = 30. For timeouts, t1 = 8 alone gives t2 = min(10, 7) = 7.
    if (has_upper && !has_lower) {
        lower = p.lower_from(upper);
        qInfo() << "IEC104 settings:" << p.lower << "=" << lower << "derived from" << p.upper << "=" << upper
                << p.lower_rule;
    } else if (has_lower && !has_upper) {
        upper = p.upper_from(lower);
        qInfo() << "IEC104 settings:" << p.upper << "=" << upper << "derived from" << p.lower << "=" << lower
                << p.upper_rule;
    } else if (lower > upper || (lower == upper && !p.lower_may_equal)) {
        qWarning() << "IEC104 settings:" << p.lower << lower << (p.lower_may_equal ? "exceeds" : "is not below")
                   << p.upper << upper << "; defaults" << p.upper << "=" << link_defaults.*p.upper_value << "and"
                   << p.lower << "=" << link_defaults.*p.lower_value << "kept";
        upper = link_defaults.*p.upper_value;
        lower = link_defaults.*p.lower_value;
    }
}

} // namespace

Iec104Settings read_iec104_settings(const QString &file_name)
{
    const QSettings settings(file_name, QSettings::IniFormat);
    Iec104Settings s;
    iec60870::ApciParameters &a = s.apci;
    // 0 is accepted here and switches plain TCP off in apply_iec104_settings; tls_port starts at 1
    // instead.
    s.port = quint16(read_int(settings, "port", s.port, 0, 65535));
    s.max_connections = read_int(settings, "max_connections", s.max_connections, 1, 1000);
    read_pair(settings, window, a);
    a.t0 = read_int(settings, "t0", a.t0, 1, 255);
    read_pair(settings, timeouts, a);
    a.t3 = read_int(settings, "t3", a.t3, 1, 172800);

    s.tls_cert_file = read_text(settings, "tls_cert_file");
    s.tls_key_file = read_text(settings, "tls_key_file");
    s.tls_ca_file = read_text(settings, "tls_ca_file");
    // Anything but "optional" keeps Required. Only a non-empty value other than "required" is
    // logged.
    const QString client_cert = read_text(settings, "tls_client_cert").toLower();
    if (client_cert == QLatin1String("optional"))
        s.tls_client_cert = Iec104Settings::ClientCert::Optional;
    else if (!client_cert.isEmpty() && client_cert != QLatin1String("required"))
        qWarning() << "IEC104 setting tls_client_cert =" << client_cert
                   << "is neither required nor optional; default required kept";
    s.tls_fingerprints = read_fingerprints(settings);
    s.tls_port = quint16(read_int(settings, "tls_port", s.tls_port, 1, 65535));
    s.legacy_answers = read_bool(settings, "legacy_answers", s.legacy_answers);
    s.event_queue_size = read_int(settings, "event_queue_size", s.event_queue_size, 1, 1000000);
    s.event_buffer_size = read_int(settings, "event_buffer_size", s.event_buffer_size, 0, 1000000);
    // Only logged: tls_enabled needs both files, so a single one already leaves TLS off.
    if (s.tls_cert_file.isEmpty() != s.tls_key_file.isEmpty())
        qWarning() << "IEC104 settings: TLS needs both tls_cert_file and tls_key_file; TLS stays off";
    return s;
}

QString describe_iec104_settings(const Iec104Settings &s)
{
    QStringList transports;
    // With port 0, plain TCP is left out of the line; with TLS also off, the line says there is no
    // transport.
    if (s.port != 0)
        transports << QStringLiteral("plain TCP on port %1").arg(s.port);
    if (s.tls_enabled()) {
        QString tls = QStringLiteral("TLS 1.2/1.3 on port %1, master certificate %2")
                          .arg(s.tls_port)
                          .arg(s.tls_client_cert == Iec104Settings::ClientCert::Required
                                   ? QStringLiteral("required")
                                   : QStringLiteral("optional"));
        if (!s.tls_fingerprints.isEmpty())
            tls += QStringLiteral(", only %1 listed fingerprint(s)").arg(s.tls_fingerprints.size());
        transports << tls;
    }
    if (transports.isEmpty())
        transports << QStringLiteral("no transport (port=0 and TLS off)");
    const iec60870::ApciParameters &a = s.apci;
    return QStringLiteral("IEC104 link: %1; at most %2 connections; k=%3 w=%4 t0=%5 t1=%6 t2=%7 t3=%8 s; %9; "
                          "at most %10 events queued per master, %11 kept per CA without a master")
        .arg(transports.join(QStringLiteral("; ")))
        .arg(s.max_connections)
        .arg(a.k)
        .arg(a.w)
        .arg(a.t0)
        .arg(a.t1)
        .arg(a.t2)
        .arg(a.t3)
        .arg(s.legacy_answers ? QStringLiteral("legacy answers (legacy_answers=true)")
                              : QStringLiteral("refusals with the standard's causes"))
        .arg(s.event_queue_size)
        .arg(s.event_buffer_size);
}

std::optional<iec60870::TlsOptions> load_iec104_tls(const Iec104Settings &s)
{
    // The certificate file may hold a chain. Its first certificate is taken as the station's own
    // and is the one whose dates are checked.
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(s.tls_cert_file, QSsl::Pem);
    if (chain.isEmpty()) {
        qWarning() << "IEC104 TLS: no certificate in tls_cert_file" << s.tls_cert_file;
        return std::nullopt;
    }
    const QSslKey key = iec60870::readPrivateKey(s.tls_key_file);
    if (key.isNull()) {
        qWarning() << "IEC104 TLS: no unencrypted RSA or EC key in tls_key_file" << s.tls_key_file;
        return std::nullopt;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // A certificate outside its validity dates only draws a warning; TLS still starts with it.
    if (chain.front().expiryDate() < now || chain.front().effectiveDate() > now)
        qWarning() << "IEC104 TLS: the station certificate is valid only from"
                   << chain.front().effectiveDate().toString(Qt::ISODate) << "to"
                   << chain.front().expiryDate().toString(Qt::ISODate);
    QList<QSslCertificate> authorities;
    // A CA file that is set but holds no certificate stops TLS. With no CA file set, a required
    // master certificate only draws a warning.
    if (!s.tls_ca_file.isEmpty()) {
        authorities = QSslCertificate::fromPath(s.tls_ca_file, QSsl::Pem);
        if (authorities.isEmpty()) {
            qWarning() << "IEC104 TLS: no certificate in tls_ca_file" << s.tls_ca_file;
            return std::nullopt;
        }
    } else if (s.tls_client_cert == Iec104Settings::ClientCert::Required) {
        qWarning() << "IEC104 TLS: tls_ca_file is not set, so no master certificate can be verified";
    }
    iec60870::TlsOptions tls;
    tls.configuration = QSslConfiguration::defaultConfiguration();
    tls.configuration.setLocalCertificateChain(chain);
    tls.configuration.setPrivateKey(key);
    tls.configuration.setCaCertificates(authorities); // only the operator's CA, never the system's
    tls.port = s.tls_port;
    tls.clientCertificateRequired = s.tls_client_cert == Iec104Settings::ClientCert::Required;
    tls.fingerprints = s.tls_fingerprints;
    return tls;
}

void apply_iec104_settings(const Iec104Settings &settings, iec60870::Server &server)
{
    // With port 0 the plain listener is switched off and setPort is not called.
    if (settings.port == 0)
        server.setPlainTcp(false);
    else
        server.setPort(settings.port);
    server.setMaxOpenConnections(settings.max_connections);
    server.setApciParameters(settings.apci);
    if (!settings.tls_enabled())
        return;
    // A TLS load failure is only logged; the plain TCP settings made above stay in place.
    if (const std::optional<iec60870::TlsOptions> tls = load_iec104_tls(settings))
        server.setTls(*tls);
    else
        qWarning() << "IEC104 TLS not started";
}
