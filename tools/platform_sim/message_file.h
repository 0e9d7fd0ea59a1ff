#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

struct OutgoingMessage {
    QString routing_key;
    QByteArray body;
};

// Reads a JSON array of messages. An element is either a message object
// itself, published under the platform's key for its shape, or
// {"routing_key": ..., "message": {...}}. Empty, with the reason on standard
// error, when the file cannot be read or is no such array.
std::optional<QList<OutgoingMessage>> read_message_file(const QString &path);
