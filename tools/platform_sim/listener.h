#pragma once

#include <QByteArray>
#include <QList>

class AmqpSession;

// Binds a temporary queue to the keys; messages wait there from now on.
// Returns the queue's name, empty on failure (reason on standard error).
QByteArray listen_to(AmqpSession &session, const QByteArray &exchange, const QList<QByteArray> &keys);

// Prints each message consumed as "<routing key> <body>" until
// `seconds` have passed (0: until killed) or, when `stop_after` is above 0,
// that many messages came. Returns the number printed, -1 on failure.
int print_messages(AmqpSession &session, int seconds, int stop_after);
