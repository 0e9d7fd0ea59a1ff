#include "message_file.h"

#include "bus_messages.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cstdio>

std::optional<QList<OutgoingMessage>> read_message_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "platform_sim: cannot read %s\n", qPrintable(path));
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        std::fprintf(stderr, "platform_sim: %s is not a JSON array of messages %s\n", qPrintable(path),
                     qPrintable(error.errorString()));
        return std::nullopt;
    }
    QList<OutgoingMessage> messages;
    for (const QJsonValue &element : document.array()) {
        const QJsonObject object = element.toObject();
        const bool wrapped = object.contains("message");
        const QJsonObject message = wrapped ? object.value("message").toObject() : object;
        const QString key = wrapped && object.contains("routing_key") ? object.value("routing_key").toString()
                                                                       : bus_messages::default_key(message);
        messages.append({key, bus_messages::compact(message)});
    }
    return messages;
}
