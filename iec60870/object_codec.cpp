/*
 * Lays out the body of each supported information object type in octets, low octet first.
 * Time-tagged types append a seven-octet CP56Time2a as the last octets of the body. elementSize,
 * hasTime, encodeElement and decodeElement switch on the same types and must stay in step:
 * encoders write exactly elementSize octets, and the decoder finds the time by counting back seven
 * octets from that size. encodedObjectSize adds the three IOA octets, which are not handled here.
 */
#include "object_codec.h"

#include <cstring>

namespace iec60870 {

namespace {

constexpr int TimeSize = 7;
constexpr int IoaSize = 3;

// Copies the float's bits through memcpy and writes them low octet first, so the wire form does
// not depend on host byte order.
char *putFloat(char *out, float value)
{
    uint32_t raw;
    std::memcpy(&raw, &value, 4);
    *out++ = char(raw);
    *out++ = char(raw >> 8);
    *out++ = char(raw >> 16);
    *out++ = char(raw >> 24);
    return out;
}

float getFloat(const uint8_t *o)
{
    const uint32_t raw = uint32_t(o[0]) | uint32_t(o[1]) << 8 | uint32_t(o[2]) << 16
        | uint32_t(o[3]) << 24;
    float value;
    std::memcpy(&value, &raw, 4);
    return value;
}

char *putInt16(char *out, int16_t value)
{
    *out++ = char(uint16_t(value) & 0xff);
    *out++ = char(uint16_t(value) >> 8);
    return out;
}

int16_t getInt16(const uint8_t *o)
{
    // Assembled unsigned and then cast, so the octets 0xff 0xff read back as -1.
    return int16_t(uint16_t(o[0] | (o[1] << 8)));
}

// QOS octet: QL in bits 0..6 and S/E in bit 7; a qualifier above 127 loses its top bit.
uint8_t qos(const InformationObject &o)
{
    return uint8_t((o.qualifier & 0x7f) | (o.select ? 0x80 : 0));
}

// Command octet: state in bits 0..1, qualifier in bits 2..6 and S/E in bit 7. For example, state
// 1, qualifier 1 and select give 0x01 | 0x04 | 0x80 = 0x85. Callers pass the state already cut to
// its bits.
uint8_t commandQualifier(const InformationObject &o, uint8_t state)
{
    return uint8_t(state | ((o.qualifier & 0x1f) << 2) | (o.select ? 0x80 : 0));
}

void readQos(InformationObject &o, uint8_t octet)
{
    o.qualifier = octet & 0x7f;
    o.select = octet & 0x80;
}

// Inverse of commandQualifier; callers read the state bits themselves.
void readCommandQualifier(InformationObject &o, uint8_t octet)
{
    o.qualifier = (octet >> 2) & 0x1f;
    o.select = octet & 0x80;
}

char *putTime(char *out, const InformationObject &o)
{
    // An object without a time still gets seven octets, taken from a default CP56Time2a, so the
    // written size matches elementSize.
    return o.time.value_or(CP56Time2a{}).writeTo(out);
}

} // namespace

int ObjectCodec::elementSize(TypeId type)
{
    // Types not listed return 0, which isKnown and encodedObjectSize treat as unknown. C_RD_NA_1
    // also returns 0 but counts as known, with an empty body.
    switch (type) {
    case TypeId::M_SP_NA_1: return 1;
    case TypeId::M_ME_NC_1: return 5;
    case TypeId::M_SP_TB_1: return 1 + TimeSize;
    // Four octets of float, one of quality and seven of time make 12, or 15 with the IOA.
    case TypeId::M_ME_TF_1: return 5 + TimeSize;
    case TypeId::C_SC_NA_1:
    case TypeId::C_DC_NA_1:
    case TypeId::C_RC_NA_1: return 1;
    case TypeId::C_SE_NA_1:
    // Two octets of value and one QOS octet, for normalized and scaled set-points alike.
    case TypeId::C_SE_NB_1: return 3;
    case TypeId::C_SE_NC_1: return 5;
    case TypeId::C_BO_NA_1: return 4;
    case TypeId::C_SC_TA_1:
    case TypeId::C_DC_TA_1:
    case TypeId::C_RC_TA_1: return 1 + TimeSize;
    case TypeId::C_SE_TA_1:
    case TypeId::C_SE_TB_1: return 3 + TimeSize;
    case TypeId::C_SE_TC_1: return 5 + TimeSize;
    case TypeId::C_BO_TA_1: return 4 + TimeSize;
    case TypeId::C_IC_NA_1: return 1;
    case TypeId::C_RD_NA_1: return 0;
    case TypeId::C_CS_NA_1: return TimeSize;
    case TypeId::C_TS_TA_1: return 2 + TimeSize;
    }
    return 0;
}

// Must list exactly the types whose elementSize includes TimeSize, because the encoder and the
// decoder both rely on it to place the time.
bool ObjectCodec::hasTime(TypeId type)
{
    switch (type) {
    case TypeId::M_SP_TB_1:
    case TypeId::M_ME_TF_1:
    case TypeId::C_SC_TA_1:
    case TypeId::C_DC_TA_1:
    case TypeId::C_RC_TA_1:
    case TypeId::C_SE_TA_1:
    case TypeId::C_SE_TB_1:
    case TypeId::C_SE_TC_1:
    case TypeId::C_BO_TA_1:
    case TypeId::C_CS_NA_1:
    case TypeId::C_TS_TA_1: return true;
    default: return false;
    }
}

// An unknown type matches no case: nothing is written and out comes back unchanged.
char *ObjectCodec::encodeElement(TypeId type, const InformationObject &o, char *out)
{
    switch (type) {
    case TypeId::M_SP_NA_1:
    case TypeId::M_SP_TB_1:
        *out++ = char((o.quality & 0xf0) | (o.state ? 1 : 0));
        break;
    case TypeId::M_ME_NC_1:
    case TypeId::M_ME_TF_1:
        out = putFloat(out, o.floatValue);
        *out++ = char(o.quality & 0xf1);
        break;
    case TypeId::C_SC_NA_1:
    case TypeId::C_SC_TA_1:
        *out++ = char(commandQualifier(o, o.state ? 1 : 0));
        break;
    case TypeId::C_DC_NA_1:
    case TypeId::C_DC_TA_1:
    case TypeId::C_RC_NA_1:
    case TypeId::C_RC_TA_1:
        *out++ = char(commandQualifier(o, o.dcs & 0x03));
        break;
    case TypeId::C_SE_NA_1:
    case TypeId::C_SE_NB_1:
    case TypeId::C_SE_TA_1:
    case TypeId::C_SE_TB_1:
        // For C_SE_NA_1, scaledValue holds the raw normalized integer, so both set-point kinds
        // share this path and floatValue is not used.
        out = putInt16(out, o.scaledValue);
        *out++ = char(qos(o));
        break;
    case TypeId::C_SE_NC_1:
    case TypeId::C_SE_TC_1:
        out = putFloat(out, o.floatValue);
        *out++ = char(qos(o));
        break;
    case TypeId::C_BO_NA_1:
    case TypeId::C_BO_TA_1:
        for (int i = 0; i < 4; ++i)
            *out++ = char(o.bits >> (8 * i));
        break;
    case TypeId::C_IC_NA_1:
        *out++ = char(o.qualifier);
        break;
    case TypeId::C_RD_NA_1:
    case TypeId::C_CS_NA_1:
        break;
    case TypeId::C_TS_TA_1:
        // The test sequence counter goes out as two octets, and the time follows below.
        out = putInt16(out, int16_t(o.testSequence));
        break;
    }
    if (hasTime(type))
        out = putTime(out, o);
    return out;
}

// Sets only the fields the type carries; the other fields of object keep what they held, so a
// fresh object leaves them at their defaults. elementSize(type) octets must be readable at octets.
void ObjectCodec::decodeElement(TypeId type, const char *octets, InformationObject &o)
{
    const auto *p = reinterpret_cast<const uint8_t *>(octets);
    switch (type) {
    case TypeId::M_SP_NA_1:
    case TypeId::M_SP_TB_1:
        o.state = p[0] & 0x01;
        o.quality = p[0] & 0xf0;
        break;
    case TypeId::M_ME_NC_1:
    case TypeId::M_ME_TF_1:
        o.floatValue = getFloat(p);
        o.quality = p[4] & 0xf1;
        break;
    case TypeId::C_SC_NA_1:
    case TypeId::C_SC_TA_1:
        o.state = p[0] & 0x01;
        readCommandQualifier(o, p[0]);
        break;
    case TypeId::C_DC_NA_1:
    case TypeId::C_DC_TA_1:
    case TypeId::C_RC_NA_1:
    case TypeId::C_RC_TA_1:
        o.dcs = p[0] & 0x03;
        readCommandQualifier(o, p[0]);
        break;
    case TypeId::C_SE_NA_1:
    case TypeId::C_SE_TA_1:
        o.scaledValue = getInt16(p);
        // Normalized set-points also get floatValue, so raw 16384 becomes 0.5; scaled set-points
        // below do not.
        o.floatValue = float(o.scaledValue / 32768.0);
        readQos(o, p[2]);
        break;
    case TypeId::C_SE_NB_1:
    case TypeId::C_SE_TB_1:
        o.scaledValue = getInt16(p);
        readQos(o, p[2]);
        break;
    case TypeId::C_SE_NC_1:
    case TypeId::C_SE_TC_1:
        o.floatValue = getFloat(p);
        readQos(o, p[4]);
        break;
    case TypeId::C_BO_NA_1:
    case TypeId::C_BO_TA_1:
        o.bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16
            | uint32_t(p[3]) << 24;
        break;
    case TypeId::C_IC_NA_1:
        o.qualifier = p[0];
        break;
    case TypeId::C_RD_NA_1:
    case TypeId::C_CS_NA_1:
        break;
    case TypeId::C_TS_TA_1:
        // Read as signed and cast back, which returns the original 16 bits.
        o.testSequence = uint16_t(getInt16(p));
        break;
    }
    if (hasTime(type))
        o.time = CP56Time2a::decode(octets + elementSize(type) - TimeSize);
}

int encodedObjectSize(TypeId type)
{
    // Uses isKnown rather than elementSize alone, so C_RD_NA_1 gives 3, the IOA only.
    return ObjectCodec::isKnown(type) ? IoaSize + ObjectCodec::elementSize(type) : 0;
}

} // namespace iec60870
