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

void reading_values::finish()
{
    const auto by_key = [this](const Entry &a, const Entry &b) {
        return std::string_view(keys_.constData() + a.key_at, size_t(a.key_size))
               < std::string_view(keys_.constData() + b.key_at, size_t(b.key_size));
    };
    if (!std::is_sorted(entries_.cbegin(), entries_.cend(), by_key))
        std::stable_sort(entries_.begin(), entries_.end(), by_key);
    // Of equal keys the last one counts, as in a QJsonObject.
    const auto same_key = [this](const Entry &a, const Entry &b) {
        return std::string_view(keys_.constData() + a.key_at, size_t(a.key_size))
               == std::string_view(keys_.constData() + b.key_at, size_t(b.key_size));
    };
    if (std::adjacent_find(entries_.cbegin(), entries_.cend(), same_key) == entries_.cend())
        return;
    QVector<Entry> kept;
    kept.reserve(entries_.size());
    for (int i = 0; i < entries_.size(); ++i) {
        if (i + 1 < entries_.size() && same_key(entries_[i], entries_[i + 1]))
            continue;
        kept.append(entries_[i]);
    }
    entries_.swap(kept);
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
