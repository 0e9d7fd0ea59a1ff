#pragma once

#include <QByteArray>
#include <QVector>

#include <optional>
#include <string_view>

class QDebug;

namespace model {

// A value of a reading as the gateway reads it. Only a JSON number, or text that reads
// as a finite number, is a measurement; anything else (other text, true, null, an
// object ...) is held as 0 and marked.
struct reading_value {
    double number = 0;
    bool measurement = false;

    bool operator==(const reading_value &other) const
    {
        return number == other.number && measurement == other.measurement;
    }
    bool operator!=(const reading_value &other) const { return !(*this == other); }
};

// The value of a JSON string of a reading.
reading_value reading_value_of_text(std::string_view utf8);

// The members of one JSON object of a reading, in the order a QJsonObject keeps them
// (by key). Keys and values sit in two buffers, whatever their count, and copies share them.
class reading_values {
public:
    int size() const { return entries_.size(); }
    bool isEmpty() const { return entries_.isEmpty(); }
    std::string_view key(int i) const
    {
        const Entry &e = entries_[i];
        return std::string_view(keys_.constData() + e.key_at, size_t(e.key_size));
    }
    const reading_value &value(int i) const { return entries_[i].value; }
    std::optional<reading_value> find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key).has_value(); }

    // Building: members appended in the order a QJsonObject keeps them, or in document
    // order and then finish() once (for plain ASCII keys, where both orders agree); false
    // when a key came twice, of which a QJsonObject keeps one it does not promise.
    void reserve(int members);
    void append(std::string_view key, reading_value value);
    bool finish();

    bool operator==(const reading_values &other) const;

private:
    struct Entry {
        int key_at;
        int key_size;
        reading_value value;
    };
    QVector<Entry> entries_;
    QByteArray keys_;
};

QDebug operator<<(QDebug debug, const reading_values &values);

} // namespace model
