#pragma once

#include <QByteArray>
#include <QtGlobal>

// What goes before each line of a log message. Under journald (standard
// error is the stream JOURNAL_STREAM names) a "<N>" syslog priority, which
// journald takes as the entry's level and strips, so that
// `journalctl -p warning` works; it adds the time itself. Anywhere else an
// ISO 8601 time in UTC and the level, which a line run by hand lacks. Every
// line of a message of several lines gets the prefix.
namespace log_prefix {

enum class Style { none, journal, time_and_level };

// journal when JOURNAL_STREAM names the file behind fd, else time_and_level.
Style for_descriptor(int fd);

QByteArray apply(Style style, QtMsgType type, const QByteArray &text);

} // namespace log_prefix
