// Logs for test_log_writer, through Qt's default handler or through a
// LogWriter on standard error:
//
//   log_writer_child default|writer|prefixed LINES [fatal]
//
// "prefixed" is the writer with the daemon's line prefix for standard error.
// Prints "done" on standard output once every line is logged; with "fatal"
// it then ends in qFatal, otherwise it returns from main.

#include "app/log_writer.h"

#include <QDebug>
#include <QLoggingCategory>

#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 3)
        return 2;
    std::unique_ptr<LogWriter> writer;
    if (std::strcmp(argv[1], "writer") == 0 || std::strcmp(argv[1], "prefixed") == 0) {
        writer = std::make_unique<LogWriter>(STDERR_FILENO);
        writer->install(std::strcmp(argv[1], "prefixed") == 0 ? log_prefix::for_descriptor(STDERR_FILENO)
                                                               : log_prefix::Style::none);
    }
    const int lines = std::atoi(argv[2]);
    const bool fatal = argc > 3 && std::strcmp(argv[3], "fatal") == 0;

    const QLoggingCategory category("iec.child");
    qDebug() << "Child start, label with quotes:" << QString("a \"quoted\" text") << QByteArray("bytes");
    qCDebug(category) << "With a category" << 1.5;
    qInfo() << "Info" << QStringLiteral("Zähler");
    qWarning("Warning %d", 7);
    qCritical("Two lines:\nthe second");
    for (int i = 0; i < lines; ++i)
        qDebug() << "Line" << i << "of" << lines << QString("padding to a typical reading's length");
    std::printf("done\n");
    std::fflush(stdout);
    if (fatal)
        qFatal("Fatal after %d lines", lines);
    return 0;
}
