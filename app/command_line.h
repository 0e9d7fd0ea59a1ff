#pragma once

#include <QString>
#include <QStringList>

// What the daemon was asked to do on its command line. Without arguments it
// runs as the service; the other actions never touch the working directory.
struct CommandLine {
    enum class Action { Run, Help, Version, CheckConfig, UsageError };
    Action action = Action::Run;
    QString check_dir; // --check-config DIR; the working directory when not given
    QString error;     // for UsageError: what was wrong, naming the argument

    static CommandLine parse(const QStringList &arguments); // without the program name
    static QString usage();
};

// The help text's exit codes.
namespace exit_code {
constexpr int ok = 0;
constexpr int problems = 1;
constexpr int usage = 2;
} // namespace exit_code
