#pragma once

#include "information_object.h"
#include "types.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace iec60870 {

// Application service data unit with the fixed parameters of this station:
// type 1 octet, VSQ 1, COT 2 (cause, P/N, T, originator), CA 2, IOA 3,
// at most MaxSize octets. All objects are of the ASDU's type; objects are
// encoded one by one with their own IOA (SQ = 0).
class Asdu {
public:
    static constexpr int MaxSize = 249;
    static constexpr int HeaderSize = 6;

    Asdu() = default;
    Asdu(TypeId type, Cot cot, uint16_t ca, bool negative = false, bool test = false,
         uint8_t originator = 0);

    TypeId type() const { return type_; }
    Cot cot() const { return cot_; }
    void setCot(Cot cot) { cot_ = cot; }
    bool isNegative() const { return negative_; }
    void setNegative(bool negative) { negative_ = negative; }
    bool isTest() const { return test_; }
    uint8_t originator() const { return originator_; }
    uint16_t ca() const { return ca_; }
    void setCa(uint16_t ca) { ca_ = ca; }

    // Adds one object; false when it would push the ASDU past MaxSize (or
    // past 127 objects), so the caller sends this ASDU and starts a new one.
    bool addObject(const InformationObject &object);
    const std::vector<InformationObject> &objects() const { return objects_; }
    int objectCount() const { return int(objects_.size()); }
    bool isEmpty() const { return objects_.empty() && rawCount_ == 0; }
    void clearObjects();

    // Octets after the data unit identifier (the objects as sent/received).
    QByteArray payload() const;

    QByteArray encode() const;
    // Decodes one ASDU. A known type is decoded into objects; an unknown one
    // keeps its object octets unparsed, so it can still be mirrored back.
    static std::optional<Asdu> decode(const QByteArray &octets, QString *error = nullptr);

private:
    int payloadSize() const;
    // Writes payloadSize() octets at out; returns their end.
    char *writePayload(char *out) const;

    TypeId type_ = TypeId::M_ME_NC_1;
    Cot cot_ = Cot::Spontaneous;
    bool negative_ = false;
    bool test_ = false;
    bool sequence_ = false;
    uint8_t originator_ = 0;
    uint16_t ca_ = 0;
    std::vector<InformationObject> objects_;
    QByteArray rawObjects_; // set for decoded ASDUs of unknown types
    int rawCount_ = 0;
};

} // namespace iec60870
