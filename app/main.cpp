#include "local_time_zone.h"
#include "log_level.h"
#include "log_writer.h"
#include "settings_app.h"
#include "single_instance.h"
#include "stop_signals.h"
#include "model/version.h"
#include "wiring.h"

#include <QCoreApplication>
#include <QDebug>

#include <unistd.h>

int main(int argc, char *argv[])
{
    read_time_zone_once();
    // Written from the event loop, a slow or stalled standard error (a full
    // pipe) would stall IEC 104 and the bus with it.
    LogWriter log_writer(STDERR_FILENO);
    log_writer.install();

    // Qt's own event dispatcher instead of GLib's: a third of the system calls per turn of
    // the loop, for a daemon that turns it once per frame acknowledged and per delivery.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Korvex");
    QCoreApplication::setOrganizationDomain("korvex.local");
    QCoreApplication::setApplicationName("iec_controller");
    QCoreApplication::setApplicationVersion(app_version::number);

    SingleInstance instance;
    if (instance.another_is_running()) {
        qDebug() << "IEC Controller already running. Exit...";
        return 1;
    }

    // A service stop or Ctrl-C ends the event loop, so that the connections
    // are closed and the last log lines written before the process ends.
    StopSignals stop_signals;
    QObject::connect(&stop_signals, &StopSignals::received, &app, [](int signal_number) {
        qDebug() << "IEC Controller stopping, signal" << signal_number;
        QCoreApplication::quit();
    });

    SettingsApp settings;
    apply_log_level(settings.get_log_level());
    const QString version = app_version::full();
    QCoreApplication::setApplicationVersion(version);
    qDebug() << "IEC_Controller. Version: " << version;

    const int exit_code = run_gateway_and_messenger(settings, app);
    qDebug() << "IEC Controller stopped";
    return exit_code;
}
