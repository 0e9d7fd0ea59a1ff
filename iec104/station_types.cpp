/*
 * Holds the fixed table of ASDU types that the station handles, with the causes allowed in each
 * direction. The table is built once, on the first call, and shared by reference. Commands share
 * one cause pattern through command(). request_type returns only control-direction entries, so
 * monitor types are never treated as requests from masters. takes checks a cause against the
 * causes a master may send.
 */
#include "iec104/station_types.h"

#include <algorithm>

using iec60870::Cot;
using iec60870::TypeId;

namespace {

using Direction = StationType::Direction;

// A command: activation and deactivation in; confirmations, termination and refusals out.
StationType command(TypeId type)
{
    // Besides the confirmations and the termination, the station may answer with the
    // unknown-cause, unknown-CA and unknown-IOA refusals.
    return {type,
            Direction::Control,
            {Cot::Activation, Cot::Deactivation},
            {Cot::ActivationCon, Cot::DeactivationCon, Cot::ActivationTermination, Cot::UnknownCot,
             Cot::UnknownCa, Cot::UnknownIoa}};
}

} // namespace

bool StationType::takes(Cot cot) const
{
    return std::find(from_master.cbegin(), from_master.cend(), cot) != from_master.cend();
}

const std::vector<StationType> &station_types()
{
    // As a function-local static, the table is built once and its entries never move, so pointers
    // returned by request_type stay valid.
    static const std::vector<StationType> types{
        {TypeId::M_SP_NA_1, Direction::Monitor, {}, {Cot::Spontaneous, Cot::InterrogatedByStation}},
        {TypeId::M_ME_NC_1, Direction::Monitor, {}, {Cot::Spontaneous, Cot::Request, Cot::InterrogatedByStation}},
        {TypeId::M_SP_TB_1, Direction::Monitor, {}, {Cot::Spontaneous}},
        {TypeId::M_ME_TF_1, Direction::Monitor, {}, {Cot::Spontaneous, Cot::Request}},
        command(TypeId::C_SC_NA_1),
        command(TypeId::C_SE_NA_1),
        command(TypeId::C_SE_NC_1),
        command(TypeId::C_BO_NA_1),
        {TypeId::C_IC_NA_1,
         Direction::Control,
         {Cot::Activation, Cot::Deactivation},
         {Cot::ActivationCon, Cot::DeactivationCon, Cot::ActivationTermination, Cot::UnknownCot,
          Cot::UnknownCa, Cot::UnknownIoa}},
        {TypeId::C_RD_NA_1,
         Direction::Control,
         {Cot::Request},
         {Cot::UnknownCot, Cot::UnknownCa, Cot::UnknownIoa}},
        {TypeId::C_CS_NA_1,
         Direction::Control,
         {Cot::Activation},
         {Cot::ActivationCon, Cot::UnknownCot, Cot::UnknownCa, Cot::UnknownIoa}},
        {TypeId::C_TS_TA_1,
         Direction::Control,
         {Cot::Activation},
         {Cot::ActivationCon, Cot::UnknownCot, Cot::UnknownCa, Cot::UnknownIoa}},
    };
    return types;
}

const StationType *request_type(TypeId type)
{
    for (const StationType &entry : station_types()) {
        // A type listed only in the monitor direction returns null, just like an unlisted type.
        if (entry.type == type && entry.direction == Direction::Control)
            return &entry;
    }
    return nullptr;
}
