#pragma once

#include "information_object.h"

#include <QByteArray>

namespace iec60870 {

// Wire form of one information object body (without its IOA), per type.
class ObjectCodec {
public:
    // Octets of the body alone; 0 for an unknown type.
    static int elementSize(TypeId type);
    static bool isKnown(TypeId type) { return elementSize(type) > 0 || type == TypeId::C_RD_NA_1; }
    static bool hasTime(TypeId type);

    // Writes elementSize(type) octets at out; returns the end of what it wrote.
    static char *encodeElement(TypeId type, const InformationObject &object, char *out);
    // Reads elementSize(type) octets into object (the IOA is left alone).
    static void decodeElement(TypeId type, const char *octets, InformationObject &object);
};

} // namespace iec60870
