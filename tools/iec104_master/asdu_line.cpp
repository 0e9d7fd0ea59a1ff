/*
 * Formats a decoded ASDU as one text line. The line starts with a header: type, cause of
 * transmission, positive or negative flag, common address and test flag. After the header come
 * either the information objects or, for types with no known object size, the raw payload in hex.
 * asduLine builds the header and picks between the two tails. objectText renders one object by its
 * type and appends its time tag when present, using qualityText, timeText, number and commandText
 * for the shared pieces.
 */
#include "asdu_line.h"

#include <QStringList>

using namespace iec60870;

namespace {

QString qualityText(uint8_t q)
{
    QStringList names;
    // Each set quality bit adds its abbreviation in this fixed order, so 0 gives "good" and
    // invalid plus blocked gives "IV,BL".
    if (q & QualityInvalid) names << "IV";
    if (q & QualityNotTopical) names << "NT";
    if (q & QualitySubstituted) names << "SB";
    if (q & QualityBlocked) names << "BL";
    if (q & QualityOverflow) names << "OV";
    return names.isEmpty() ? QStringLiteral("good") : names.join(',');
}

QString timeText(const CP56Time2a &t)
{
    QStringList flags;
    if (t.invalid) flags << "IV";
    if (t.summerTime) flags << "SU";
    // The year is an offset from 2000 and milliseconds also carry the seconds: year 23 with 59999
    // ms prints 2023 and 59.999.
    return QString::asprintf("time=%04d-%02d-%02d %02d:%02d:%02d.%03d dow=%d flags=%s",
                             2000 + t.year, t.month, t.dayOfMonth, t.hour, t.minute,
                             t.milliseconds / 1000, t.milliseconds % 1000, t.dayOfWeek,
                             flags.isEmpty() ? "-" : qPrintable(flags.join(',')));
}

QString number(float v)
{
    // Nine significant digits are enough to print any float so that it reads back as the same
    // value.
    return QString::number(double(v), 'g', 9);
}

QString commandText(const InformationObject &o, const QString &value)
{
    return QStringLiteral("value=%1 se=%2 qualifier=%3")
        .arg(value, o.select ? "select" : "execute")
        .arg(o.qualifier);
}

QString objectText(TypeId type, const InformationObject &o)
{
    QString text;
    // Types not listed here leave text empty, so their objects print as the IOA alone plus any
    // time tag.
    switch (type) {
    case TypeId::M_SP_NA_1:
    case TypeId::M_SP_TB_1:
        text = QStringLiteral("value=%1 quality=%2").arg(o.state ? "on" : "off", qualityText(o.quality));
        break;
    case TypeId::M_ME_NC_1:
    case TypeId::M_ME_TF_1:
        text = QStringLiteral("value=%1 quality=%2").arg(number(o.floatValue), qualityText(o.quality));
        break;
    case TypeId::C_SC_NA_1:
    case TypeId::C_SC_TA_1:
        text = commandText(o, o.state ? "on" : "off");
        break;
    case TypeId::C_DC_NA_1:
    case TypeId::C_DC_TA_1:
    case TypeId::C_RC_NA_1:
    case TypeId::C_RC_TA_1:
        text = commandText(o, QString::number(o.dcs));
        break;
    case TypeId::C_SE_NA_1:
    case TypeId::C_SE_TA_1:
        text = commandText(o, QStringLiteral("%1 raw=%2").arg(number(o.floatValue)).arg(o.scaledValue));
        break;
    case TypeId::C_SE_NB_1:
    case TypeId::C_SE_TB_1:
        text = commandText(o, QString::number(o.scaledValue));
        break;
    case TypeId::C_SE_NC_1:
    case TypeId::C_SE_TC_1:
        text = commandText(o, number(o.floatValue));
        break;
    case TypeId::C_BO_NA_1:
    case TypeId::C_BO_TA_1:
        // The 32 bits print as eight zero-padded hex digits, e.g. 5 becomes 0x00000005.
        text = QStringLiteral("value=0x%1").arg(o.bits, 8, 16, QLatin1Char('0'));
        break;
    case TypeId::C_IC_NA_1:
        text = QStringLiteral("qoi=%1").arg(o.qualifier);
        break;
    case TypeId::C_RD_NA_1:
    case TypeId::C_CS_NA_1:
        // Read and clock-sync carry no value here; only the IOA and any time tag are printed.
        break;
    case TypeId::C_TS_TA_1:
        text = QStringLiteral("tsc=%1").arg(o.testSequence);
        break;
    }
    // The time tag is joined with a space only when something precedes it, and an empty text adds
    // nothing after the IOA.
    if (o.time)
        text += (text.isEmpty() ? "" : " ") + timeText(*o.time);
    return QStringLiteral("ioa=%1").arg(o.ioa) + (text.isEmpty() ? "" : " " + text);
}

} // namespace

QString asduLine(const Asdu &asdu)
{
    QString line = QStringLiteral("%1(%2) cot=%3(%4) pn=%5 ca=%6")
                       .arg(typeIdToString(asdu.type()))
                       .arg(int(asdu.type()))
                       .arg(cotToString(asdu.cot()))
                       .arg(int(asdu.cot()))
                       .arg(asdu.isNegative() ? "negative" : "positive")
                       .arg(asdu.ca());
    if (asdu.isTest())
        line += " test";
    // A type whose object size is 0 cannot be split into objects, so its payload is shown as
    // space-separated hex bytes.
    if (encodedObjectSize(asdu.type()) == 0)
        return line + ": raw=" + QString::fromLatin1(asdu.payload().toHex(' '));
    QStringList objects;
    for (const InformationObject &o : asdu.objects())
        objects << objectText(asdu.type(), o);
    return line + ": " + objects.join("; ");
}
