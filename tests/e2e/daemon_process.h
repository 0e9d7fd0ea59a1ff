#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// The real iec_controller binary (from IEC_BINARY_DIR) running in a
// temporary working directory, its standard error collected.
class DaemonProcess {
public:
    DaemonProcess();
    ~DaemonProcess();

    QString dir() const { return dir_.path(); }
    // Runs the daemon in another directory than dir(), which keeps the log.
    void set_working_dir(const QString &dir) { work_dir_ = dir; }
    qint64 pid() const { return process_.processId(); }
    // Runs the daemon in the machine's own time zone instead of UTC, as a
    // service runs (for benchmarks; tests expect UTC).
    void use_machine_time_zone() { utc_ = false; }

    // Starts the daemon with TZ=UTC (unless told otherwise) plus extra "NAME=value" entries and
    // waits until both bus connections are up.
    bool launch(const QStringList &extra_env = {});
    // launch(), and the IEC 104 server runs.
    bool start(const QStringList &extra_env = {});
    void stop();

    // Waits until text appears in the output after position from.
    bool waitForLog(const QString &text, int timeout_ms = 20000, int from = 0);
    int logCount(const QString &text) const;
    // Current end of the collected output, for waitForLog(..., from).
    int mark();
    QString log();

private:
    void readOutput();

    QTemporaryDir dir_;
    QProcess process_;
    QByteArray output_;
    QString work_dir_;
    int launched_at_ = 0;
    bool utc_ = true;
};
