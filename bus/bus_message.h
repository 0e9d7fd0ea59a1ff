#pragma once

#include "model/model_convertors.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <variant>

// A delivery's payload told apart by kind and converted, so that the
// connection's thread does the JSON work and the main thread only emits.
// Decoding logs nothing: what to log goes along and is logged when the
// message is passed on (a duplicate is dropped without a line).
namespace bus_message {

// A payload that is not JSON, with the parser's text.
struct Unparsable {
    const char *label;
    QString error;
    QByteArray data;
};
// A meter event passed on as raw JSON.
struct EventMessage {
    QJsonObject object;
};
// A request of the web interface, with the line that announces it.
struct SettingsRequest {
    const char *label;
    QJsonObject object;
};

// std::monostate: a kind that is not for this system.
using Decoded = std::variant<std::monostate, Unparsable, model::message, model::dev_event, model::dev_value,
                             EventMessage, SettingsRequest>;
using Decoder = Decoded (*)(const QByteArray &payload);

// One per connection; each may run on any thread.
Decoded decode_scada(const QByteArray &payload);
Decoded decode_settings(const QByteArray &payload);
Decoded decode_events_vals(const QByteArray &payload);

} // namespace bus_message
