/*
 * Checks and converts the raw bytes of an XML file before the parser reads them. as_utf8 takes the
 * encoding from a byte order mark, else from the declaration, else UTF-8, then refuses undecodable
 * bytes and any control character or U+FFFE/U+FFFF. attribute_value resolves the five predefined
 * entities and numeric references in a raw value and refuses '<' or any other reference. line_of
 * turns a byte offset into the line number used in the reasons.
 */
#include "config/xml_text.h"

#include <QRegularExpression>
#include <QTextCodec>

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace xml_text {

namespace {

// The encoding that the XML declaration names; empty without one.
QByteArray declared_encoding(const QByteArray &text)
{
    // Only the first 512 bytes are searched, so a declaration that closes later counts as none.
    const QByteArray head = text.left(512);
    const int end = head.indexOf("?>");
    if (!head.startsWith("<?xml") || end < 0)
        return {};
    // Static so the pattern compiles once; encoding='ISO-8859-1' captures ISO-8859-1, and a name
    // not starting with a letter does not match.
    static const QRegularExpression pattern(
        QStringLiteral(R"(\sencoding\s*=\s*["']([A-Za-z][A-Za-z0-9._-]*)["'])"));
    // Latin-1 maps each byte to one character, so any bytes can be matched.
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(head.left(end)));
    return match.hasMatch() ? match.captured(1).toLatin1() : QByteArray();
}

// An empty name means no declaration named one, which XML reads as UTF-8.
bool is_utf8(const QByteArray &encoding)
{
    return encoding.isEmpty() || encoding.compare("UTF-8", Qt::CaseInsensitive) == 0
           || encoding.compare("UTF8", Qt::CaseInsensitive) == 0;
}

// Control characters other than tab, line feed and carriage return, and U+FFFE and U+FFFF.
bool is_disallowed_at(const unsigned char *bytes, qsizetype at, qsizetype size)
{
    const unsigned char c = bytes[at];
    if (c < 0x20)
        return c != '\t' && c != '\n' && c != '\r';
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8; at + 2 < size keeps the look-ahead
    // inside the buffer, even past the block's end.
    return c == 0xEF && at + 2 < size && bytes[at + 1] == 0xBF
           && (bytes[at + 2] == 0xBE || bytes[at + 2] == 0xBF);
}

// The offset of the first character XML does not allow; -1 when there is none. Blocks are
// sifted with a test the compiler vectorises, since a large file is hundreds of megabytes.
qsizetype first_disallowed(const QByteArray &utf8)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(utf8.constData());
    const qsizetype size = utf8.size();
    constexpr qsizetype block = 4096;
    for (qsizetype start = 0; start < size; start += block) {
        const qsizetype end = std::min(size, start + block);
        unsigned char suspect = 0;
        for (qsizetype i = start; i < end; ++i) {
            const unsigned char c = bytes[i];
            // The branch-free OR only flags a block that could hold a bad character; any 0xEF
            // flags it too, since valid characters such as U+F000 also start with it.
            suspect |= (c < 0x20) & (c != '\t') & (c != '\n') & (c != '\r');
            suspect |= c == 0xEF;
        }
        if (!suspect)
            continue;
        // Earlier blocks were clean, so the first hit here is the first in the whole text.
        for (qsizetype i = start; i < end; ++i) {
            if (is_disallowed_at(bytes, i, size))
                return i;
        }
    }
    return -1;
}

bool is_allowed_character(uint code)
{
    // Surrogates D800 to DFFF and values above 10FFFF are refused.
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF)
           || (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

std::optional<uint> character_reference(std::string_view digits)
{
    int base = 10;
    // Only a lowercase x marks hex: "x41" is read as 0x41.
    if (!digits.empty() && digits.front() == 'x') {
        base = 16;
        digits.remove_prefix(1);
    }
    uint code = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
    // Refuses "&#;", trailing non-digits such as "12a" in decimal, a value too large for uint, and
    // any code XML does not allow.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()
        || !is_allowed_character(code))
        return std::nullopt;
    return code;
}

} // namespace

int line_of(const QByteArray &text, qsizetype offset)
{
    return int(std::count(text.cbegin(), text.cbegin() + std::min(offset, qsizetype(text.size())), '\n')) + 1;
}

std::optional<QByteArray> as_utf8(QByteArray text, QString *reason)
{
    // The bytes of a UTF-8 byte order mark stay in the returned text.
    const bool utf8_bom = text.startsWith("\xEF\xBB\xBF");
    QTextCodec *codec = utf8_bom ? nullptr : QTextCodec::codecForUtfText(text, nullptr);
    const QByteArray declared = declared_encoding(text);
    // A byte order mark wins over the declaration, which is only used when it names something
    // other than UTF-8.
    if (!codec && !utf8_bom && !is_utf8(declared)) {
        codec = QTextCodec::codecForName(declared);
        if (!codec) {
            *reason = QStringLiteral("unknown encoding %1").arg(QString::fromLatin1(declared));
            return std::nullopt;
        }
    }
    if (codec) {
        QTextCodec::ConverterState state;
        const QString decoded = codec->toUnicode(text.constData(), text.size(), &state);
        // Any undecodable sequence refuses the file instead of letting it be replaced.
        if (state.invalidChars > 0) {
            *reason = QStringLiteral("not %1 text").arg(QString::fromLatin1(codec->name()));
            return std::nullopt;
        }
        text = decoded.toUtf8();
    } else if (!simdjson::validate_utf8(text.constData(), size_t(text.size()))) {
        *reason = QStringLiteral("not UTF-8 text");
        return std::nullopt;
    }
    // Checked on the UTF-8 bytes, so converted files get the same test.
    const qsizetype disallowed = first_disallowed(text);
    if (disallowed >= 0) {
        *reason = QStringLiteral("character not allowed in XML at line %1").arg(line_of(text, disallowed));
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> attribute_value(const char *raw, QString *reason)
{
    std::string value;
    for (const char *p = raw; *p; ++p) {
        if (*p == '<') {
            *reason = QStringLiteral("'<' in the attribute value \"%1\"").arg(QString::fromUtf8(raw).left(80));
            return std::nullopt;
        }
        if (*p != '&') {
            value += *p;
            continue;
        }
        // The name runs to the next ';' anywhere later; without one it is empty and refused.
        const char *end = std::strchr(p, ';');
        const std::string_view name = end ? std::string_view(p + 1, size_t(end - p - 1)) : std::string_view();
        if (name == "amp")
            value += '&';
        else if (name == "lt")
            value += '<';
        else if (name == "gt")
            value += '>';
        else if (name == "quot")
            value += '"';
        else if (name == "apos")
            value += '\'';
        else if (const std::optional<uint> code = !name.empty() && name.front() == '#'
                                                      ? character_reference(name.substr(1))
                                                      : std::nullopt)
            value += QString::fromUcs4(&*code, 1).toStdString();
        else {
            *reason = QStringLiteral("unknown reference in the attribute value \"%1\"")
                          .arg(QString::fromUtf8(raw).left(80));
            return std::nullopt;
        }
        // end is not null here; the loop's ++p then steps past the ';'.
        p = end;
    }
    return value;
}

} // namespace xml_text
