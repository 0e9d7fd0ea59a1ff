#pragma once

#include "iec60870/types.h"

// How requests from SCADA are refused. By default as IEC 60870-5-101/104 has it: 44 unknown
// type, 45 unknown cause, 46 unknown common address, 47 unknown object address, and a negative
// confirmation for a request understood but not carried out. With legacy_answers, for masters
// set up against the station's earlier answers: every refused command with 44, a clock
// synchronisation or test command to an unknown CA with a negative confirmation, the IOA of
// interrogations, clock synchronisations and test commands not checked, an interrogation of an unknown CA confirmed with an empty
// answer, and a read answered at once with 46 and a termination, its value later spontaneously.
struct AnswerRules {
    bool legacy = false;

    // The cause a command refused for `reason` is answered with.
    iec60870::Cot command_refusal(iec60870::Cot reason) const
    {
        return legacy ? iec60870::Cot::UnknownTypeId : reason;
    }
    // A clock synchronisation or test command to a CA the station does not serve.
    iec60870::Cot station_request_unknown_ca() const
    {
        return legacy ? iec60870::Cot::ActivationCon : iec60870::Cot::UnknownCa;
    }
    // Interrogations, clock synchronisations and test commands address the station with IOA 0.
    bool refuses_station_ioa(uint32_t ioa) const { return !legacy && ioa != 0; }
    bool refuses_unknown_interrogation_ca() const { return !legacy; }
    // A read answered only with its value later (cause 5), or at once as before.
    bool answers_read_at_once() const { return legacy; }
};
