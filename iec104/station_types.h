#pragma once

#include "iec60870/types.h"

#include <initializer_list>
#include <vector>

// The ASDU types this station speaks, with the causes each carries: the one list that the
// dispatch of requests consults and that docs/interoperability.md publishes.
struct StationType {
    enum class Direction { Monitor, Control };

    iec60870::TypeId type;
    Direction direction;
    // Causes a master may send it with (control direction only); any other is refused with 45.
    std::vector<iec60870::Cot> from_master;
    // Causes the station sends it with: data, confirmations and the standard's refusals.
    std::vector<iec60870::Cot> from_station;

    bool takes(iec60870::Cot cot) const;
};

const std::vector<StationType> &station_types();

// The entry of a type the station takes from masters; null for any other type.
const StationType *request_type(iec60870::TypeId type);
