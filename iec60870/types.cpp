/*
 * Turns the IEC 60870 type identifications and causes of transmission into the fixed names used in
 * log output. Each function is a switch over its enum that returns a string literal, so the
 * returned pointer stays valid for the whole program and is never freed.
 */
#include "types.h"

namespace iec60870 {

const char *typeIdToString(TypeId type)
{
    // The switch has no default case, so a compiler warning about an unhandled enumerator can
    // point at a TypeId that was added to the header but not here.
    switch (type) {
    case TypeId::M_SP_NA_1: return "M_SP_NA_1";
    case TypeId::M_ME_NC_1: return "M_ME_NC_1";
    case TypeId::M_SP_TB_1: return "M_SP_TB_1";
    case TypeId::M_ME_TF_1: return "M_ME_TF_1";
    case TypeId::C_SC_NA_1: return "C_SC_NA_1";
    case TypeId::C_DC_NA_1: return "C_DC_NA_1";
    case TypeId::C_RC_NA_1: return "C_RC_NA_1";
    case TypeId::C_SE_NA_1: return "C_SE_NA_1";
    case TypeId::C_SE_NB_1: return "C_SE_NB_1";
    case TypeId::C_SE_NC_1: return "C_SE_NC_1";
    case TypeId::C_BO_NA_1: return "C_BO_NA_1";
    case TypeId::C_SC_TA_1: return "C_SC_TA_1";
    case TypeId::C_DC_TA_1: return "C_DC_TA_1";
    case TypeId::C_RC_TA_1: return "C_RC_TA_1";
    case TypeId::C_SE_TA_1: return "C_SE_TA_1";
    case TypeId::C_SE_TB_1: return "C_SE_TB_1";
    case TypeId::C_SE_TC_1: return "C_SE_TC_1";
    case TypeId::C_BO_TA_1: return "C_BO_TA_1";
    case TypeId::C_IC_NA_1: return "C_IC_NA_1";
    case TypeId::C_RD_NA_1: return "C_RD_NA_1";
    case TypeId::C_CS_NA_1: return "C_CS_NA_1";
    case TypeId::C_TS_TA_1: return "C_TS_TA_1";
    }
    // Reached for any octet the enum does not name. For example, TypeId(2) is a legal value
    // because the underlying type is uint8_t.
    return "UNKNOWN";
}

const char *cotToString(Cot cot)
{
    switch (cot) {
    case Cot::Periodic: return "PERIODIC";
    case Cot::Background: return "BACKGROUND_SCAN";
    case Cot::Spontaneous: return "SPONTANEOUS";
    case Cot::Initialized: return "INITIALIZED";
    case Cot::Request: return "REQUEST";
    case Cot::Activation: return "ACTIVATION";
    case Cot::ActivationCon: return "ACTIVATION_CON";
    case Cot::Deactivation: return "DEACTIVATION";
    case Cot::DeactivationCon: return "DEACTIVATION_CON";
    case Cot::ActivationTermination: return "ACTIVATION_TERMINATION";
    case Cot::ReturnInfoRemote: return "RETURN_INFO_REMOTE";
    case Cot::ReturnInfoLocal: return "RETURN_INFO_LOCAL";
    case Cot::FileTransfer: return "FILE_TRANSFER";
    case Cot::InterrogatedByStation: return "INTERROGATED_BY_STATION";
    case Cot::UnknownTypeId: return "UNKNOWN_TYPE_ID";
    case Cot::UnknownCot: return "UNKNOWN_CAUSE_OF_TRANSMISSION";
    case Cot::UnknownCa: return "UNKNOWN_COMMON_ADDRESS_OF_ASDU";
    case Cot::UnknownIoa: return "UNKNOWN_INFORMATION_OBJECT_ADDRESS";
    }
    // Cause values that six bits can carry but that have no case above end here, such as 0 or 14.
    return "UNKNOWN";
}

} // namespace iec60870
