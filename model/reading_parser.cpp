#include "model/reading_parser.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace model {

namespace {

using namespace simdjson;

// Readings are small; anything larger takes Qt's way rather than growing the parser.
constexpr size_t largest_reading = 1 << 20;
// Deeper nesting takes Qt's way, which reports its own limit.
constexpr int deepest_nesting = 64;
// Qt's number reader keeps a limited count of significant digits; longer numbers take its way.
constexpr size_t longest_number = 64;
// More significant digits than a 64-bit integer holds: simdjson 3.0 misreads some of these
// (0.53 followed by 18 more threes came out as 0.16), so they take Qt's way too.
constexpr int most_digits = 19;

// Every reader below returns false where the payload is to take Qt's way.
bool failed(error_code error)
{
    return error != SUCCESS;
}

int significant_digits(std::string_view mantissa)
{
    int digits = 0;
    for (const char c : mantissa) {
        if (c >= '1' && c <= '9')
            ++digits;
        else if (c == '0' && digits > 0)
            ++digits;
    }
    return digits;
}

// A JSON number as Qt's parser holds it, or nothing where Qt reads it otherwise: Qt refuses
// numbers that round to zero or beyond the double range, reads subnormal ones less exactly,
// and holds integral ones as 64-bit integers (so -0 becomes 0).
bool read_number(ondemand::value &value, double *number)
{
    const std::string_view token = value.raw_json_token();
    if (token.size() > longest_number)
        return false;
    const std::string_view mantissa = token.substr(0, token.find_first_of("eE"));
    if (significant_digits(mantissa) > most_digits)
        return false;
    if (failed(value.get_double().get(*number)))
        return false;
    if (*number == 0) {
        if (mantissa.find_first_of("123456789") != std::string_view::npos)
            return false;
        *number = 0;
        return true;
    }
    if (!std::isnormal(*number))
        return false;
    return true;
}

// Reads a value that the message does not keep, to the end: malformed JSON anywhere in the
// payload must be found as Qt's parser finds it.
bool skip(ondemand::value value, int depth);

bool skip_object(ondemand::object object, int depth)
{
    for (auto member : object) {
        std::string_view key;
        if (failed(member.error()))
            return false;
        ondemand::field &field = member.value_unsafe();
        if (failed(field.unescaped_key().get(key)))
            return false;
        if (!skip(field.value(), depth + 1))
            return false;
    }
    return true;
}

bool skip(ondemand::value value, int depth)
{
    if (depth > deepest_nesting)
        return false;
    ondemand::json_type type;
    if (failed(value.type().get(type)))
        return false;
    switch (type) {
    case ondemand::json_type::object: {
        ondemand::object object;
        return !failed(value.get_object().get(object)) && skip_object(object, depth);
    }
    case ondemand::json_type::array: {
        ondemand::array array;
        if (failed(value.get_array().get(array)))
            return false;
        for (auto element : array) {
            if (failed(element.error()) || !skip(element.value_unsafe(), depth + 1))
                return false;
        }
        return true;
    }
    case ondemand::json_type::number: {
        double number;
        return read_number(value, &number);
    }
    case ondemand::json_type::string: {
        std::string_view text;
        return !failed(value.get_string().get(text));
    }
    case ondemand::json_type::boolean: {
        bool flag;
        return !failed(value.get_bool().get(flag));
    }
    case ondemand::json_type::null: {
        bool null = false;
        if (failed(value.is_null().get(null)))
            return false;
        return null;
    }
    }
    return false;
}

bool plain_ascii(std::string_view text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// A reading's value: a number, text that reads as one, or no measurement.
bool read_value(ondemand::value value, reading_value *held)
{
    ondemand::json_type type;
    if (failed(value.type().get(type)))
        return false;
    *held = {};
    if (type == ondemand::json_type::number) {
        held->measurement = true;
        return read_number(value, &held->number);
    }
    if (type == ondemand::json_type::string) {
        std::string_view text;
        if (failed(value.get_string().get(text)))
            return false;
        *held = reading_value_of_text(text);
        return true;
    }
    return skip(value, 1);
}

// The members of a value object; `nested`, when given, takes the members of the object
// under "data" in it (the last of them, as Qt keeps the last of equal keys).
bool read_values(ondemand::value value, reading_values *values, reading_values *nested)
{
    *values = reading_values();
    if (nested)
        *nested = reading_values();
    ondemand::json_type type;
    if (failed(value.type().get(type)))
        return false;
    if (type != ondemand::json_type::object)
        return skip(value, 1);
    ondemand::object object;
    if (failed(value.get_object().get(object)))
        return false;
    values->reserve(24);
    for (auto member : object) {
        std::string_view key;
        if (failed(member.error()))
            return false;
        ondemand::field &field = member.value_unsafe();
        if (failed(field.unescaped_key().get(key)))
            return false;
        // Qt orders keys by UTF-16 code units, which only plain ASCII keys share with bytes.
        if (!plain_ascii(key))
            return false;
        reading_value held;
        ondemand::value member_value = field.value();
        ondemand::json_type member_type;
        if (failed(member_value.type().get(member_type)))
            return false;
        if (nested && key == "data") {
            *nested = reading_values();
            if (member_type == ondemand::json_type::object) {
                if (!read_values(member_value, nested, nullptr))
                    return false;
                values->append(key, held);
                continue;
            }
        }
        if (!read_value(member_value, &held))
            return false;
        values->append(key, held);
    }
    return values->finish() && (!nested || nested->finish());
}

// A number where the value is one; any other value is read to its end and gives none.
bool read_if_number(ondemand::value value, std::optional<double> *number)
{
    *number = std::nullopt;
    ondemand::json_type type;
    if (failed(value.type().get(type)))
        return false;
    if (type != ondemand::json_type::number)
        return skip(value, 1);
    double read;
    if (!read_number(value, &read))
        return false;
    *number = read;
    return true;
}

bool read_int(ondemand::value value, int32_t *result)
{
    std::optional<double> number;
    if (!read_if_number(value, &number))
        return false;
    *result = number ? int_of_number(*number) : 0;
    return true;
}

bool read_modem_id(ondemand::value value, uint32_t *result)
{
    std::optional<double> number;
    if (!read_if_number(value, &number))
        return false;
    *result = number ? modem_id_of_number(*number) : 0;
    return true;
}

// The text of a string, empty for any other value.
bool read_text(ondemand::value value, std::string_view *text)
{
    *text = {};
    ondemand::json_type type;
    if (failed(value.type().get(type)))
        return false;
    if (type != ondemand::json_type::string)
        return skip(value, 1);
    return !failed(value.get_string().get(*text));
}

bool read_text(ondemand::value value, QString *text)
{
    std::string_view utf8;
    if (!read_text(value, &utf8))
        return false;
    *text = QString::fromUtf8(utf8.data(), int(utf8.size()));
    return true;
}

bool read_time(ondemand::value value, QDateTime *time)
{
    int32_t seconds;
    if (!read_int(value, &seconds))
        return false;
    *time = time_of_seconds(seconds);
    return true;
}

// One member of the top-level object; false ends the reading.
bool read_member(std::string_view key, ondemand::value value, message *m)
{
    if (key == "modem_id")
        return read_modem_id(value, &m->modem_id);
    if (key == "timestamp")
        return read_time(value, &m->timestamp);
    if (key == "data")
        return read_values(value, &m->data, &m->data_values);
    if (key == "extended_data")
        return read_values(value, &m->extended_data, nullptr);
    if (key == "station_id")
        return read_int(value, &m->station_id);
    if (key == "ttl")
        return read_time(value, &m->ttl);
    if (key == "time_detected")
        return read_time(value, &m->time_detected);
    if (key == "bs_timezone_offset")
        return read_int(value, &m->bs_timezone_offset);
    if (key == "snr")
        return read_int(value, &m->snr);
    if (key == "rssi")
        return read_int(value, &m->rssi);
    if (key == "unique_id") {
        int32_t id;
        if (!read_int(value, &id))
            return false;
        m->unique_id = id;
        return true;
    }
    if (key == "tag") {
        std::string_view tag;
        if (!read_text(value, &tag))
            return false;
        // An event message takes Qt's way, where events are told apart.
        if (tag == "mervox.event")
            return false;
        m->tag = QString::fromUtf8(tag.data(), int(tag.size()));
        return true;
    }
    if (key == "event_code")
        return false;
    if (key == "phy")
        return read_text(value, &m->phy);
    if (key == "parse_status")
        return read_text(value, &m->parse_status);
    if (key == "hw_type")
        return read_text(value, &m->hw_type);
    if (key == "protocol")
        return read_text(value, &m->protocol);
    if (key == "payload") {
        std::string_view hex;
        if (!read_text(value, &hex))
            return false;
        // Bytes beyond ASCII are no hex digits, as their Latin-1 form is not either.
        m->payload = QByteArray::fromHex(QByteArray::fromRawData(hex.data(), int(hex.size())));
        return true;
    }
    return skip(value, 1);
}

// The payload with the room past its end that the parser reads ahead into; kept per
// thread, so a reading costs a copy, not an allocation.
padded_string_view padded(const QByteArray &payload)
{
    thread_local std::vector<char> buffer;
    const size_t size = size_t(payload.size());
    if (buffer.size() < size + SIMDJSON_PADDING)
        buffer.resize(size + SIMDJSON_PADDING);
    std::memcpy(buffer.data(), payload.constData(), size);
    std::memset(buffer.data() + size, 0, SIMDJSON_PADDING);
    return padded_string_view(buffer.data(), size, buffer.size());
}

} // namespace

std::optional<message> read_reading(const QByteArray &payload)
{
    if (size_t(payload.size()) > largest_reading)
        return std::nullopt;
    thread_local ondemand::parser parser(largest_reading);
    ondemand::document document;
    if (failed(parser.iterate(padded(payload)).get(document)))
        return std::nullopt;
    ondemand::object object;
    if (failed(document.get_object().get(object)))
        return std::nullopt;
    message m;
    m.ttl = m.timestamp = m.time_detected = time_of_seconds(0);
    // Which of a repeated key Qt keeps is not promised; such a payload takes its way.
    thread_local std::vector<std::string_view> keys;
    keys.clear();
    for (auto member : object) {
        std::string_view key;
        if (failed(member.error()))
            return std::nullopt;
        ondemand::field &field = member.value_unsafe();
        if (failed(field.unescaped_key().get(key)) || !read_member(key, field.value(), &m))
            return std::nullopt;
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end())
        return std::nullopt;
    // Anything after the object is Qt's "garbage at the end of the document".
    const char *rest = nullptr;
    if (document.current_location().get(rest) == SUCCESS)
        return std::nullopt;
    return m;
}

} // namespace model
