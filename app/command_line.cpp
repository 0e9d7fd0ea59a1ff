/*
 * Turns the arguments that follow the program name into one CommandLine action, and supplies the
 * help text. parse chooses the action from the first argument alone. It then checks that nothing
 * follows beyond what that action may take. An empty list leaves the default Run action.
 */
#include "command_line.h"

CommandLine CommandLine::parse(const QStringList &arguments)
{
    CommandLine line;
    if (arguments.isEmpty())
        return line;
    const QString &first = arguments.first();
    // Every usage error leaves through this lambda. It marks the line as UsageError, keeps the
    // message and returns a copy of the line as it stands at that point.
    const auto error = [&line](const QString &message) {
        line.action = Action::UsageError;
        line.error = message;
        return line;
    };
    if (first == QLatin1String("--help") || first == QLatin1String("-h"))
        line.action = Action::Help;
    else if (first == QLatin1String("--version"))
        line.action = Action::Version;
    else if (first == QLatin1String("--check-config"))
        line.action = Action::CheckConfig;
    else
        return error(QStringLiteral("unknown argument \"%1\"").arg(first));
    // Only --check-config may take one word after it, a directory. Example: "--check-config /etc
    // x" gives taken 2 and stores "/etc" as check_dir. It then reports "x" as unexpected after
    // "--check-config /etc". With "--check-config" alone, check_dir stays empty.
    const int taken = line.action == Action::CheckConfig ? 2 : 1;
    if (taken == 2 && arguments.size() >= 2)
        line.check_dir = arguments.at(1);
    if (arguments.size() > taken)
        return error(QStringLiteral("unexpected argument \"%1\" after %2")
                         .arg(arguments.at(taken), arguments.mid(0, taken).join(' ')));
    return line;
}

QString CommandLine::usage()
{
    return QStringLiteral(
        "Usage: iec_controller [--help | --version | --check-config [DIR]]\n"
        "\n"
        "Without arguments: runs the IEC 60870-5-104 station and its bus client in the\n"
        "working directory, which holds iec_settings.ini and meters_for_scada.xml (both\n"
        "written with defaults when missing). Stop it with SIGTERM or Ctrl-C.\n"
        "\n"
        "  --help              this text\n"
        "  --version           version and build date\n"
        "  --check-config DIR  reads DIR's iec_settings.ini and meters_for_scada.xml\n"
        "                      (DIR: the working directory when left out) as the daemon\n"
        "                      would, prints every problem and what the daemon would do\n"
        "                      with it; writes nothing, binds no port, dials no broker\n"
        "\n"
        "Exit status: 0 success (--check-config: the daemon would start cleanly), 1 the\n"
        "daemon could not run or --check-config found problems, 2 a usage error.\n"
        "\n"
        "See iec_controller(8) and /usr/share/doc/iec-controller/settings.md.\n");
}
