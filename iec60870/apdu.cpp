#include "apdu.h"

namespace iec60870 {

namespace {

void putSequence(QByteArray &out, uint16_t n)
{
    // Example: 200 is written as 0x90 0x01, and getSequence reads it back as 0x48 | 0x80 = 200.
    out.append(char((n << 1) & 0xfe));
    out.append(char((n >> 7) & 0xff));
}

uint16_t getSequence(const uint8_t *p)
{
    return uint16_t((p[0] >> 1) | (p[1] << 7));
}

bool isUFunction(uint8_t octet)
{
    switch (Apdu::UFunction(octet)) {
    case Apdu::UFunction::StartDtAct:
    case Apdu::UFunction::StartDtCon:
    case Apdu::UFunction::StopDtAct:
    case Apdu::UFunction::StopDtCon:
    case Apdu::UFunction::TestFrAct:
    case Apdu::UFunction::TestFrCon: return true;
    }
    return false;
}

} // namespace

QByteArray Apdu::encodeI(uint16_t ns, uint16_t nr, const QByteArray &asdu)
{
    QByteArray out;
    out.reserve(6 + asdu.size());
    out.append(char(StartOctet));
    // Counts the four control octets plus the ASDU, not the start and length octets.
    out.append(char(4 + asdu.size()));
    putSequence(out, ns);
    putSequence(out, nr);
    out.append(asdu);
    return out;
}

QByteArray Apdu::encodeS(uint16_t nr)
{
    QByteArray out;
    out.append(char(StartOctet));
    out.append(char(4));
    out.append(char(0x01));
    out.append(char(0x00));
    putSequence(out, nr);
    return out;
}

QByteArray Apdu::encodeU(UFunction function)
{
    const char frame[] = {char(StartOctet), 4, char(function), 0, 0, 0};
    return QByteArray(frame, sizeof frame);
}

bool Apdu::parse(const char *control, int length, Apdu &out)
{
    const auto *c = reinterpret_cast<const uint8_t *>(control);
    if ((c[0] & 0x01) == 0) {
        if (length <= MinLength || (c[2] & 0x01) != 0)
            return false;
        out.kind = Kind::I;
        out.sendSequence = getSequence(c);
        out.receiveSequence = getSequence(c + 2);
        out.asdu = QByteArray(control + MinLength, length - MinLength);
        return true;
    }
    if (length != MinLength)
        return false;
    if ((c[0] & 0x03) == 0x01) {
        if (c[1] != 0 || (c[2] & 0x01) != 0)
            return false;
        out.kind = Kind::S;
        out.receiveSequence = getSequence(c + 2);
        out.asdu.clear();
        return true;
    }
    // Only the six known function octets are accepted, followed by three zero octets.
    if (!isUFunction(c[0]) || c[1] != 0 || c[2] != 0 || c[3] != 0)
        return false;
    out.kind = Kind::U;
    out.function = UFunction(c[0]);
    out.asdu.clear();
    return true;
}

} // namespace iec60870
