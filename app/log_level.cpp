#include "log_level.h"

#include <QDebug>
#include <QLoggingCategory>

namespace {

// Debug lines are the detail behind an operator's event: a request's fields, each step of a
// connection, each refusal.
const char *const debug_off = "*.debug=false";

} // namespace

void apply_log_level(const QString &level)
{
    const QString name = level.trimmed().toLower();
    if (name == "debug") {
        QLoggingCategory::setFilterRules(QStringLiteral("iec.trace.*.debug=true"));
        return;
    }
    if (name == "warning") {
        QLoggingCategory::setFilterRules(QStringLiteral("%1\n*.info=false").arg(debug_off));
        return;
    }
    QLoggingCategory::setFilterRules(QString::fromLatin1(debug_off));
    if (name != "info" && !name.isEmpty())
        qWarning() << "Unknown log_level" << level << "(debug, info or warning); info is used";
}
