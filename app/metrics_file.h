#pragma once

#include <QJsonObject>
#include <QString>
#include <QTimer>

#include <functional>

// The status figures in the Prometheus text format, written to a file every
// interval for node_exporter's textfile collector (or anything that reads the
// format): a temporary file beside it, renamed over it, so that a reader
// never sees half a file. Off unless [metrics] file is set; no port of its own.
class MetricsFile {
public:
    // status: the health report's figures (HealthReport::to_json()).
    MetricsFile(const QString &path, int interval_s, std::function<QJsonObject()> status);

    // The text of one status report.
    static QByteArray text(const QJsonObject &status);

private:
    void write();

    QString path_;
    std::function<QJsonObject()> status_;
    QTimer timer_;
    bool failing_ = false; // a failed write is logged once, until one succeeds
};
