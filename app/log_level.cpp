#include "log_level.h"

#include <QDebug>
#include <QLoggingCategory>

namespace {

const char *const trace_off = "iec.trace.*.debug=false";

} // namespace

void apply_log_level(const QString &level)
{
    const QString name = level.trimmed().toLower();
    if (name == "debug") {
        QLoggingCategory::setFilterRules(QStringLiteral("iec.trace.*.debug=true"));
        return;
    }
    if (name == "warning") {
        QLoggingCategory::setFilterRules(QStringLiteral("%1\n*.debug=false\n*.info=false").arg(trace_off));
        return;
    }
    QLoggingCategory::setFilterRules(QString::fromLatin1(trace_off));
    if (name != "info" && !name.isEmpty())
        qWarning() << "Unknown log_level" << level << "(debug, info or warning); info is used";
}
