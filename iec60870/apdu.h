#pragma once

#include <QByteArray>
#include <cstdint>

namespace iec60870 {

// One application protocol data unit: start octet 0x68, length, four control
// octets and, in an I frame, the ASDU.
struct Apdu {
    enum class Kind { I, S, U };
    enum class UFunction : uint8_t {
        StartDtAct = 0x07,
        StartDtCon = 0x0b,
        StopDtAct = 0x13,
        StopDtCon = 0x23,
        TestFrAct = 0x43,
        TestFrCon = 0x83,
    };

    static constexpr uint8_t StartOctet = 0x68;
    static constexpr int MinLength = 4;   // length octet: control field only
    static constexpr int MaxLength = 253; // control field and a 249-octet ASDU
    static constexpr uint16_t SequenceModulo = 32768;

    Kind kind = Kind::U;
    uint16_t sendSequence = 0;    // N(S), I frames
    uint16_t receiveSequence = 0; // N(R), I and S frames
    UFunction function = UFunction::TestFrAct;
    QByteArray asdu;

    static QByteArray encodeI(uint16_t ns, uint16_t nr, const QByteArray &asdu);
    static QByteArray encodeS(uint16_t nr);
    static QByteArray encodeU(UFunction function);

    // Parses the control field and ASDU of one frame whose start and length
    // octets were already checked; false for a control field no frame has.
    static bool parse(const char *control, int length, Apdu &out);
};

} // namespace iec60870
