#pragma once

#include <QByteArray>

#include <deque>

// The time-tagged events owed to one master, as encoded ASDUs in the order they came: never
// coalesced and never dropped. A master that lets more than the capacity pile up is closed by
// its owner instead; once full the queue refuses every event and lets its memory go.
class EventQueue {
public:
    static constexpr int default_capacity = 10000;

    explicit EventQueue(int capacity = default_capacity) : capacity_(capacity) {}

    // False when the queue is, or was, full: the master is to be closed.
    bool push(QByteArray asdu);
    bool empty() const { return asdus_.empty(); }
    int size() const { return int(asdus_.size()); }
    int capacity() const { return capacity_; }
    bool overflowed() const { return overflowed_; }
    QByteArray take_front();

private:
    std::deque<QByteArray> asdus_;
    int capacity_;
    bool overflowed_ = false;
};
