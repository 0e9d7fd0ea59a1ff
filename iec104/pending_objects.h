#pragma once

#include <QtGlobal>

#include <cstdint>
#include <deque>
#include <unordered_set>

// An object of the process image a master is owed: a meter's measured value (key: its OBIS
// number), its modem number, or a single point of its status word (key: the bit), with a time
// tag or without.
struct ImageObject {
    enum class Kind : uint8_t { Value, ModemNumber, Point };
    uint32_t modem_id = 0;
    Kind kind = Kind::Value;
    bool timed = false;
    quint64 key = 0;

    bool operator==(const ImageObject &other) const
    {
        return modem_id == other.modem_id && kind == other.kind && timed == other.timed
               && key == other.key;
    }
};

// The objects that changed since they were last sent to one master, each once, in the order
// they first changed. What goes out is made from the image when the master can take it, so a
// master that falls behind is owed at most one entry per object, never a queue of values.
class PendingObjects {
public:
    // False when the object was pending already: the value it held then never reached the
    // master, and is counted superseded.
    bool add(const ImageObject &object);
    bool empty() const { return order_.empty(); }
    int size() const { return int(order_.size()); }
    const ImageObject &front() const { return order_.front(); }
    void pop_front();
    // Values replaced before the master saw them.
    quint64 superseded() const { return superseded_; }

private:
    struct Hash {
        size_t operator()(const ImageObject &object) const;
    };
    std::deque<ImageObject> order_;
    std::unordered_set<ImageObject, Hash> members_;
    quint64 superseded_ = 0;
};
