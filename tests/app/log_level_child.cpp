// Logs one line of each kind for test_log_level, after applying log_level
// of iec_settings.ini in the working directory as the daemon does.

#include "app/log_level.h"
#include "app/settings_app.h"

#include <QDebug>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(child_trace, "iec.trace.child")

int main()
{
    SettingsApp settings;
    apply_log_level(settings.get_log_level());
    qCDebug(child_trace) << "trace line";
    qDebug() << "debug line";
    qInfo() << "info line";
    qWarning() << "warning line";
    return 0;
}
