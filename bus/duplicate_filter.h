#pragma once

#include <QByteArray>

// The record, shared by all endpoints of the process, of the last message
// passed on. A payload that arrives again right after it under another
// routing key is the same message seen through a second binding or
// connection, and is not passed on twice. Used from the main thread only.
class DuplicateFilter {
public:
    // True when the message is new; it then becomes the record. A
    // duplicate leaves the record as it is.
    static bool pass(const QByteArray &routing_key, const QByteArray &payload);
};
