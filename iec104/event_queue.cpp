/*
 * Bounded FIFO of ASDUs that refuses every later push once full; take_front needs a non-empty
 * queue.
 */
#include "iec104/event_queue.h"

bool EventQueue::push(QByteArray asdu)
{
    if (overflowed_)
        return false;
    if (int(asdus_.size()) >= capacity_) {
        overflowed_ = true;
        // The swap releases the deque's memory.
        std::deque<QByteArray>().swap(asdus_);
        return false;
    }
    asdus_.push_back(std::move(asdu));
    return true;
}

QByteArray EventQueue::take_front()
{
    QByteArray asdu = std::move(asdus_.front());
    asdus_.pop_front();
    return asdu;
}
