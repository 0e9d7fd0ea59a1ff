// libFuzzer target: the APDU stream reader and the ASDU decoder, fed the way
// a socket feeds them (in pieces). Anything decoded must encode again and
// decode to the same octets.
#include "iec60870/apdu_reader.h"
#include "iec60870/asdu.h"

#include <cstdint>
#include <cstdlib>

using namespace iec60870;

namespace {

void checkAsdu(const QByteArray &octets)
{
    const std::optional<Asdu> asdu = Asdu::decode(octets);
    if (!asdu)
        return;
    const QByteArray once = asdu->encode();
    if (once.size() > Asdu::MaxSize)
        abort();
    const std::optional<Asdu> again = Asdu::decode(once);
    if (!again || again->encode() != once || again->objectCount() != asdu->objectCount())
        abort();
    Asdu mirrored = *asdu;
    mirrored.setCot(Cot::UnknownTypeId);
    mirrored.setNegative(true);
    if (mirrored.encode().size() != once.size())
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first octet sets the size of the pieces the stream arrives in.
    const size_t piece = 1 + data[0] % 64;
    ++data;
    --size;

    ApduReader reader;
    Apdu apdu;
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        reader.append(QByteArray(reinterpret_cast<const char *>(data + at), int(n)));
        for (;;) {
            const ApduReader::Result result = reader.next(apdu);
            if (result == ApduReader::Result::Error)
                return 0;
            if (result == ApduReader::Result::NeedMore)
                break;
            if (reader.buffered() > 255)
                abort();
            if (apdu.kind == Apdu::Kind::I) {
                if (apdu.asdu.isEmpty() || apdu.asdu.size() > Asdu::MaxSize)
                    abort();
                checkAsdu(apdu.asdu);
            }
        }
    }
    return 0;
}
