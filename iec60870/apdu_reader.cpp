/*
 * Keeps received bytes in one buffer and an offset to the first unread frame. next() only advances
 * the offset. append() removes consumed bytes once per read, before adding the new ones, instead
 * of once per frame.
 */
#include "apdu_reader.h"

namespace iec60870 {

void ApduReader::append(const QByteArray &bytes)
{
    if (offset_ > 0) {
        buffer_.remove(0, offset_);
        offset_ = 0;
    }
    buffer_.append(bytes);
}

ApduReader::Result ApduReader::next(Apdu &out, QString *error)
{
    const int available = buffered();
    if (available < 1)
        return Result::NeedMore;
    const auto *p = reinterpret_cast<const uint8_t *>(buffer_.constData() + offset_);
    // Checked before the length is available, so a wrong first byte fails at once.
    if (p[0] != Apdu::StartOctet) {
        if (error)
            *error = QStringLiteral("bad start octet 0x%1").arg(p[0], 2, 16, QLatin1Char('0'));
        return Result::Error;
    }
    if (available < 2)
        return Result::NeedMore;
    const int length = p[1];
    // Anything outside 4..253 cannot be a frame.
    if (length < Apdu::MinLength || length > Apdu::MaxLength) {
        if (error)
            *error = QStringLiteral("bad APDU length %1").arg(length);
        return Result::Error;
    }
    // A partial frame stays buffered until the rest arrives.
    if (available < 2 + length)
        return Result::NeedMore;
    if (!Apdu::parse(reinterpret_cast<const char *>(p + 2), length, out)) {
        if (error)
            *error = QStringLiteral("bad control field %1")
                         .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(p + 2), 4).toHex(' ')));
        return Result::Error;
    }
    // Advanced only on success. After an Error the offset stays put, and later calls report the
    // same error.
    offset_ += 2 + length;
    return Result::Frame;
}

} // namespace iec60870
