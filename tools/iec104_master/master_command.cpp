/*
 * Turns command-line words into MasterCommand steps, and each step into the ASDU that goes on the
 * wire. parseAll walks the words from left to right, consumes one to three per command and fails
 * on the first word it cannot use. type() maps a kind to its type identification. toAsdu combines
 * that type with the cause Request for a read and Activation for every other command.
 */
#include "master_command.h"

#include <QDateTime>

using namespace iec60870;

namespace {

bool takeUnsigned(const QString &word, quint64 max, quint64 &out)
{
    bool ok = false;
    // Base 0 follows C conventions, so "0x1F" is hex and a leading 0 means octal; an empty word
    // fails.
    out = word.toULongLong(&ok, 0);
    return ok && out <= max;
}

bool takeFloat(const QString &word, float &out)
{
    bool ok = false;
    out = word.toFloat(&ok);
    return ok;
}

} // namespace

std::optional<QList<MasterCommand>> MasterCommand::parseAll(const QStringList &words, QString *error)
{
    QList<MasterCommand> commands;
    int i = 0;
    // Words past the end read as empty strings, which every number check rejects, so a missing
    // argument gets the command's own message.
    auto arg = [&](int n) { return i + n < words.size() ? words.at(i + n) : QString(); };
    auto fail = [&](const QString &why) {
        *error = QStringLiteral("%1: %2").arg(words.at(i), why);
        return std::nullopt;
    };
    while (i < words.size()) {
        MasterCommand c;
        // Only the command word is lowered; "on" and "off" must be typed in lower case.
        const QString word = words.at(i).toLower();
        int used = 1;
        quint64 n = 0;
        if (word == "gi") {
            c.kind = Kind::Interrogation;
        } else if (word == "watch") {
            c.kind = Kind::Watch;
            if (!takeUnsigned(arg(1), 86400 * 365, n))
                return fail("needs a number of seconds");
            c.seconds = int(n);
            used = 2;
        } else if (word == "read") {
            c.kind = Kind::Read;
            used = 2;
        } else if (word == "single" || word == "normalized" || word == "float" || word == "bits") {
            // The four value commands share the IOA check below and take an IOA plus one value.
            used = 3;
        } else if (word == "clock") {
            c.kind = Kind::Clock;
            // The time is optional: if the next word is not a number in range, it is left for the
            // next command, so "clock gi" sends the current time and then interrogates.
            if (takeUnsigned(arg(1), 4102444799999ull, n)) {
                c.timeMs = n;
                used = 2;
            }
        } else {
            return fail("unknown command");
        }
        // Read and the three-word commands take their IOA from the second word, limited to 24
        // bits.
        if (word == "read" || used == 3) {
            if (!takeUnsigned(arg(1), 0xffffff, n))
                return fail("needs an IOA (0 to 16777215)");
            c.ioa = uint32_t(n);
        }
        if (word == "single") {
            c.kind = Kind::Single;
            if (arg(2) != "on" && arg(2) != "off")
                return fail("needs on or off");
            c.on = arg(2) == "on";
        } else if (word == "normalized") {
            c.kind = Kind::Normalized;
            if (!takeFloat(arg(2), c.value) || c.value < -1.0f || c.value > 1.0f)
                return fail("needs a value from -1 to 1");
        } else if (word == "float") {
            c.kind = Kind::ShortFloat;
            if (!takeFloat(arg(2), c.value))
                return fail("needs a number");
        } else if (word == "bits") {
            c.kind = Kind::Bits;
            if (!takeUnsigned(arg(2), 0xffffffffu, n))
                return fail("needs an unsigned 32-bit value (decimal or 0x...)");
            c.bits = uint32_t(n);
        }
        // text keeps the words as typed, e.g. "Single 5 on".
        c.text = words.mid(i, used).join(' ');
        commands << c;
        i += used;
    }
    return commands;
}

TypeId MasterCommand::type() const
{
    switch (kind) {
    case Kind::Interrogation: return TypeId::C_IC_NA_1;
    case Kind::Single: return TypeId::C_SC_NA_1;
    case Kind::Normalized: return TypeId::C_SE_NA_1;
    case Kind::ShortFloat: return TypeId::C_SE_NC_1;
    case Kind::Bits: return TypeId::C_BO_NA_1;
    case Kind::Read: return TypeId::C_RD_NA_1;
    case Kind::Clock: return TypeId::C_CS_NA_1;
    case Kind::Watch: break;
    }
    // Watch has no type of its own; answers() returns before comparing types for a watch.
    return TypeId::M_ME_NC_1;
}

std::optional<Asdu> MasterCommand::toAsdu(uint16_t ca) const
{
    if (kind == Kind::Watch)
        return std::nullopt;
    Asdu asdu(type(), kind == Kind::Read ? Cot::Request : Cot::Activation, ca);
    switch (kind) {
    // Interrogation addresses IOA 0 with the station qualifier.
    case Kind::Interrogation: asdu.addObject(InformationObject::interrogation(0, QoiStation)); break;
    case Kind::Single: asdu.addObject(InformationObject::singleCommand(ioa, on)); break;
    case Kind::Normalized: asdu.addObject(InformationObject::setpointNormalized(ioa, value)); break;
    case Kind::ShortFloat: asdu.addObject(InformationObject::setpointShort(ioa, value)); break;
    case Kind::Bits: asdu.addObject(InformationObject::bitstring32(ioa, bits)); break;
    case Kind::Read: asdu.addObject(InformationObject::read(ioa)); break;
    case Kind::Clock: {
        // A timeMs of 0, whether left at its default or typed as "clock 0", means the time of
        // sending, read when the ASDU is built.
        const uint64_t ms = timeMs ? timeMs : uint64_t(QDateTime::currentMSecsSinceEpoch());
        asdu.addObject(InformationObject::clockSync(0, CP56Time2a::fromMsTimestamp(ms)));
        break;
    }
    case Kind::Watch: break;
    }
    return asdu;
}
