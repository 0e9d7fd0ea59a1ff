/*
 * Stores the state of each meter by modem id, with a template state, unheard_, that seeds each
 * newly created meter and stands in for meters never heard from. Validity is set either for all
 * meters together (the template and every held meter) or for one meter. retain prunes the stored
 * state to match the configuration. The quality helpers combine validity, silence and a value's
 * own flags into one descriptor.
 */
#include "iec104/process_image.h"

#include "iec60870/types.h"

ProcessImage::MeterState &ProcessImage::meter(uint32_t modem_id)
{
    auto it = meters_.find(modem_id);
    // The new state is a copy of unheard_, so a meter first heard while common validity is false
    // also starts invalid.
    if (it == meters_.end())
        it = meters_.insert(modem_id, unheard_);
    return it.value();
}

const ProcessImage::MeterState &ProcessImage::state_of(uint32_t modem_id) const
{
    const MeterState *held = find(modem_id);
    // This const lookup never inserts. An unknown meter reads the template instead.
    return held ? *held : unheard_;
}

const ProcessImage::MeterState *ProcessImage::find(uint32_t modem_id) const
{
    const auto it = meters_.constFind(modem_id);
    return it == meters_.cend() ? nullptr : &it.value();
}

const ProcessImage::Parameter *ProcessImage::find_parameter(const MeterState &state,
                                                            const OBIS &obis)
{
    const auto it = state.parameters.constFind(obis_number(obis));
    return it == state.parameters.cend() ? nullptr : &it.value();
}

void ProcessImage::set_valid_for_all(bool valid)
{
    // The template is updated too, so meters first heard from later inherit this validity.
    unheard_.valid = valid;
    for (MeterState &state : meters_)
        state.valid = valid;
}

void ProcessImage::set_valid(uint32_t modem_id, bool valid)
{
    meter(modem_id).valid = valid;
}

void ProcessImage::retain(const QHash<uint32_t, Meter> &meters)
{
    for (auto it = meters_.begin(); it != meters_.end();) {
        const auto configured = meters.constFind(it.key());
        // A meter no longer in the configuration is dropped whole.
        if (configured == meters.cend()) {
            it = meters_.erase(it);
            continue;
        }
        const auto configured_has = [&configured](quint64 key) {
            for (const MeterParams &param : configured->meter_params) {
                if (obis_number(param.obis) == key)
                    return true;
            }
            return false;
        };
        // Parameters and pending reads whose OBIS number is no longer among the meter's
        // meter_params are erased.
        for (auto p = it->parameters.begin(); p != it->parameters.end();)
            p = configured_has(p.key()) ? std::next(p) : it->parameters.erase(p);
        for (auto r = it->pending_reads.begin(); r != it->pending_reads.end();)
            r = configured_has(r.key()) ? std::next(r) : it->pending_reads.erase(r);
        // When the status word parameter is removed, the held word is forgotten.
        if (!configured_has(obis_number(telesig_obis))) {
            it->word.reset();
            it->word_sent = false;
        }
        // Each remaining meter sends its next word whatever it holds, so masters see the word
        // under the new configuration.
        it->word_due = true;
        ++it;
    }
}

uint8_t ProcessImage::quality(const MeterState &state)
{
    uint8_t q = iec60870::QualityGood;
    // Flags are ORed. For example, a meter that is both invalid and silent yields IV and NT
    // together.
    if (!state.valid)
        q |= iec60870::QualityInvalid;
    if (state.silent)
        q |= iec60870::QualityNotTopical;
    return q;
}

uint8_t ProcessImage::quality(const MeterState &state, const Parameter &parameter)
{
    // The value's own flags are ORed onto the meter's flags, so the meter's IV or NT cannot be
    // cleared by a good value.
    return quality(state) | parameter.quality;
}
