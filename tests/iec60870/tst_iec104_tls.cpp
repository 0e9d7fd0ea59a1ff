// IEC 104 over TLS with peers we did not write: socat carries the scapy
// master through TLS to a station set up from the [iec104] settings, with
// certificates made by openssl for each run, and openssl s_client asks for
// each kind of cipher suite.
#include "app/iec104_settings.h"
#include "test_station.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

using namespace iec60870;

namespace {

// Directory of the helper scripts, fixed at build time; make_test_certs.sh and
// scapy_master_session.py are run from it.
const QString TestDir = QStringLiteral(IEC60870_TEST_DIR);
// Station log lines with the IEC104 TLS prefix, gathered by collect between init and cleanup. It
// is cleared in init, so each test function and each data row sees only its own lines, and every
// check on what the station refused reads from here.
QStringList tlsLog;

void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    // Every message without the prefix is dropped, not printed, because this handler replaces the
    // default one and does not pass messages on.
    if (message.startsWith("IEC104 TLS"))
        tlsLog << message;
}

// Gets an unused local port from the system by listening on port 0. The probe closes when it goes
// out of scope, which leaves the returned number free for the station to bind. If listening fails,
// the result is 0.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Returns an empty string both on a 60-second timeout and on a non-zero exit, so a caller cannot
// tell a failure from empty output.
QString run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// "sha256 Fingerprint=A5:97:..." as openssl prints it.
QString fingerprintOf(const QString &pem)
{
    const QString out = run("openssl", {"x509", "-in", pem, "-noout", "-fingerprint", "-sha256"});
    // Keeps the text after the first '=', which is the colon-separated digest; if openssl failed,
    // run gave an empty string and so does this.
    return out.section('=', 1).trimmed();
}

} // namespace

// The certificate directory lives as long as the test object and is filled once in initTestCase;
// every test builds its own TestStation and points it at files in that directory.
class TestTls : public QObject {
    Q_OBJECT
    QTemporaryDir certs;

    // Only builds a path inside the temporary directory; whether the file exists is not checked
    // here.
    QString cert(const char *name) const { return certs.filePath(QString::fromLatin1(name)); }

    // Starts the station from a settings group, with the certificate and key
    // named `identity`; returns its TLS port.
    quint16 startStation(TestStation &station, const QByteArray &extra, const char *identity = "station")
    {
        const QString name = QString::fromLatin1(identity);
        // The TLS port is chosen before the settings file is written, because the file has to name
        // it.
        const quint16 tlsPort = freePort();
        QFile ini(certs.filePath("iec_settings.ini"));
        // A return of 0 means failure, and every caller checks that the port is not 0.
        if (!ini.open(QIODevice::WriteOnly))
            return 0;
        // port=0 leaves plain TCP off. The identity picks a certificate and key pair: for example,
        // "station_rsa" gives station_rsa.pem and station_rsa.key, while every station trusts
        // ca.pem. extra comes last, so a row can add keys such as tls_fingerprints or
        // tls_client_cert.
        ini.write("[iec104]\nport=0\ntls_port=" + QByteArray::number(tlsPort) + "\ntls_cert_file="
                  + cert(qPrintable(name + ".pem")).toUtf8() + "\ntls_key_file=" + cert(qPrintable(name + ".key")).toUtf8()
                  + "\ntls_ca_file=" + cert("ca.pem").toUtf8() + "\n" + extra);
        // Closing flushes the file before read_iec104_settings opens it by name.
        ini.close();
        // The server is stopped before the settings are applied and started again after, so it
        // listens only on the ports this file names.
        station.server.stop();
        apply_iec104_settings(read_iec104_settings(ini.fileName()), station.server);
        // On success this is the TLS port the server reports; 0 is returned when start fails.
        return station.server.start() ? station.server.tlsServerPort() : 0;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The certificates are made for each run: the script writes into the temporary directory
        // every file the tests name, and its standard error becomes the failure message.
        QVERIFY(certs.isValid());
        QProcess make;
        make.start("bash", {TestDir + "/make_test_certs.sh", certs.path()});
        QVERIFY(make.waitForFinished(60000));
        QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());
    }
    void init()
    {
        // Cleared before the handler goes in, so lines from an earlier test cannot satisfy this
        // test's checks.
        tlsLog.clear();
        qInstallMessageHandler(collect);
    }
    // Restores Qt's default handler, so messages after the test are printed again.
    void cleanup() { qInstallMessageHandler(nullptr); }

    void scapyMasterThroughSocat_data();
    void scapyMasterThroughSocat();
    void plainPortOff();
    void masterBesideSilentConnections();
    void suitesOffered_data();
    void suitesOffered();
};

