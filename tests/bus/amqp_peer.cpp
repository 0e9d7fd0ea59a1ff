#include "amqp_peer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QUuid>
#include <QTest>

#include <memory>
#include <vector>

namespace {

QString source_dir()
{
    return qEnvironmentVariable("IEC_SOURCE_DIR", QStringLiteral(IEC_TEST_SOURCE_DIR));
}

} // namespace

AmqpPeer::AmqpPeer(int port, const QString &vhost) : port_(port), vhost_(vhost) {}

bool AmqpPeer::declare_exchange(const QString &name, bool durable)
{
    return run(durable ? QStringList{"--durable", "declare-exchange", name} : QStringList{"declare-exchange", name});
}

bool AmqpPeer::delete_exchange(const QString &name)
{
    return run({"delete-exchange", name});
}

bool AmqpPeer::publish(const QString &exchange, const QList<QPair<QString, QByteArray>> &messages, bool persistent)
{
    QStringList arguments;
    if (persistent)
        arguments << "--persistent";
    arguments << "publish" << exchange;
    // A command-line argument holds at most 128 KiB and hex doubles a body:
    // larger bodies go by file.
    constexpr int largest_in_argument = 32 * 1024;
    std::vector<std::unique_ptr<QTemporaryFile>> files;
    for (const auto &message : messages) {
        if (message.second.size() <= largest_in_argument) {
            arguments << message.first << "hex:" + QString::fromLatin1(message.second.toHex());
            continue;
        }
        files.push_back(std::make_unique<QTemporaryFile>());
        QTemporaryFile &file = *files.back();
        if (!file.open() || file.write(message.second) != message.second.size() || !file.flush())
            return false;
        arguments << message.first << "file:" + file.fileName();
    }
    return run(arguments);
}

void AmqpPeer::start_publishing(QProcess &process, const QString &exchange,
                                const QList<QPair<QString, QByteArray>> &messages, int interval_ms)
{
    QStringList arguments{"--persistent", "--confirm", "--interval-ms", QString::number(interval_ms), "publish",
                          exchange};
    for (const auto &message : messages)
        arguments << message.first << "hex:" + QString::fromLatin1(message.second.toHex());
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start("/usr/bin/python3", QStringList{source_dir() + "/tests/bus/amqp_peer.py", "--port",
                                                  QString::number(port_), "--vhost", vhost_} + arguments);
}

bool AmqpPeer::publish(const QString &exchange, const QString &routing_key, const QByteArray &body)
{
    return publish(exchange, {{routing_key, body}});
}

bool AmqpPeer::capture(const QString &queue, const QString &exchange, const QString &key, bool durable)
{
    return run((durable ? QStringList{"--durable"} : QStringList()) + QStringList{"capture", queue, exchange, key});
}

std::optional<QList<AmqpPeer::Message>> AmqpPeer::take(const QString &queue)
{
    QByteArray output;
    if (!run({"take", queue}, &output))
        return std::nullopt;
    QList<Message> messages;
    for (const QByteArray &line : output.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        messages.append({object.value("routing_key").toString(),
                         QByteArray::fromHex(object.value("body_hex").toString().toLatin1()),
                         object.value("content_type").toString(), object.value("content_encoding").toString()});
    }
    return messages;
}

QList<AmqpPeer::Message> AmqpPeer::take_at_least(const QString &queue, int count, int timeout_ms)
{
    QList<Message> messages;
    QDeadlineTimer deadline(timeout_ms);
    while (messages.size() < count && !deadline.hasExpired()) {
        messages += take(queue).value_or(QList<Message>());
        if (messages.size() < count)
            QTest::qWait(100);
    }
    return messages;
}

std::optional<AmqpPeer::QueueState> AmqpPeer::queue_state(const QString &queue)
{
    QByteArray output;
    if (!run({"queue-state", queue}, &output))
        return std::nullopt;
    const QList<QByteArray> fields = output.simplified().split(' ');
    if (fields.size() != 2)
        return std::nullopt;
    return QueueState{fields[0].toInt(), fields[1].toInt()};
}

bool AmqpPeer::delete_queue(const QString &queue)
{
    return run({"delete-queue", queue});
}

QString AmqpPeer::unique_name(const QString &stem)
{
    return stem + "." + QUuid::createUuid().toString(QUuid::Id128).left(12);
}

bool AmqpPeer::ensure_local_broker()
{
    QTcpSocket probe;
    probe.connectToHost("127.0.0.1", 5672);
    if (probe.waitForConnected(3000))
        return true;
    const int status = QProcess::execute(source_dir() + "/scripts/broker.sh", {"start"});
    return status == 0;
}

bool AmqpPeer::run(const QStringList &arguments, QByteArray *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start("/usr/bin/python3", QStringList{source_dir() + "/tests/bus/amqp_peer.py", "--port",
                                                  QString::number(port_), "--vhost", vhost_} + arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning() << "amqp_peer.py failed:" << arguments;
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}
