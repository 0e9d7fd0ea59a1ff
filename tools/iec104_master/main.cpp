// iec104_master: a controlling station for commissioning and tests.
#include "command_runner.h"

#include "iec60870/tls_files.h"
#include "model/version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslSocket>
#include <climits>
#include <optional>

namespace {

// Prints the message after the tool name and returns 2, the exit code for wrong arguments.
int usage_error(const QString &message)
{
    fprintf(stderr, "iec104_master: %s\n", qPrintable(message));
    return 2;
}

// The option's value as a number from low to high.
std::optional<uint> number_option(const QString &name, const QString &text, uint low, uint high)
{
    // Only decimal is accepted; a bad or out-of-range value is reported here, and the caller only
    // sees nullopt.
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (ok && value >= low && value <= high)
        return value;
    usage_error(QStringLiteral("bad --%1 \"%2\": a number from %3 to %4 is wanted").arg(name, text).arg(low).arg(high));
    return std::nullopt;
}

// TLS 1.2 or 1.3, the station verified against cafile only.
std::optional<QSslConfiguration> tlsConfigurationFrom(const QString &cert, const QString &key,
                                                      const QString &cafile, QString *error)
{
    // Starting from the default configuration keeps its CA certificates when --cafile is not
    // given.
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setProtocol(QSsl::TlsV1_2OrLater);
    c.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // A certificate without a key, or a key without a certificate, is rejected; with neither, the
    // master connects without a client certificate.
    if (cert.isEmpty() != key.isEmpty()) {
        *error = "--cert and --key go together";
        return std::nullopt;
    }
    if (!cert.isEmpty()) {
        // The file may hold a chain; every PEM certificate read from it becomes the local chain.
        const QList<QSslCertificate> chain = QSslCertificate::fromPath(cert, QSsl::Pem);
        const QSslKey privateKey = iec60870::readPrivateKey(key);
        if (chain.isEmpty() || privateKey.isNull()) {
            *error = "cannot read --cert or --key";
            return std::nullopt;
        }
        c.setLocalCertificateChain(chain);
        c.setPrivateKey(privateKey);
    }
    if (!cafile.isEmpty()) {
        const QList<QSslCertificate> authorities = QSslCertificate::fromPath(cafile, QSsl::Pem);
        if (authorities.isEmpty()) {
            *error = "no certificate in --cafile";
            return std::nullopt;
        }
        // The certificates from --cafile replace the default authorities.
        c.setCaCertificates(authorities);
    }
    return c;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("iec104_master");
    QCoreApplication::setApplicationVersion(app_version::number);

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
        "Exit code: 0 all confirmed, 1 a command refused or timed out, 2 wrong arguments or\n"
        "connection failed.");
    // Help and version are checked by hand, because parse() does not act on them.
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addOption({{"H", "host"}, "Station address (default 127.0.0.1).", "host", "127.0.0.1"});
    parser.addOption({{"p", "port"}, "TCP port (default 2404, with --tls 19998).", "port"});
    parser.addOption({"tls", "Connect over TLS 1.2 or 1.3; the station's certificate is verified "
                             "against --cafile and the host name."});
    parser.addOption({"cert", "The master's certificate (PEM), with --tls.", "file"});
    parser.addOption({"key", "The master's unencrypted private key (PEM), with --tls.", "file"});
    parser.addOption({"cafile", "CA certificates (PEM) that issued the station's certificate.", "file"});
    parser.addOption({{"a", "ca"}, "Common address of ASDU for commands (default 1).", "ca", "1"});
    parser.addOption({{"t", "timeout"}, "Seconds to wait for each answer (default 10).", "s", "10"});
    parser.addPositionalArgument("commands", "Commands to run, see above.", "[command ...]");
    // Not process(): it exits with 1 for an unknown option, where a usage error is 2.
    if (!parser.parse(app.arguments()))
        return usage_error(parser.errorText());
    if (parser.isSet(help)) {
        fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        printf("iec104_master %s\n", qPrintable(app_version::number));
        return 0;
    }

    const bool tls = parser.isSet("tls");
    // An explicit --port wins; otherwise TLS picks 19998 and plain TCP 2404.
    const QString portText = parser.isSet("port") ? parser.value("port") : tls ? "19998" : "2404";
    const std::optional<uint> port = number_option("port", portText, 1, 65535);
    // Each check runs only if the previous one passed, so only the first bad option is reported
    // before exiting with 2.
    const std::optional<uint> ca = port ? number_option("ca", parser.value("ca"), 0, 65535) : std::nullopt;
    const std::optional<uint> timeout =
        ca ? number_option("timeout", parser.value("timeout"), 1, INT_MAX / 1000) : std::nullopt;
    if (!timeout)
        return 2;
    std::optional<QSslConfiguration> tlsConfiguration;
    if (tls) {
        QString tlsError;
        tlsConfiguration = tlsConfigurationFrom(parser.value("cert"), parser.value("key"),
                                                parser.value("cafile"), &tlsError);
        if (!tlsConfiguration) {
            fprintf(stderr, "iec104_master: %s\n", qPrintable(tlsError));
            return 2;
        }
    }
    QString error;
    QStringList words = parser.positionalArguments();
    // With no commands the tool watches for 86400 * 365 seconds, the largest watch the parser
    // accepts.
    if (words.isEmpty())
        words = QStringList{"watch", QString::number(86400 * 365)};
    const auto commands = MasterCommand::parseAll(words, &error);
    if (!commands) {
        fprintf(stderr, "iec104_master: %s\n", qPrintable(error));
        return 2;
    }

    CommandRunner runner(*commands, uint16_t(*ca), int(*timeout));
    // The connection is queued so that a finished signal emitted during start(), before exec()
    // runs the loop, still ends it; a direct exit() at that point would have no effect.
    QObject::connect(&runner, &CommandRunner::finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    runner.start(parser.value("host"), quint16(*port), tlsConfiguration);
    // exec() returns the code passed with finished.
    return app.exec();
}