void TestTls::scapyMasterThroughSocat_data()
{
    // An empty settings cell keeps the defaults, which require a client certificate, as the "no
    // certificate, required" row shows; refusal is a substring that the joined TLS log must
    // contain.
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("masterCert"); // empty: none
    QTest::addColumn<QString>("masterKey");
    QTest::addColumn<QString>("refusal");    // empty: the session runs

    QTest::newRow("good certificate") << QByteArray() << "master.pem" << "master.key" << "";
    // FINGERPRINT is a placeholder replaced at run time, because the master certificate is made
    // anew for each run.
    QTest::newRow("listed fingerprint") << QByteArray("tls_fingerprints=FINGERPRINT\n")
                                        << "master.pem" << "master.key" << "";
    QTest::newRow("no certificate, optional") << QByteArray("tls_client_cert=optional\n") << ""
                                              << "" << "";
    QTest::newRow("expired") << QByteArray() << "master_expired.pem" << "master.key"
                             << "The certificate has expired";
    QTest::newRow("wrong CA") << QByteArray() << "master_other_ca.pem" << "master_other_ca.key"
                              << "The issuer certificate of a locally looked up certificate could not be found";
    QTest::newRow("no certificate, required") << QByteArray() << "" << "" << "no client certificate";
    // Sixty-four hex digits, the length of a SHA-256 digest, so the entry is well formed but not
    // the master's.
    QTest::newRow("fingerprint not listed")
        << QByteArray("tls_fingerprints=" + QByteArray(64, 'a') + "\n") << "master.pem"
        << "master.key" << "is not in tls_fingerprints";
}

void TestTls::scapyMasterThroughSocat()
{
    QFETCH(QByteArray, settings);
    QFETCH(QString, masterCert);
    QFETCH(QString, masterKey);
    QFETCH(QString, refusal);
    // Skipped, not failed, where socat is missing.
    if (QStandardPaths::findExecutable("socat").isEmpty())
        QSKIP("socat is not installed");
    // A no-op for rows without the placeholder; the station receives the fingerprint in openssl's
    // colon-separated form.
    settings.replace("FINGERPRINT", fingerprintOf(cert("master.pem")).toUtf8());

    TestStation station;
    // Same station contents as the scapy session in the peers test, so the same script and the
    // same count of four calls apply.
    station.giObjects = 40;
    station.giAllMonitorTypes = true;
    const quint16 tlsPort = startStation(station, settings);
    QVERIFY(tlsPort != 0);
    QCOMPARE(station.server.serverPort(), quint16(0)); // port=0: no plain TCP

    // socat checks the station's certificate against ca.pem and the name localhost. The master
    // certificate is added only when the row gives one, so the no-certificate rows connect without
    // it.
    QString tls = QStringLiteral("OPENSSL:127.0.0.1:%1,cafile=%2,verify=1,commonname=localhost")
                      .arg(tlsPort)
                      .arg(cert("ca.pem"));
    if (!masterCert.isEmpty())
        tls += QStringLiteral(",cert=%1,key=%2").arg(cert(qPrintable(masterCert)), cert(qPrintable(masterKey)));
    QProcess socat;
    // socat accepts plain TCP on a port the system chooses and carries each connection through TLS
    // to the station. -d -d makes it print the listening address on standard error, which is how
    // that port is found.
    socat.start("socat", {"-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1", tls});
    QByteArray socatLog;
    quint16 plainPort = 0;
    // Standard error arrives in pieces, so it is accumulated and matched as a whole. Until the
    // line appears the capture is empty, toUInt gives 0 and polling goes on.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            socatLog += socat.readAllStandardError();
            const auto m = QRegularExpression("listening on AF=2 127.0.0.1:(\\d+)").match(socatLog);
            plainPort = quint16(m.captured(1).toUInt());
            return plainPort != 0;
        }(),
        15000);

    QProcess scapy;
    scapy.setProcessChannelMode(QProcess::MergedChannels);
    // The scapy master speaks plain IEC 104 to socat's port and never sees TLS.
    scapy.start("/usr/bin/python3", {TestDir + "/scapy_master_session.py", QString::number(plainPort)});
    // QTRY keeps processing events while it waits, which lets the station in this process serve
    // the session.
    QTRY_VERIFY_WITH_TIMEOUT(scapy.state() == QProcess::NotRunning, 120000);
    const QByteArray output = scapy.readAll();
    // socat keeps listening after the session ends, so it is killed and then waited for.
    socat.kill();
    socat.waitForFinished();
    if (refusal.isEmpty()) {
        // On success the script prints session ok, the station logs no TLS line, and exactly four
        // calls reach it.
        QVERIFY2(scapy.exitCode() == 0 && output.contains("session ok"), output.constData());
        QVERIFY2(tlsLog.isEmpty(), qPrintable(tlsLog.join('\n')));
        QCOMPARE(station.calls.size(), 4);
        return;
    }
    // On refusal the master must fail and no call may reach the station; the log line can come
    // after scapy exits, so it is awaited.
    QVERIFY2(scapy.exitCode() != 0, output.constData());
    QVERIFY(station.calls.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!tlsLog.isEmpty(), 15000);
    QVERIFY2(tlsLog.join('\n').contains(refusal), qPrintable(tlsLog.join('\n')));
    // Whatever the reason for the refusal, the first line reports a closed connection from
    // 127.0.0.1.
    QVERIFY(tlsLog.first().startsWith("IEC104 TLS connection from \"127.0.0.1\" closed:"));
}

