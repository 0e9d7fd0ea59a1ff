/*
 * Remembers the last passed-on routing key and payload in one function-local static; the same
 * payload under a different key is dropped.
 */
#include "duplicate_filter.h"

namespace {

struct LastMessage {
    QByteArray routing_key;
    QByteArray payload;
};

LastMessage &last_message()
{
    static LastMessage record;
    return record;
}

} // namespace

bool DuplicateFilter::pass(const QByteArray &routing_key, const QByteArray &payload)
{
    LastMessage &last = last_message();
    // The same payload under the same key passes and rewrites the record.
    if (routing_key != last.routing_key && payload == last.payload)
        return false;
    last = {routing_key, payload};
    return true;
}
