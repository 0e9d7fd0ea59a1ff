#include "command_line.h"
#include "config_check.h"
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
#include <QDir>
#include <QStringList>
#include <QTextStream>

#include <unistd.h>

namespace {

// The actions besides running; none writes a file, takes the guard, binds or dials.
int run_command(const CommandLine &line)
{
    QTextStream out(stdout);
    switch (line.action) {
    case CommandLine::Action::Help:
        out << CommandLine::usage();
        return exit_code::ok;
    case CommandLine::Action::Version:
        out << "iec_controller " << app_version::number << " (build " << app_version::build_date << ' '
            << app_version::build_time << ")\n";
        return exit_code::ok;
    case CommandLine::Action::CheckConfig: {
        const QString dir = line.check_dir.isEmpty() ? QStringLiteral(".") : line.check_dir;
        if (QDir(dir).exists())
            return check_config(dir, out);
        QTextStream(stderr) << "iec_controller: --check-config: no such directory \"" << dir << "\"\n";
        return exit_code::usage;
    }
    case CommandLine::Action::UsageError:
    case CommandLine::Action::Run:
        break;
    }
    QTextStream(stderr) << "iec_controller: " << line.error << "\n"
                        << "Try 'iec_controller --help'.\n";
    return exit_code::usage;
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine command_line = CommandLine::parse(arguments);
    if (command_line.action != CommandLine::Action::Run)
        return run_command(command_line);

    read_time_zone_once();
    // Written from the event loop, a slow or stalled standard error (a full
    // pipe) would stall IEC 104 and the bus with it.
    LogWriter log_writer(STDERR_FILENO);
    log_writer.install(log_prefix::for_descriptor(STDERR_FILENO));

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
        qInfo() << "IEC Controller already running. Exit...";
        return 1;
    }

    // A service stop or Ctrl-C ends the event loop, so that the connections
    // are closed and the last log lines written before the process ends.
    StopSignals stop_signals;
    QObject::connect(&stop_signals, &StopSignals::received, &app, [](int signal_number) {
        qInfo() << "IEC Controller stopping, signal" << signal_number;
        QCoreApplication::quit();
    });

    SettingsApp settings;
    apply_log_level(settings.get_log_level());
    const QString version = app_version::full();
    QCoreApplication::setApplicationVersion(version);
    qInfo() << "IEC_Controller. Version: " << version;

    const int exit_code = run_gateway_and_messenger(settings, app);
    qInfo() << "IEC Controller stopped";
    return exit_code;
}
