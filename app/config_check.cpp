/*
 * Implements --check-config by running the daemon's own readers over iec_settings.ini and
 * meters_for_scada.xml in one directory. Each problem they meet is printed with its file name in
 * front. Each file gets its own Report, which counts problem lines. While the readers run, a
 * LogCapture takes over Qt's message output: their warnings become problems and their info
 * messages become notes. The two files' counts are added to choose the exit code. A missing file
 * is only a note, since the daemon would write it with defaults.
 */
#include "config_check.h"

#include "bus/amqp_address.h"
#include "command_line.h"
#include "config/meter_configuration.h"
#include "config/meters_file.h"
#include "iec104/master_allow_list.h"
#include "iec104_settings.h"
#include "log_level.h"
#include "model/iec_obis.h"
#include "settings_app.h"
#include "settings_keys.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMap>
#include <QSettings>

#include <cstring>

namespace {

const char *const meters_file_name = "meters_for_scada.xml";

// What the readers log while they run becomes lines of the report: the
// daemon's own words for a problem and what it does about it; what they only
// inform of (a value derived from another) becomes a note.
class LogCapture {
public:
    // Installs itself as Qt's message handler and keeps the handler it replaced. The static
    // current_ pointer is how the plain-function handler finds this object, so only one capture
    // may be alive at a time.
    LogCapture() : previous_(qInstallMessageHandler(&LogCapture::handle)) { current_ = this; }
    ~LogCapture()
    {
        // Restoring the previous handler ends the capture at scope exit. In check_settings_file
        // that happens after the captured lines have been written to the report.
        qInstallMessageHandler(previous_);
        current_ = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const { return lines_; }
    QStringList notes() const { return notes_; }

private:
    // Every message type except info becomes a problem line, warnings and debug output alike. The
    // message context is not used.
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (type == QtInfoMsg)
            current_->notes_ << message;
        else
            current_->lines_ << message;
    }

    static inline LogCapture *current_ = nullptr;
    QtMessageHandler previous_;
    QStringList lines_;
    QStringList notes_;
};

class Report {
public:
    Report(QTextStream &out, const char *file) : out_(out), file_(file) {}

