#include "daemon_process.h"

#include "daemon_occupants.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QtTest>

// The log goes to a file in the working directory: a pipe that the test
// drains only while it waits would hold the daemon up whenever it is busy.
DaemonProcess::DaemonProcess()
{
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // Appended to, so that after a restart the collected output still matches the file.
    process_.setStandardOutputFile(dir() + "/daemon.log", QIODevice::Append);
}

DaemonProcess::~DaemonProcess()
{
    stop();
}

bool DaemonProcess::start(const QStringList &extra_env)
{
    return launch(extra_env) && waitForLog("IEC Controller started", 20000, launched_at_);
}

bool DaemonProcess::launch(const QStringList &extra_env)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (utc_)
        env.insert("TZ", "UTC");
    else
        env.remove("TZ");
    // The tests follow the daemon through its detail lines too.
    env.insert("QT_LOGGING_RULES", "default.debug=true");
    for (const QString &entry : extra_env) {
        const int eq = entry.indexOf('=');
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    // Another daemon, a listener on the port or a consumer of the queues would
    // make the test fail much later and for no clear reason.
    const QString occupants = daemon_occupants();
    if (!occupants.isEmpty()) {
        qWarning().noquote() << "The daemon cannot run here:\n" + occupants;
        return false;
    }
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(work_dir_.isEmpty() ? dir() : work_dir_);
    // A restart waits for the lines of this run, not those of the one before.
    launched_at_ = mark();
    process_.start(qEnvironmentVariable("IEC_BINARY_DIR") + "/bin/iec_controller", QStringList());
    if (!process_.waitForStarted(10000))
        return false;
    return waitForLog("Rabbit for scada data connected", 20000, launched_at_)
           && waitForLog("Rabbit for setting data connected", 20000, launched_at_);
}

void DaemonProcess::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(10000);
    }
    readOutput();
}

void DaemonProcess::readOutput()
{
    QFile file(dir() + "/daemon.log");
    if (file.open(QIODevice::ReadOnly) && file.seek(output_.size()))
        output_ += file.readAll();
}

bool DaemonProcess::waitForLog(const QString &text, int timeout_ms, int from)
{
    const QByteArray needle = text.toUtf8();
    return QTest::qWaitFor(
        [&] {
            readOutput();
            return output_.indexOf(needle, from) >= 0;
        },
        timeout_ms);
}

int DaemonProcess::logCount(const QString &text) const
{
    return output_.count(text.toUtf8());
}

int DaemonProcess::mark()
{
    readOutput();
    return output_.size();
}

QString DaemonProcess::log()
{
    readOutput();
    return QString::fromUtf8(output_);
}
