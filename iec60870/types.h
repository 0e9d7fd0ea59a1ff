#pragma once

#include <cstdint>

namespace iec60870 {

// Type identification (one octet). Values outside the named ones still fit,
// so an ASDU of an unknown type can be decoded far enough to be refused.
enum class TypeId : uint8_t {
    M_SP_NA_1 = 1,
    M_ME_NC_1 = 13,
    M_SP_TB_1 = 30,
    M_ME_TF_1 = 36,
    C_SC_NA_1 = 45,
    C_DC_NA_1 = 46,
    C_RC_NA_1 = 47,
    C_SE_NA_1 = 48,
    C_SE_NB_1 = 49,
    C_SE_NC_1 = 50,
    C_BO_NA_1 = 51,
    C_SC_TA_1 = 58,
    C_DC_TA_1 = 59,
    C_RC_TA_1 = 60,
    C_SE_TA_1 = 61,
    C_SE_TB_1 = 62,
    C_SE_TC_1 = 63,
    C_BO_TA_1 = 64,
    C_IC_NA_1 = 100,
    C_RD_NA_1 = 102,
    C_CS_NA_1 = 103,
    C_TS_TA_1 = 107,
};

// Cause of transmission (six bits of the first COT octet).
enum class Cot : uint8_t {
    Periodic = 1,
    Background = 2,
    Spontaneous = 3,
    Initialized = 4,
    Request = 5,
    Activation = 6,
    ActivationCon = 7,
    Deactivation = 8,
    DeactivationCon = 9,
    ActivationTermination = 10,
    ReturnInfoRemote = 11,
    ReturnInfoLocal = 12,
    FileTransfer = 13,
    InterrogatedByStation = 20,
    UnknownTypeId = 44,
    UnknownCot = 45,
    UnknownCa = 46,
    UnknownIoa = 47,
};

// Names as engineers read them in logs ("M_ME_TF_1", "ACTIVATION_CON").
// Unknown values give "UNKNOWN".
const char *typeIdToString(TypeId type);
const char *cotToString(Cot cot);

// Quality descriptor bits (QDS / SIQ).
constexpr uint8_t QualityGood = 0x00;
constexpr uint8_t QualityOverflow = 0x01;
constexpr uint8_t QualityBlocked = 0x10;
constexpr uint8_t QualitySubstituted = 0x20;
constexpr uint8_t QualityNotTopical = 0x40;
constexpr uint8_t QualityInvalid = 0x80;

// Qualifier of interrogation: station interrogation.
constexpr uint8_t QoiStation = 20;

} // namespace iec60870
