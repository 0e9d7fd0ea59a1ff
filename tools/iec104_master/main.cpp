// iec104_master: a controlling station for commissioning and tests.
#include "command_runner.h"

#include "iec60870/tls_files.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslSocket>
#include <optional>

namespace {

// TLS 1.2 or 1.3, the station verified against cafile only.
std::optional<QSslConfiguration> tlsConfigurationFrom(const QString &cert, const QString &key,
                                                      const QString &cafile, QString *error)
{
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setProtocol(QSsl::TlsV1_2OrLater);
    c.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (cert.isEmpty() != key.isEmpty()) {
        *error = "--cert and --key go together";
        return std::nullopt;
    }
    if (!cert.isEmpty()) {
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
        c.setCaCertificates(authorities);
    }
    return c;
}

} // namespace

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
    parser.addOption({{"p", "port"}, "TCP port (default 2404, with --tls 19998).", "port"});
    parser.addOption({"tls", "Connect over TLS 1.2 or 1.3; the station's certificate is verified "
                             "against --cafile and the host name."});
    parser.addOption({"cert", "The master's certificate (PEM), with --tls.", "file"});
    parser.addOption({"key", "The master's unencrypted private key (PEM), with --tls.", "file"});
    parser.addOption({"cafile", "CA certificates (PEM) that issued the station's certificate.", "file"});
    parser.addOption({{"a", "ca"}, "Common address of ASDU for commands (default 1).", "ca", "1"});
    parser.addOption({{"t", "timeout"}, "Seconds to wait for each answer (default 10).", "s", "10"});
    parser.addPositionalArgument("commands", "Commands to run, see above.", "[command ...]");
    parser.process(app);

    bool portOk = false, caOk = false, timeoutOk = false;
    const bool tls = parser.isSet("tls");
    const QString portText = parser.isSet("port") ? parser.value("port") : tls ? "19998" : "2404";
    const uint port = portText.toUInt(&portOk);
    const uint ca = parser.value("ca").toUInt(&caOk);
    const int timeout = parser.value("timeout").toInt(&timeoutOk);
    if (!portOk || port == 0 || port > 65535 || !caOk || ca > 65535 || !timeoutOk || timeout <= 0) {
        fprintf(stderr, "iec104_master: bad --port, --ca or --timeout\n");
        return 2;
    }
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
    runner.start(parser.value("host"), quint16(port), tlsConfiguration);
    return app.exec();
}
