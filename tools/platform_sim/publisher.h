#pragma once

#include "message_file.h"

#include <functional>

class AmqpSession;

// Publishes round after round of messages, at most `rate` messages per
// second (0: as fast as the broker takes them). make_round(i) gives round i.
// Returns false on the first failure, with the reason on standard error.
bool publish_rounds(AmqpSession &session, const QByteArray &exchange, int rounds, double rate,
                    const std::function<QList<OutgoingMessage>(int)> &make_round);
