#include "private_broker.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUuid>

namespace {

constexpr int start_timeout_ms = 120000;

quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool answers(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(1000);
}

} // namespace

PrivateBroker::PrivateBroker(int index, const QByteArray &cookie)
    : node_name_(QString("iec_bus_test_%1_%2@localhost").arg(QCoreApplication::applicationPid()).arg(index)),
      cookie_(cookie.isEmpty() ? QUuid::createUuid().toRfc4122().toHex() : cookie),
      amqp_port_(free_port()),
      tls_port_(free_port()),
      dist_port_(free_port())
{
    ready_ = dir_.isValid() && make_certificate();
    write_config();
}

PrivateBroker::~PrivateBroker()
{
    stop();
}

QString PrivateBroker::certificate_file() const
{
    return path("cert.pem");
}

QString PrivateBroker::path(const QString &name) const
{
    return dir_.filePath(name);
}

bool PrivateBroker::make_certificate()
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                              "-addext", "subjectAltName=DNS:localhost", "-keyout", path("key.pem"), "-out",
                              path("cert.pem")});
    return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

void PrivateBroker::write_config() const
{
    QFile config(path("rabbitmq.conf"));
    config.open(QIODevice::WriteOnly);
    config.write(QStringLiteral("listeners.tcp.default = 127.0.0.1:%1\n"
                                "listeners.ssl.default = 127.0.0.1:%2\n"
                                "ssl_options.certfile = %3\n"
                                "ssl_options.keyfile = %4\n"
                                "ssl_options.verify = verify_none\n"
                                "ssl_options.fail_if_no_peer_cert = false\n")
                     .arg(amqp_port_)
                     .arg(tls_port_)
                     .arg(path("cert.pem"), path("key.pem"))
                     .toUtf8());
    QFile plugins(path("enabled_plugins"));
    plugins.open(QIODevice::WriteOnly);
    plugins.write("[].\n");
    // Found through HOME by the node and by rabbitmqctl.
    QFile cookie(path(".erlang.cookie"));
    cookie.open(QIODevice::WriteOnly);
    cookie.write(cookie_);
    cookie.setPermissions(QFileDevice::ReadOwner);
}

QProcessEnvironment PrivateBroker::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", dir_.path());
    environment.insert("RABBITMQ_NODENAME", node_name_);
    environment.insert("RABBITMQ_NODE_PORT", QString::number(amqp_port_));
    environment.insert("RABBITMQ_DIST_PORT", QString::number(dist_port_));
    // Erlang distribution on loopback only.
    environment.insert("RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}");
    environment.insert("RABBITMQ_MNESIA_BASE", path("mnesia"));
    environment.insert("RABBITMQ_LOG_BASE", path("log"));
    environment.insert("RABBITMQ_CONFIG_FILE", path("rabbitmq.conf"));
    environment.insert("RABBITMQ_ENABLED_PLUGINS_FILE", path("enabled_plugins"));
    environment.insert("RABBITMQ_PID_FILE", path("pid"));
    return environment;
}

bool PrivateBroker::start()
{
    if (!ready_)
        return false;
    // A port picked free can be taken by someone else before the node binds
    // it; a node that has never run may then try again on fresh ports.
    const int tries = started_once_ ? 1 : 3;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        if (run_node()) {
            started_once_ = true;
            return true;
        }
        qWarning().noquote() << "private broker" << node_name_ << "did not start (try" << attempt << "of" << tries
                             << "); end of its output:\n"
                             << tail_of_output();
        if (attempt < tries) {
            stop();
            QDir(path("mnesia")).removeRecursively();
            amqp_port_ = free_port();
            tls_port_ = free_port();
            dist_port_ = free_port();
            write_config();
        }
    }
    return false;
}

bool PrivateBroker::run_node()
{
    node_.setProcessEnvironment(environment());
    node_.setStandardOutputFile(path("node.out"), QIODevice::Append);
    node_.setStandardErrorFile(path("node.out"), QIODevice::Append);
    node_.start("/usr/lib/rabbitmq/bin/rabbitmq-server", QStringList());
    if (!node_.waitForStarted())
        return false;

    QDeadlineTimer deadline(start_timeout_ms);
    while (!deadline.hasExpired() && node_.state() == QProcess::Running) {
        if (answers(amqp_port_) && answers(tls_port_))
            return true;
        QTest::qWait(200);
    }
    return false;
}

QByteArray PrivateBroker::tail_of_output() const
{
    QFile output(path("node.out"));
    if (!output.open(QIODevice::ReadOnly))
        return "(no output)";
    const qint64 keep = 4000;
    if (output.size() > keep)
        output.seek(output.size() - keep);
    return output.readAll();
}

bool PrivateBroker::stop()
{
    if (node_.state() == QProcess::NotRunning)
        return true;
    node_.terminate();
    if (node_.waitForFinished(start_timeout_ms))
        return true;
    node_.kill();
    node_.waitForFinished();
    return false;
}

bool PrivateBroker::join(const PrivateBroker &seed)
{
    return control({"stop_app"}) && control({"join_cluster", seed.node_name()}) && control({"start_app"})
        && QTest::qWaitFor([this] { return answers(amqp_port_); }, start_timeout_ms);
}

bool PrivateBroker::control(const QStringList &arguments)
{
    QProcess ctl;
    ctl.setProcessEnvironment(environment());
    ctl.setProcessChannelMode(QProcess::MergedChannels);
    ctl.start("/usr/lib/rabbitmq/bin/rabbitmqctl", QStringList{"-n", node_name_} + arguments);
    const bool done = ctl.waitForFinished(start_timeout_ms) && ctl.exitStatus() == QProcess::NormalExit
        && ctl.exitCode() == 0;
    if (!done)
        qWarning() << "rabbitmqctl" << arguments << "failed:" << ctl.readAll();
    return done;
}
