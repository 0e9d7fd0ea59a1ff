/*
 * Factory functions that fill an InformationObject with the fields its ASDU type uses and leave
 * every other field at its default. The timed variants and testCommand start from their untimed
 * counterpart and then add the time or the test sequence. Only setpointNormalized converts its
 * value, through normalizedRaw.
 */
#include "information_object.h"

#include <cmath>

namespace iec60870 {

namespace {

int16_t normalizedRaw(float value)
{
    // Scales -1..1 to the 16-bit range and rounds: 0.5 gives 16384, -0.25 gives -8192.
    const double raw = std::round(double(value) * 32768.0);
    // Written as a negated comparison so that a NaN value also lands here and yields -32768, as
    // -1.0 does.
    if (!(raw > -32768.0))
        return -32768;
    // 1.0 would give 32768, one past the range, so it is capped at 32767.
    if (raw > 32767.0)
        return 32767;
    return int16_t(raw);
}

} // namespace

InformationObject InformationObject::measuredShort(uint32_t ioa, float value, uint8_t quality)
{
    InformationObject o;
    o.ioa = ioa;
    o.floatValue = value;
    o.quality = quality;
    return o;
}

InformationObject InformationObject::measuredShortWithTime(uint32_t ioa, float value,
                                                           uint8_t quality, const CP56Time2a &time)
{
    InformationObject o = measuredShort(ioa, value, quality);
    o.time = time;
    return o;
}

InformationObject InformationObject::singlePoint(uint32_t ioa, bool value, uint8_t quality)
{
    InformationObject o;
    o.ioa = ioa;
    o.state = value;
    o.quality = quality;
    return o;
}

InformationObject InformationObject::singlePointWithTime(uint32_t ioa, bool value,
                                                         uint8_t quality, const CP56Time2a &time)
{
    InformationObject o = singlePoint(ioa, value, quality);
    o.time = time;
    return o;
}

InformationObject InformationObject::singleCommand(uint32_t ioa, bool on, bool select, uint8_t qu)
{
    InformationObject o;
    o.ioa = ioa;
    o.state = on;
    o.select = select;
    o.qualifier = qu;
    return o;
}

InformationObject InformationObject::setpointNormalized(uint32_t ioa, float value, bool select,
                                                        uint8_t ql)
{
    InformationObject o;
    o.ioa = ioa;
    o.scaledValue = normalizedRaw(value);
    // floatValue holds the value the raw integer really stands for, computed as decoding computes
    // it, so 1.0 is stored as 32767/32768 and an encoded then decoded object carries the same
    // floatValue.
    o.floatValue = float(o.scaledValue / 32768.0);
    o.select = select;
    o.qualifier = ql;
    return o;
}

InformationObject InformationObject::setpointScaled(uint32_t ioa, int16_t value, bool select,
                                                    uint8_t ql)
{
    InformationObject o;
    o.ioa = ioa;
    // Unlike setpointNormalized, floatValue stays 0 here.
    o.scaledValue = value;
    o.select = select;
    o.qualifier = ql;
    return o;
}

InformationObject InformationObject::setpointShort(uint32_t ioa, float value, bool select,
                                                   uint8_t ql)
{
    InformationObject o;
    o.ioa = ioa;
    o.floatValue = value;
    o.select = select;
    o.qualifier = ql;
    return o;
}

InformationObject InformationObject::bitstring32(uint32_t ioa, uint32_t value)
{
    InformationObject o;
    o.ioa = ioa;
    o.bits = value;
    return o;
}

InformationObject InformationObject::interrogation(uint32_t ioa, uint8_t qoi)
{
    InformationObject o;
    o.ioa = ioa;
    o.qualifier = qoi;
    return o;
}

// Only the IOA is set, since a read command has no body.
InformationObject InformationObject::read(uint32_t ioa)
{
    InformationObject o;
    o.ioa = ioa;
    return o;
}

// The time is the only payload; testCommand reuses this and adds its counter.
InformationObject InformationObject::clockSync(uint32_t ioa, const CP56Time2a &time)
{
    InformationObject o;
    o.ioa = ioa;
    o.time = time;
    return o;
}

InformationObject InformationObject::testCommand(uint32_t ioa, uint16_t tsc, const CP56Time2a &time)
{
    InformationObject o = clockSync(ioa, time);
    // The test sequence counter travels in two octets ahead of the time.
    o.testSequence = tsc;
    return o;
}

} // namespace iec60870