// port=0 and TLS: nothing listens for plain TCP, a plain master gets nowhere.
void TestTls::plainPortOff()
{
    TestStation station;
    QVERIFY(startStation(station, QByteArray()) != 0);
    QCOMPARE(station.server.serverPort(), quint16(0));
    // The server counts as running with only its TLS listener.
    QVERIFY(station.server.isRunning());
}

// Connections opened and left silent, reopened as soon as they are closed,
// keep no master out: a master with a good certificate gets in at its first
// try, and the refusals take one log line.
void TestTls::masterBesideSilentConnections()
{
    TestStation station;
    const quint16 tlsPort = startStation(station, QByteArray());
    QVERIFY(tlsPort != 0);

    // More than a host may hold silent, so that some are closed at once.
    constexpr int silent = 100;
    // Counts reconnects only: it grows each time a socket goes back to UnconnectedState, not for
    // the first connects below.
    int opened = 0;
    // Held by unique_ptr, so clearing the vector destroys the sockets and ends the reconnect loop.
    std::vector<std::unique_ptr<QTcpSocket>> attackers;
    for (int i = 0; i < silent; ++i) {
        attackers.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *attacker = attackers.back().get();
        // The socket is the context object, so the connection goes away with it. The reconnect is
        // queued, so it runs after the socket has finished its state change rather than inside the
        // signal.
        QObject::connect(attacker, &QAbstractSocket::stateChanged, attacker,
                         [attacker, tlsPort, &opened](QAbstractSocket::SocketState state) {
                             if (state == QAbstractSocket::UnconnectedState)
                                 QMetaObject::invokeMethod(attacker, [attacker, tlsPort, &opened] {
                                     ++opened;
                                     attacker->connectToHost(QHostAddress::LocalHost, tlsPort);
                                 }, Qt::QueuedConnection);
                         });
        attacker->connectToHost(QHostAddress::LocalHost, tlsPort);
    }
    // The attackers are reopening what was closed.
    QTRY_VERIFY_WITH_TIMEOUT(opened > silent, 30000);

    // The master tool: a process of its own, as a master is.
    QProcess master;
    master.setProcessChannelMode(QProcess::MergedChannels);
    master.start(QStringLiteral(IEC104_MASTER_PATH),
                 {"--tls", "--cafile", cert("ca.pem"), "--cert", cert("master.pem"), "--key", cert("master.key"),
                  "-H", "localhost", "-p", QString::number(tlsPort), "gi"});
    // Waited for with QTRY, so the station keeps serving both the master and the silent sockets in
    // the meantime.
    QTRY_VERIFY_WITH_TIMEOUT(master.state() == QProcess::NotRunning, 60000);
    const QByteArray output = master.readAll();
    QVERIFY2(master.exitCode() == 0 && output.contains("# gi: terminated"), output.constData());
    // Exactly one call: the silent sockets send nothing, so only the master's interrogation
    // reaches the station.
    QCOMPARE(station.calls, QStringList{"interrogation qoi=20"});

    // The sockets are destroyed first, so no new closes are logged while the log is counted.
    attackers.clear();
    // However many silent connections were closed, the log holds a single line, and the master's
    // session added none.
    QCOMPARE(tlsLog.size(), 1);
    QVERIFY2(tlsLog.first().startsWith("IEC104 TLS connection from \"127.0.0.1\" closed:"), qPrintable(tlsLog.first()));
}

