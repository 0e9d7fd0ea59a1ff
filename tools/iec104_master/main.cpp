// iec104_master: a controlling station for commissioning and tests.
#include "command_runner.h"

#include <QCommandLineParser>
#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("iec104_master");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "IEC 60870-5-104 master: connects, sends STARTDT and runs the commands in order,\n"
        "printing every received ASDU on one line. Commands:\n"
        "  gi                     general interrogation (QOI 20) of the CA\n"
        "  watch SECONDS          print what arrives for this long\n"
        "  single IOA on|off      single command C_SC_NA_1\n"
        "  normalized IOA VALUE   set-point C_SE_NA_1, VALUE from -1 to 1\n"
        "  float IOA VALUE        set-point C_SE_NC_1\n"
        "  bits IOA VALUE         32-bit bitstring C_BO_NA_1 (decimal or 0x...)\n"
        "  read IOA               read command C_RD_NA_1\n"
        "  clock [MS]             clock synchronisation C_CS_NA_1, MS since the epoch (UTC\n"
        "                         fields; default now)\n"
        "Without commands it watches until interrupted.\n"
        "Exit code: 0 all confirmed, 1 a command refused or timed out, 2 connection failed.");
    parser.addHelpOption();
    parser.addOption({{"H", "host"}, "Station address (default 127.0.0.1).", "host", "127.0.0.1"});
    parser.addOption({{"p", "port"}, "TCP port (default 2404).", "port", "2404"});
    parser.addOption({{"a", "ca"}, "Common address of ASDU for commands (default 1).", "ca", "1"});
    parser.addOption({{"t", "timeout"}, "Seconds to wait for each answer (default 10).", "s", "10"});
    parser.addPositionalArgument("commands", "Commands to run, see above.", "[command ...]");
    parser.process(app);

    bool portOk = false, caOk = false, timeoutOk = false;
    const uint port = parser.value("port").toUInt(&portOk);
    const uint ca = parser.value("ca").toUInt(&caOk);
    const int timeout = parser.value("timeout").toInt(&timeoutOk);
    if (!portOk || port == 0 || port > 65535 || !caOk || ca > 65535 || !timeoutOk || timeout <= 0) {
        fprintf(stderr, "iec104_master: bad --port, --ca or --timeout\n");
        return 2;
    }
    QString error;
    QStringList words = parser.positionalArguments();
    if (words.isEmpty())
        words = QStringList{"watch", QString::number(86400 * 365)};
    const auto commands = MasterCommand::parseAll(words, &error);
    if (!commands) {
        fprintf(stderr, "iec104_master: %s\n", qPrintable(error));
        return 2;
    }

    CommandRunner runner(*commands, uint16_t(ca), timeout);
    QObject::connect(&runner, &CommandRunner::finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    runner.start(parser.value("host"), quint16(port));
    return app.exec();
}
