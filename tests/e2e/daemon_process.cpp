#include "daemon_process.h"

#include <QProcessEnvironment>
#include <QtTest>

DaemonProcess::DaemonProcess()
{
    process_.setProcessChannelMode(QProcess::MergedChannels);
}

DaemonProcess::~DaemonProcess()
{
    stop();
}

bool DaemonProcess::start(const QStringList &extra_env)
{
    return launch(extra_env) && waitForLog("IEC Controller started");
}

bool DaemonProcess::launch(const QStringList &extra_env)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TZ", "UTC");
    for (const QString &entry : extra_env) {
        const int eq = entry.indexOf('=');
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(dir());
    process_.start(qEnvironmentVariable("IEC_BINARY_DIR") + "/bin/iec_controller", QStringList());
    if (!process_.waitForStarted(10000))
        return false;
    return waitForLog("Rabbit for scada data connected")
           && waitForLog("Rabbit for setting data connected");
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
    output_ += process_.readAll();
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
