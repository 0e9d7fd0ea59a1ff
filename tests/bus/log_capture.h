#pragma once

#include <QString>
#include <QStringList>

// Keeps every debug line of the process (from any thread) so that tests can
// check the log lines the bus writes; the lines still reach standard error.
namespace log_capture {

void install();
void clear();
QStringList lines();
// Lines equal to the given text.
int count(const QString &line);
// Lines starting with the given text.
int count_starting_with(const QString &prefix);

} // namespace log_capture