    // Only problems raise the count; notes are printed but never change the exit status.
    void problem(const QString &text)
    {
        out_ << file_ << ": " << text << '\n';
        ++problems_;
    }
    void problems(const QStringList &texts)
    {
        for (const QString &text : texts)
            problem(text);
    }
    void note(const QString &text) { out_ << file_ << ": note: " << text << '\n'; }
    void notes(const QStringList &texts)
    {
        for (const QString &text : texts)
            note(text);
    }
    int count() const { return problems_; }

private:
    QTextStream &out_;
    const char *file_;
    int problems_ = 0;
};

// A linear scan of the known keys: a key is listed only when both its group and its name match. A
// key outside any group is compared with an empty group.
bool listed(const QString &group, const QString &name)
{
    for (const SettingsKey &key : settings_keys()) {
        if (group == QLatin1String(key.group) && name == QLatin1String(key.name))
            return true;
    }
    return false;
}

void check_unknown_keys(const QSettings &settings, Report &report)
{
    for (const QString &key : settings.allKeys()) {
        // QSettings gives grouped keys as "group/name". With no slash, slash + 1 is 0, so name is
        // the whole key. Example: "iec104/port" gives group "iec104" and name "port"; "port" alone
        // gives an empty group.
        const int slash = key.indexOf('/');
        const QString group = slash < 0 ? QString() : key.left(slash);
        const QString name = key.mid(slash + 1);
        if (listed(group, name))
            continue;
        if (group.isEmpty())
            report.problem(QStringLiteral("unknown key %1 outside any group: ignored").arg(name));
        else
            report.problem(QStringLiteral("unknown key %1 in [%2]: ignored").arg(name, group));
    }
}

void check_bus_group(const char *group, const QMap<QString, QVariant> &values, Report &report)
{
    // conn_path may list several comma-separated URLs. Each is parsed with the group's vhost and
    // reported by its position, for example "URL 2 of 3".
    const QString urls = values.value("conn_path").toString();
    if (urls.trimmed().isEmpty()) {
        report.problem(QStringLiteral("[%1] conn_path is empty: this bus connection would never connect")
                           .arg(group));
        return;
    }
    // The URL itself is not shown: it holds the password.
    const QStringList list = urls.split(',', Qt::SkipEmptyParts);
    for (int i = 0; i < list.size(); ++i) {
        if (!AmqpAddress::parse(list[i].trimmed(), values.value("vhost").toString()))
            report.problem(QStringLiteral("[%1] conn_path: URL %2 of %3 is no AMQP URL: that node is never dialled")
                               .arg(group)
                               .arg(i + 1)
                               .arg(list.size()));
    }
}

void check_allowed_masters(const QStringList &entries, Report &report)
{
    QStringList unreadable;
    // Only the list of unreadable entries is used here; the allow list that from_entries builds is
    // not kept.
    MasterAllowList::from_entries(entries, &unreadable);
    for (const QString &entry : unreadable)
        report.problem(QStringLiteral("[iec104] allowed_masters: \"%1\" is neither an address nor a subnet: left out")
                           .arg(entry));
    // An empty allowed_masters draws no problem. Only a list in which every entry failed adds this
    // second problem.
    if (!entries.isEmpty() && unreadable.size() == entries.size())
        report.problem(QStringLiteral("[iec104] allowed_masters holds no readable entry: no master may connect"));
}

int check_settings_file(const QString &dir, QTextStream &out)
{
    Report report(out, SettingsApp::file_name);
    const QString path = QDir(dir).filePath(SettingsApp::file_name);
    // The file is opened once only to prove that it can be read. QSettings alone does not tell an
    // unreadable file from an empty one.
    if (!QFile::exists(path)) {
        report.note("not found: the daemon would write it with the default broker settings and use them");
        return 0;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        report.problem(QStringLiteral("cannot be read (%1): the daemon would run with no broker settings")
                           .arg(file.errorString()));
        return report.count();
    }
    const QSettings settings(path, QSettings::IniFormat);
    // A malformed file is still checked further: the readers below work on whatever QSettings
    // could parse.
    if (settings.status() != QSettings::NoError)
        report.problem("is not a well-formed INI file: the daemon reads what it can of it");
    check_unknown_keys(settings, report);

    // The capture must be installed before SettingsApp and the iec104 reader run. Otherwise their
    // warnings and derivation notes would go to the normal message output and not into the report.
    LogCapture log;
    const SettingsApp app = SettingsApp::read_only(path);
    check_bus_group(settings_group::scada, app.get_rabbit_settings_scada(), report);
    check_bus_group(settings_group::settings, app.get_rabbit_settings_for_setting_data_for_send(), report);
    check_allowed_masters(app.get_allowed_masters(), report);
    // The configured level is applied as the daemon would apply it. The filter rules are then
    // reset to empty before the [iec104] reader runs.
    apply_log_level(app.get_log_level());
    QLoggingCategory::setFilterRules(QString());
    const Iec104Settings link = read_iec104_settings(path);
    // TLS is tried only when both the certificate and the key are set. load_iec104_tls reads the
    // files as the daemon would, and its warnings join the captured lines.
    if (link.tls_enabled() && !load_iec104_tls(link))
        report.problem("[iec104] TLS would not start");
    // Captured lines follow the direct checks, so they appear last among this file's lines.
    report.problems(log.lines());
    report.notes(log.notes());
    return report.count();
}

void check_shared_addresses(const MeterConfiguration &config, Report &report)
{
    // Groups modem ids by asdu_ca; any CA held by two or more meters is one problem naming all of
    // them in ascending order. Example: meters 7 and 3 both on CA 1000 give "meters 3, 7 share CA
    // 1000".
    QMap<int, QList<uint32_t>> by_ca;
    for (const Meter &meter : config.meters)
        by_ca[meter.asdu_ca] << meter.modem_id;
    for (auto it = by_ca.cbegin(); it != by_ca.cend(); ++it) {
        if (it.value().size() < 2)
            continue;
        QList<uint32_t> ids = it.value();
        std::sort(ids.begin(), ids.end());
        QStringList names;
        for (uint32_t id : ids)
            names << QString::number(id);
        report.problem(QStringLiteral("meters %1 share CA %2: masters reach only one of them")
                           .arg(names.join(", "))
                           .arg(it.key()));
    }
}

void check_unsendable(const MeterConfiguration &config, Report &report)
{
    // Sorted so that the report lists meters in ascending id.
    QList<uint32_t> ids = config.meters.keys();
    std::sort(ids.begin(), ids.end());
    for (uint32_t id : ids) {
        // Each parameter whose IOA under common_asdu lies past 16777215, the largest 24-bit value,
        // is its own problem. It is named by the meter id and its OBIS code in hex.
        for (const MeterParams &param :
             MeterConfiguration::unsendable_parameters(config.meters.value(id), config.common_asdu))
            report.problem(QStringLiteral("meter %1 parameter %2: IOA %3 under common_asdu %4 is beyond "
                                          "16777215: its values are never sent")
                               .arg(id)
                               .arg(get_hex_key_from_OBIS(param.obis))
                               .arg(param.iec_address)
                               .arg(config.common_asdu));
    }
}

int check_meters_file(const QString &dir, QTextStream &out)
{
    Report report(out, meters_file_name);
    const QString path = QDir(dir).filePath(meters_file_name);
    if (!QFile::exists(path)) {
        report.note("not found: the daemon would write it with meter 8088080 (CA 1000) and its "
                    "default parameters");
        return 0;
    }
    LogCapture log;
    QString reason;
    const std::optional<MeterConfiguration> config = read_meters_file(path, MeterConfiguration(), &reason);
    // Lines the reader logged are reported even when the read fails, ahead of the reason for the
    // failure.
    report.problems(log.lines());
    if (!config) {
        report.problem(QStringLiteral("cannot be read (%1): the daemon would keep it aside as %2.bad-<time> "
                                      "and serve no meters")
                           .arg(reason, meters_file_name));
        return report.count();
    }
    // An empty meter list is only a note and adds no problem.
    if (config->meters.isEmpty())
        report.note("holds no meters: the daemon serves none until a settings write adds them");
    check_shared_addresses(*config, report);
    check_unsendable(*config, report);
    return report.count();
}

} // namespace

int check_config(const QString &dir, QTextStream &out)
{
    // Both files are always checked, even when the first has problems, so one run lists
    // everything.
    const int problems = check_settings_file(dir, out) + check_meters_file(dir, out);
    if (problems == 0) {
        out << "No problems: the daemon would start cleanly in " << QDir(dir).absolutePath() << '\n';
        return exit_code::ok;
    }
    out << problems << " problem(s) in " << QDir(dir).absolutePath() << '\n';
    return exit_code::problems;
}
