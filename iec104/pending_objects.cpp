/*
 * Keeps a FIFO of owed image objects with a hash set beside it, so an object already queued is
 * counted as superseded rather than queued twice.
 */
#include "iec104/pending_objects.h"

#include <functional>

size_t PendingObjects::Hash::operator()(const ImageObject &object) const
{
    const quint64 head = (quint64(object.modem_id) << 8) | (quint64(object.kind) << 1)
                         | quint64(object.timed);
    return std::hash<quint64>()(head * 0x9E3779B97F4A7C15ULL ^ object.key);
}

bool PendingObjects::add(const ImageObject &object)
{
    if (!members_.insert(object).second) {
        ++superseded_;
        return false;
    }
    order_.push_back(object);
    return true;
}

void PendingObjects::pop_front()
{
    members_.erase(order_.front());
    order_.pop_front();
}
