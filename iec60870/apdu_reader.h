#pragma once

#include "apdu.h"

#include <QByteArray>
#include <QString>

namespace iec60870 {

// Cuts a TCP byte stream into APDUs. Holds at most one incomplete frame
// between calls.
class ApduReader {
public:
    enum class Result { NeedMore, Frame, Error };

    void append(const QByteArray &bytes);
    // Next complete frame into out; Error with a reason for a stream that
    // cannot be an APDU sequence (the connection is then unusable).
    Result next(Apdu &out, QString *error = nullptr);
    int buffered() const { return int(buffer_.size()) - offset_; }

private:
    QByteArray buffer_;
    int offset_ = 0;
};

} // namespace iec60870
