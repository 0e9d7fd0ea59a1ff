#include "metrics_file.h"

#include <QDebug>
#include <QJsonArray>
#include <QSaveFile>

#include <utility>

namespace {

// Label values escaped as the format wants: backslash, double quote, line feed.
QByteArray label(const QString &value)
{
    QByteArray out = value.toUtf8();
    out.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    return '"' + out + '"';
}

class Writer {
public:
    // One metric family: its help and type once, then its samples.
    void family(const char *name, const char *type, const char *help)
    {
        name_ = name;
        text_ += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    }
    void sample(double value, const QByteArray &labels = QByteArray())
    {
        text_ += name_;
        if (!labels.isEmpty())
            text_ += '{' + labels + '}';
        text_ += ' ' + QByteArray::number(value, 'g', 15) + '\n';
    }
    QByteArray text() const { return text_; }

private:
    QByteArray name_;
    QByteArray text_;
};

} // namespace

MetricsFile::MetricsFile(const QString &path, int interval_s, std::function<QJsonObject()> status)
    : path_(path), status_(std::move(status))
{
    QObject::connect(&timer_, &QTimer::timeout, [this] { write(); });
    timer_.start(interval_s * 1000);
    qInfo().noquote() << QStringLiteral("Metrics written to %1 every %2 s").arg(path_).arg(interval_s);
    write();
}

void MetricsFile::write()
{
    QSaveFile file(path_);
    const QByteArray content = text(status_());
    const bool ok = file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit();
    if (!ok && !failing_)
        qWarning().noquote() << QStringLiteral("Metrics file %1 not written: %2 (logged once until it is)")
                                    .arg(path_, file.errorString());
    else if (ok && failing_)
        qInfo().noquote() << "Metrics file" << path_ << "written again";
    failing_ = !ok;
}

QByteArray MetricsFile::text(const QJsonObject &status)
{
    Writer w;
    w.family("iec_controller_build_info", "gauge", "Version and build of the daemon (always 1).");
    w.sample(1, "version=" + label(status.value("version").toString()) + ",build="
                    + label(status.value("build").toString()));
    w.family("iec_controller_uptime_seconds", "gauge", "Seconds since the daemon started.");
    w.sample(status.value("uptime_s").toDouble());

    const QJsonObject bus = status.value("bus").toObject();
    w.family("iec_controller_bus_connected", "gauge", "Whether the bus connection is up (1) or not (0).");
    for (auto it = bus.begin(); it != bus.end(); ++it)
        w.sample(it.value().toObject().value("connected").toBool() ? 1 : 0, "connection=" + label(it.key()));
    w.family("iec_controller_bus_reconnects_total", "counter", "Connections set up again after the first.");
    for (auto it = bus.begin(); it != bus.end(); ++it)
        w.sample(it.value().toObject().value("reconnects").toDouble(), "connection=" + label(it.key()));

    const QJsonArray masters = status.value("masters").toArray();
    w.family("iec_controller_masters", "gauge", "Connected IEC 104 masters.");
    w.sample(masters.size());
    struct MasterFigure {
        const char *name;
        const char *type;
        const char *help;
        const char *key;
    };
    const MasterFigure figures[] = {
        {"iec_controller_master_queued_asdus", "gauge", "ASDUs waiting in the master's queue.", "queued_asdus"},
        {"iec_controller_master_sent_asdus_total", "counter", "ASDUs sent to the master since it connected.",
         "asdus_sent"},
        {"iec_controller_master_queued_events", "gauge",
         "Time-tagged events waiting in the master's event queue.", "queued_events"},
        {"iec_controller_master_pending_objects", "gauge",
         "Values and status points changed since they were last sent to the master.", "pending_objects"},
        {"iec_controller_master_superseded_total", "counter",
         "Values replaced by a newer one before the master saw them.", "superseded"},
    };
    for (const MasterFigure &figure : figures) {
        w.family(figure.name, figure.type, figure.help);
        for (const QJsonValue &value : masters) {
            const QJsonObject master = value.toObject();
            w.sample(master.value(figure.key).toDouble(),
                     "address=" + label(master.value("address").toString()) + ",ca="
                         + label(QString::number(master.value("ca").toInt())));
        }
    }

    w.family("iec_controller_event_queue_overflows_total", "counter",
             "Masters closed because their event queue was full.");
    w.sample(status.value("event_queue_overflows").toDouble());
    w.family("iec_controller_buffered_events", "gauge",
             "Time-tagged events kept for the next master of a CA that no master is bound to.");
    w.sample(status.value("buffered_events").toDouble());

    int silent = 0;
    int invalid = 0;
    const QJsonArray meters = status.value("meters").toArray();
    for (const QJsonValue &value : meters) {
        silent += value.toObject().value("silent").toBool() ? 1 : 0;
        invalid += value.toObject().value("valid").toBool() ? 0 : 1;
    }
    w.family("iec_controller_meters", "gauge", "Configured meters.");
    w.sample(meters.size());
    w.family("iec_controller_meters_silent", "gauge", "Meters whose data-wait time ran out.");
    w.sample(silent);
    w.family("iec_controller_meters_invalid", "gauge", "Meters whose power input is lost.");
    w.sample(invalid);

    const QJsonObject readings = status.value("readings").toObject();
    w.family("iec_controller_readings_handled_total", "counter", "Readings taken from the bus for a configured meter.");
    w.sample(readings.value("handled").toDouble());
    w.family("iec_controller_readings_rejected_total", "counter", "Readings taken from the bus for an unknown meter.");
    w.sample(readings.value("rejected").toDouble());

    const QJsonObject writes = status.value("settings_writes").toObject();
    w.family("iec_controller_settings_writes_total", "counter",
             "Settings writes answered, by write_result (applied: true, refused: false).");
    w.sample(writes.value("applied").toDouble(), "result=" + label("applied"));
    w.sample(writes.value("refused").toDouble(), "result=" + label("refused"));
    return w.text();
}
