/*
 * Holds an ASDU's header fields plus either objects of a type that ObjectCodec knows or, for other
 * types, the raw object octets and their count. encode writes the six-octet header and then the
 * payload, and the same writePayload serves both payload() and encode(). decode checks sizes,
 * keeps unknown types raw, and for known types requires the body length to match the count
 * exactly, expanding SQ = 1 sequences into objects with consecutive IOAs.
 */
#include "asdu.h"

#include "object_codec.h"

#include <algorithm>
#include <cstring>

namespace iec60870 {

namespace {

constexpr int IoaSize = 3;
constexpr int MaxObjects = 127;

// Little-endian: IOA 0x012345 is written as 45 23 01.
char *putIoa(char *out, uint32_t ioa)
{
    *out++ = char(ioa & 0xff);
    *out++ = char((ioa >> 8) & 0xff);
    *out++ = char((ioa >> 16) & 0xff);
    return out;
}

// Octets of `count` objects of a known type: with SQ = 1 only the first
// carries its IOA.
int objectsSize(TypeId type, int count, bool sequence)
{
    if (count == 0)
        return 0;
    const int element = ObjectCodec::elementSize(type);
    // Example with a 5-octet element and 3 objects: SQ = 1 gives 3 + 15 = 18 octets, SQ = 0 gives
    // 3 × (3 + 5) = 24.
    return sequence ? IoaSize + count * element : count * (IoaSize + element);
}

uint32_t getIoa(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

Asdu::Asdu(TypeId type, Cot cot, uint16_t ca, bool negative, bool test, uint8_t originator)
    : type_(type), cot_(cot), negative_(negative), test_(test), originator_(originator), ca_(ca)
{
}

bool Asdu::addObject(const InformationObject &object)
{
    const int size = encodedObjectSize(type_);
    // Rejected for types without an encoded size, for ASDUs that hold raw octets, and at 127
    // objects.
    if (size == 0 || !rawObjects_.isEmpty() || objectCount() >= MaxObjects)
        return false;
    // Example with 8-octet objects: 30 take 6 + 240 = 246 octets, while a 31st would need 254 >
    // 249.
    if (HeaderSize + (objectCount() + 1) * size > MaxSize)
        return false;
    // Room for as many as fit, rather than growing one by one.
    if (objects_.empty())
        objects_.reserve(size_t(std::min(MaxObjects, (MaxSize - HeaderSize) / size)));
    objects_.push_back(object);
    // Added objects always get their own IOA, even in an ASDU decoded with SQ = 1.
    sequence_ = false;
    return true;
}

void Asdu::clearObjects()
{
    objects_.clear();
    rawObjects_.clear();
    rawCount_ = 0;
    sequence_ = false;
}

// Objects go into a buffer sized for them at once: an append per field
// costs more than the field.
QByteArray Asdu::payload() const
{
    QByteArray out(payloadSize(), Qt::Uninitialized);
    writePayload(out.data());
    return out;
}

int Asdu::payloadSize() const
{
    // For unknown types the payload is the raw octets as received.
    if (!ObjectCodec::isKnown(type_))
        return rawObjects_.size();
    return objectsSize(type_, objectCount(), sequence_);
}

char *Asdu::writePayload(char *out) const
{
    if (!ObjectCodec::isKnown(type_)) {
        std::memcpy(out, rawObjects_.constData(), size_t(rawObjects_.size()));
        return out + rawObjects_.size();
    }
    for (size_t i = 0; i < objects_.size(); ++i) {
        if (!sequence_ || i == 0)
            out = putIoa(out, objects_[i].ioa);
        out = ObjectCodec::encodeElement(type_, objects_[i], out);
    }
    return out;
}

QByteArray Asdu::encode() const
{
    const bool known = ObjectCodec::isKnown(type_);
    // For unknown types the count comes from rawCount_, so the VSQ mirrors the received one.
    const int count = known ? objectCount() : rawCount_;
    QByteArray out(HeaderSize + payloadSize(), Qt::Uninitialized);
    char *p = out.data();
    *p++ = char(type_);
    *p++ = char((count & 0x7f) | (sequence_ ? 0x80 : 0));
    *p++ = char((uint8_t(cot_) & 0x3f) | (negative_ ? 0x40 : 0) | (test_ ? 0x80 : 0));
    *p++ = char(originator_);
    *p++ = char(ca_ & 0xff);
    *p++ = char(ca_ >> 8);
    p = writePayload(p);
    // Confirms that payloadSize and writePayload agree on the length.
    Q_ASSERT(p == out.constData() + out.size());
    return out;
}

std::optional<Asdu> Asdu::decode(const QByteArray &octets, QString *error)
{
    if (octets.size() < HeaderSize) {
        fail(error, QStringLiteral("ASDU shorter than its header"));
        return std::nullopt;
    }
    if (octets.size() > MaxSize) {
        fail(error, QStringLiteral("ASDU longer than %1 octets").arg(MaxSize));
        return std::nullopt;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(octets.constData());
    Asdu asdu;
    asdu.type_ = TypeId(p[0]);
    asdu.sequence_ = p[1] & 0x80;
    const int count = p[1] & 0x7f;
    asdu.cot_ = Cot(p[2] & 0x3f);
    asdu.negative_ = p[2] & 0x40;
    asdu.test_ = p[2] & 0x80;
    asdu.originator_ = p[3];
    asdu.ca_ = uint16_t(p[4] | (p[5] << 8));

    const int bodySize = octets.size() - HeaderSize;
    if (!ObjectCodec::isKnown(asdu.type_)) {
        // The body length of an unknown type is not checked against its count.
        asdu.rawObjects_ = octets.mid(HeaderSize);
        asdu.rawCount_ = count;
        return asdu;
    }

    const int element = ObjectCodec::elementSize(asdu.type_);
    const int expected = objectsSize(asdu.type_, count, asdu.sequence_);
    // The body must match exactly, so trailing or missing octets reject the ASDU.
    if (bodySize != expected) {
        fail(error, QStringLiteral("%1 with %2 objects needs %3 octets of objects, got %4")
                        .arg(typeIdToString(asdu.type_))
                        .arg(count)
                        .arg(expected)
                        .arg(bodySize));
        return std::nullopt;
    }

    const uint8_t *q = p + HeaderSize;
    uint32_t ioa = 0;
    asdu.objects_.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        InformationObject object;
        if (!asdu.sequence_ || i == 0) {
            ioa = getIoa(q);
            q += IoaSize;
        } else {
            // With SQ = 1, first IOA 100 and 3 objects, the IOAs are 100, 101 and 102. They wrap
            // at 24 bits.
            ioa = (ioa + 1) & 0xffffff;
        }
        object.ioa = ioa;
        ObjectCodec::decodeElement(asdu.type_, reinterpret_cast<const char *>(q), object);
        q += element;
        asdu.objects_.push_back(object);
    }
    return asdu;
}

} // namespace iec60870
