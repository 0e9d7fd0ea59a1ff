#include "log_prefix.h"

#include <QList>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>

namespace log_prefix {

namespace {

// sd-daemon's priorities (syslog levels).
const char *priority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "<7>";
    case QtInfoMsg: return "<6>";
    case QtWarningMsg: return "<4>";
    case QtCriticalMsg: return "<3>";
    case QtFatalMsg: return "<2>";
    }
    return "<6>";
}

const char *level(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "debug";
    case QtInfoMsg: return "info";
    case QtWarningMsg: return "warning";
    case QtCriticalMsg: return "error";
    case QtFatalMsg: return "fatal";
    }
    return "info";
}

// "2026-12-14T10:52:01.123Z info ": cheaper than QDateTime for every line.
QByteArray time_and_level(QtMsgType type)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ %s ", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                                int(now.tv_nsec / 1000000), level(type));
    return QByteArray(text, n);
}

} // namespace

Style for_descriptor(int fd)
{
    // "DEVICE:INODE" of the stream systemd connected to journald.
    const char *stream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (stream && ::fstat(fd, &st) == 0) {
        unsigned long long device = 0, inode = 0;
        if (std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && device == st.st_dev && inode == st.st_ino)
            return Style::journal;
    }
    return Style::time_and_level;
}

QByteArray apply(Style style, QtMsgType type, const QByteArray &text)
{
    if (style == Style::none)
        return text;
    const QByteArray prefix = style == Style::journal ? QByteArray(priority(type)) : time_and_level(type);
    if (!text.contains('\n'))
        return prefix + text;
    QByteArray out;
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        if (!lines[i].isEmpty())
            out += prefix + lines[i];
    }
    return out;
}

} // namespace log_prefix
