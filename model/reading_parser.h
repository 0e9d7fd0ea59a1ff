#pragma once

#include "model/model_convertors.h"

#include <QByteArray>

#include <optional>

namespace model {

// Reads a reading of the SCADA-data connection straight into a message, without a JSON
// document in between. Gives exactly what fromJson<message> gives for the same payload;
// anything it cannot read that way (an event, a payload that is not a JSON object or not
// valid JSON, a key beyond plain ASCII in the value objects, a number that Qt's parser
// reads differently) gives nothing, and the payload takes Qt's way.
// One parser per thread, kept between calls.
std::optional<message> read_reading(const QByteArray &payload);

} // namespace model