void TestTls::suitesOffered_data()
{
    QTest::addColumn<QByteArray>("identity"); // the station's certificate and key: EC or RSA
    QTest::addColumn<QStringList>("client");
    QTest::addColumn<QString>("agreed"); // empty: no suite in common

    // TLS 1.2 suites are chosen with -cipher and TLS 1.3 suites with -ciphersuites, because
    // openssl s_client keeps the two lists apart.
    const auto tls12 = [](const char *suite) { return QStringList{"-tls1_2", "-cipher", suite}; };
    const auto tls13 = [](const char *suite) { return QStringList{"-tls1_3", "-ciphersuites", suite}; };
    // The rows are written as a table and fed to QTest by the loop below.
    struct Row {
        const char *name;
        QByteArray identity;
        QStringList client;
        QString agreed;
    };
    // Each row offers one suite only, so agreed either names that suite or is empty for a refusal.
    // The 1.1 row lowers openssl's security level so the client itself will offer old suites,
    // which means the refusal must come from the station.
    const Row rows[] = {
        {"1.2 ECDSA AES128-GCM", "station", tls12("ECDHE-ECDSA-AES128-GCM-SHA256"), "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"1.2 ECDSA AES256-GCM", "station", tls12("ECDHE-ECDSA-AES256-GCM-SHA384"), "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"1.2 ECDSA CBC with SHA-1", "station", tls12("ECDHE-ECDSA-AES128-SHA"), ""},
        {"1.2 ECDSA CBC with SHA-384", "station", tls12("ECDHE-ECDSA-AES256-SHA384"), ""},
        {"1.2 ECDSA ChaCha20", "station", tls12("ECDHE-ECDSA-CHACHA20-POLY1305"), ""},
        {"1.2 ECDSA AES-CCM", "station", tls12("ECDHE-ECDSA-AES128-CCM"), ""},
        {"1.2 RSA AES128-GCM", "station_rsa", tls12("ECDHE-RSA-AES128-GCM-SHA256"), "ECDHE-RSA-AES128-GCM-SHA256"},
        {"1.2 RSA AES256-GCM", "station_rsa", tls12("ECDHE-RSA-AES256-GCM-SHA384"), "ECDHE-RSA-AES256-GCM-SHA384"},
        {"1.2 RSA CBC with SHA-1", "station_rsa", tls12("ECDHE-RSA-AES128-SHA"), ""},
        {"1.2 RSA key exchange without ECDHE", "station_rsa", tls12("AES128-GCM-SHA256"), ""},
        {"1.2 finite-field DHE", "station_rsa", tls12("DHE-RSA-AES128-GCM-SHA256"), ""},
        {"1.3 AES128-GCM", "station", tls13("TLS_AES_128_GCM_SHA256"), "TLS_AES_128_GCM_SHA256"},
        {"1.3 AES256-GCM", "station", tls13("TLS_AES_256_GCM_SHA384"), "TLS_AES_256_GCM_SHA384"},
        {"1.3 ChaCha20 alone", "station", tls13("TLS_CHACHA20_POLY1305_SHA256"), ""},
        {"1.3 with an RSA key", "station_rsa", tls13("TLS_AES_128_GCM_SHA256"), "TLS_AES_128_GCM_SHA256"},
        {"1.1", "station", {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, ""},
    };
    for (const Row &row : rows)
        QTest::newRow(row.name) << row.identity << row.client << row.agreed;
}

// openssl s_client with the master's certificate, offering one suite.
void TestTls::suitesOffered()
{
    QFETCH(QByteArray, identity);
    QFETCH(QStringList, client);
    QFETCH(QString, agreed);
    TestStation station;
    // identity selects the station's key type; the master always presents master.pem.
    const quint16 tlsPort = startStation(station, QByteArray(), identity.constData());
    QVERIFY(tlsPort != 0);

    QProcess sClient;
    sClient.setProcessChannelMode(QProcess::MergedChannels);
    // -verify_return_error makes s_client exit non-zero when the station certificate fails against
    // ca.pem, so a zero exit also proves the chain. The master certificate is sent because the
    // default settings require one.
    sClient.start("openssl", QStringList{"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(tlsPort),
                                         "-CAfile", cert("ca.pem"), "-verify_return_error", "-cert",
                                         cert("master.pem"), "-key", cert("master.key")}
                                 + client);
    sClient.closeWriteChannel(); // ends the session once the handshake is done
    QTRY_VERIFY_WITH_TIMEOUT(sClient.state() == QProcess::NotRunning, 30000);
    const QString output = QString::fromUtf8(sClient.readAll());
    if (!agreed.isEmpty()) {
        QVERIFY2(sClient.exitCode() == 0, qPrintable(output));
        // s_client prints the negotiated suite after "Cipher is".
        QVERIFY2(output.contains("Cipher is " + agreed), qPrintable(output));
        return;
    }
    QVERIFY2(sClient.exitCode() != 0, qPrintable(output));
    // A failed handshake leaves s_client reporting (NONE) as the cipher.
    QVERIFY2(output.contains("Cipher is (NONE)"), qPrintable(output));
    // The station closed it for the suites, not for anything else.
    QTRY_VERIFY_WITH_TIMEOUT(!tlsLog.isEmpty(), 15000);
    // The wording differs between a missing shared suite and a refused protocol version, so any of
    // the three phrases is accepted.
    QVERIFY2(tlsLog.first().contains(QRegularExpression("no shared cipher|unsupported protocol|version")),
             qPrintable(tlsLog.join('\n')));
}

// The GUI-less main still creates a core application, whose event loop the sockets, the processes
// and the QTRY waits need.
QTEST_GUILESS_MAIN(TestTls)
#include "tst_iec104_tls.moc"
