#include "model/reading_values.h"

#include <QDebug>

#include <algorithm>
#include <cmath>

namespace model {

reading_value reading_value_of_text(std::string_view utf8)
{
    // As QString::toDouble reads it (surrounding blanks allowed); "NaN" and "Infinity" are
    // no measurement either.
    bool ok = false;
    const double number =
        QByteArray::fromRawData(utf8.data(), int(utf8.size())).toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return {};
    return {number, true};
}

std::optional<reading_value> reading_values::find(std::string_view key) const
{
    // Linear: the objects are small, and the keys of the slow path are in Qt's order.
    for (int i = 0; i < entries_.size(); ++i) {
        if (this->key(i) == key)
            return entries_[i].value;
    }
    return std::nullopt;
}

void reading_values::reserve(int members)
{
    entries_.reserve(members);
}

void reading_values::append(std::string_view key, reading_value value)
{
    entries_.append({keys_.size(), int(key.size()), value});
    keys_.append(key.data(), int(key.size()));
}

bool reading_values::finish()
{
    const auto key_of = [this](const Entry &e) {
        return std::string_view(keys_.constData() + e.key_at, size_t(e.key_size));
    };
    const auto by_key = [&key_of](const Entry &a, const Entry &b) { return key_of(a) < key_of(b); };
    if (!std::is_sorted(entries_.cbegin(), entries_.cend(), by_key))
        std::sort(entries_.begin(), entries_.end(), by_key);
    const auto same_key = [&key_of](const Entry &a, const Entry &b) { return key_of(a) == key_of(b); };
    return std::adjacent_find(entries_.cbegin(), entries_.cend(), same_key) == entries_.cend();
}

bool reading_values::operator==(const reading_values &other) const
{
    if (size() != other.size())
        return false;
    for (int i = 0; i < size(); ++i) {
        if (key(i) != other.key(i) || value(i) != other.value(i))
            return false;
    }
    return true;
}

QDebug operator<<(QDebug debug, const reading_values &values)
{
    const QDebugStateSaver saver(debug);
    debug.nospace() << '{';
    for (int i = 0; i < values.size(); ++i) {
        if (i)
            debug << ", ";
        debug << QByteArray::fromRawData(values.key(i).data(), int(values.key(i).size())) << ": ";
        if (values.value(i).measurement)
            debug << values.value(i).number;
        else
            debug << "not a number";
    }
    return debug << '}';
}

} // namespace model
