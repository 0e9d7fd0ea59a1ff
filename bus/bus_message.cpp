#include "bus_message.h"

#include "model/reading_parser.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <optional>

namespace bus_message {
namespace {

const QString tag_event = QStringLiteral("mervox.event");
const QString tag_data_instant = QStringLiteral("mervox.data_instant");
const QString tag_data_instant_extended = QStringLiteral("mervox.data_instant_extended");

// Tells apart the kinds of the payload's top-level object ("[]" and other
// arrays give an empty one).
Decoded decode(const QByteArray &payload, const char *error_label, Decoded (*kinds)(const QJsonObject &))
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError)
        return Unparsable{error_label, error.errorString(), payload};
    return kinds(document.object());
}

// The kinds that both settings-side connections tell apart by tag;
// nothing when the object has no tag.
std::optional<Decoded> tagged_kind(const QJsonObject &object)
{
    if (!object.contains("tag"))
        return std::nullopt;
    const QString tag = object.value("tag").toString();
    if (tag == tag_event)
        return fromJson<model::dev_event>(object);
    if (tag == tag_data_instant || tag == tag_data_instant_extended)
        return fromJson<model::dev_value>(object);
    return std::monostate();
}

Decoded scada_kind(const QJsonObject &object)
{
    if (object.value("tag").toString() == tag_event)
        return EventMessage{object};
    if (object.contains("event_code"))
        return fromJson<model::dev_event>(object);
    return fromJson<model::message>(object);
}

Decoded settings_kind(const QJsonObject &object)
{
    if (std::optional<Decoded> tagged = tagged_kind(object))
        return std::move(*tagged);
    if (object.contains("event_code"))
        return fromJson<model::dev_event>(object);
    return SettingsRequest{"FROM HTTP RECIEVED", object};
}

Decoded events_vals_kind(const QJsonObject &object)
{
    if (std::optional<Decoded> tagged = tagged_kind(object))
        return std::move(*tagged);
    return SettingsRequest{"EVENT AND VALS. FROM HTTP RECIEVED", object};
}

} // namespace

Decoded decode_scada(const QByteArray &payload)
{
    // Readings, nearly everything this connection carries, are read straight into the
    // message; whatever that reader leaves goes through Qt's parser as before.
    if (std::optional<model::message> reading = model::read_reading(payload))
        return std::move(*reading);
    return decode(payload, "Error on Data for SCADA recieved. Error on convert to json:", scada_kind);
}

Decoded decode_settings(const QByteArray &payload)
{
    return decode(payload, "Error on convert to json:", settings_kind);
}

Decoded decode_events_vals(const QByteArray &payload)
{
    return decode(payload, "Error on convert to json:", events_vals_kind);
}

} // namespace bus_message
