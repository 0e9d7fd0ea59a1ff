#include "log_capture.h"

#include <QMutex>
#include <QMutexLocker>
#include <QtGlobal>

namespace {

QMutex mutex;
QStringList captured;
QtMessageHandler previous = nullptr;

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker lock(&mutex);
        captured.append(message);
    }
    if (previous)
        previous(type, context, message);
}

} // namespace

namespace log_capture {

void install()
{
    previous = qInstallMessageHandler(handler);
}

void clear()
{
    QMutexLocker lock(&mutex);
    captured.clear();
}

QStringList lines()
{
    QMutexLocker lock(&mutex);
    return captured;
}

int count(const QString &line)
{
    return lines().count(line);
}

int count_starting_with(const QString &prefix)
{
    int n = 0;
    for (const QString &line : lines())
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

} // namespace log_capture
