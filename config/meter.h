#pragma once

#include <QHash>
#include <QList>
#include <QVector>
#include <QMetaType>
#include <QVariant>

#include <array>
#include <cstdint>
#include <optional>

#include "model/iec_obis.h"
#include "model/unit_ratio_types.h"

// Groups of quantities that have a group deadband.
enum ApertureTypes : int32_t {
    GR_I = 0,
    GR_U = 1,
    GR_POWER_COEFF = 2,
    GR_FREQ = 3,
    GR_POWER = 4,
};

// How a group is spelt in the configuration file ("GrI") and in the settings JSON ("gr_i").
struct ApertureGroupName {
    ApertureTypes type;
    const char *file_name;
    const char *json_name;
};
extern const std::array<ApertureGroupName, 5> aperture_group_names;

// One group deadband.
struct Apertures {
    double delta = 0.0;
    double percent = 0.0;
};

// One published parameter of a meter: an OBIS code mapped to an information object address.
// Ordered to leave no padding: the registry holds one per parameter of every meter.
struct MeterParams {
    int32_t iec_address = 0;
    OBIS obis;
    bool is_send = true;
    double abs_change_delta = 0.0;
    double rel_change_percent = 0.0;
    float k = 1.0f;
    float b = 0.0f;
    double zero_left = -0.001f;
    double zero_right = 0.001f;
    // Scale factor; for telesig_obis_invert_bits the mask of status bits to invert.
    QVariant multiplier = 1;
    UnitRatioTypes unit_ratio = UNIT;
    int32_t mode_rw = 1;                // 2 = writable by SCADA
    QList<MeterParams> internal_params; // children carry only iec_address and is_send
};

// One configured meter, identified by the number of its modem.
struct Meter {
    uint32_t modem_id = 0;
    uint16_t asdu_ca = 0;
    QVector<MeterParams> meter_params;
    int16_t time_zone = 3;
    int16_t power_control_bit = -1;

    // First top-level parameter with this OBIS code.
    std::optional<MeterParams> get_parameter_by_OBIS(const OBIS &obis) const;
    // The same without a copy; valid while the meter is not changed.
    const MeterParams *find_parameter(const OBIS &obis) const;
};

// Settings that apply to all meters.
struct GlobalMeterParams {
    int32_t voltage_units = 0;
    int32_t power_units = 0;
    uint16_t coeff_transform_u = 1;
    uint16_t coeff_transform_i = 1;
    QHash<ApertureTypes, Apertures> apertures{{GR_I, {}}, {GR_U, {}}, {GR_POWER_COEFF, {}},
                                              {GR_FREQ, {}}, {GR_POWER, {}}};
};

Q_DECLARE_METATYPE(Meter)
