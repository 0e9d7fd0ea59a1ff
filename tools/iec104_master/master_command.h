#pragma once

#include "iec60870/asdu.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// One step the tool runs after STARTDT, parsed from the command line.
struct MasterCommand {
    enum class Kind { Interrogation, Watch, Single, Normalized, ShortFloat, Bits, Read, Clock };

    Kind kind = Kind::Watch;
    uint32_t ioa = 0;
    float value = 0.0f;
    uint32_t bits = 0;
    bool on = false;
    int seconds = 0;
    uint64_t timeMs = 0; // 0: the current time
    QString text;        // as typed, for messages

    // Null with a message in error for words that are not a command list.
    static std::optional<QList<MasterCommand>> parseAll(const QStringList &words, QString *error);

    // The ASDU to send; none for watch.
    std::optional<iec60870::Asdu> toAsdu(uint16_t ca) const;
    iec60870::TypeId type() const;
};
