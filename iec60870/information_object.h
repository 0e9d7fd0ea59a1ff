#pragma once

#include "cp56time2a.h"
#include "types.h"

#include <cstdint>
#include <optional>

namespace iec60870 {

// One information object. Which fields carry meaning depends on the type of
// the ASDU that holds it; the factory functions fill the right ones.
struct InformationObject {
    uint32_t ioa = 0;        // 3 octets on the wire
    float floatValue = 0.0f; // M_ME_NC_1, M_ME_TF_1, C_SE_NC_1; C_SE_NA_1 as -1..1
    int16_t scaledValue = 0; // C_SE_NB_1; C_SE_NA_1 raw normalized value
    uint32_t bits = 0;       // C_BO_NA_1
    bool state = false;      // M_SP_*, C_SC_NA_1 (on/off)
    uint8_t dcs = 0;         // C_DC_NA_1, C_RC_NA_1 command state (2 bits)
    uint8_t quality = 0;     // QDS / quality bits of SIQ
    uint8_t qualifier = 0;   // QU of commands, QL of set-points, QOI of C_IC_NA_1
    bool select = false;     // S/E bit of commands and set-points
    uint16_t testSequence = 0; // TSC of C_TS_TA_1
    std::optional<CP56Time2a> time;

    static InformationObject measuredShort(uint32_t ioa, float value, uint8_t quality);
    static InformationObject measuredShortWithTime(uint32_t ioa, float value, uint8_t quality,
                                                   const CP56Time2a &time);
    static InformationObject singlePoint(uint32_t ioa, bool value, uint8_t quality);
    static InformationObject singlePointWithTime(uint32_t ioa, bool value, uint8_t quality,
                                                 const CP56Time2a &time);
    static InformationObject singleCommand(uint32_t ioa, bool on, bool select = false,
                                           uint8_t qu = 0);
    static InformationObject setpointNormalized(uint32_t ioa, float value, bool select = false,
                                                uint8_t ql = 0);
    static InformationObject setpointScaled(uint32_t ioa, int16_t value, bool select = false,
                                            uint8_t ql = 0);
    static InformationObject setpointShort(uint32_t ioa, float value, bool select = false,
                                           uint8_t ql = 0);
    static InformationObject bitstring32(uint32_t ioa, uint32_t value);
    static InformationObject interrogation(uint32_t ioa, uint8_t qoi);
    static InformationObject read(uint32_t ioa);
    static InformationObject clockSync(uint32_t ioa, const CP56Time2a &time);
    static InformationObject testCommand(uint32_t ioa, uint16_t tsc, const CP56Time2a &time);
};

// Octets one object of this type takes in an ASDU (IOA included); 0 for a
// type the codec does not know.
int encodedObjectSize(TypeId type);

} // namespace iec60870
