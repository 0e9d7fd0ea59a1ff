#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

// What an XML document must be that pugixml does not check: text in its declared encoding
// with only the characters XML allows, and attribute values whose references are the five
// predefined entities or characters. pugixml reads the markup; these rules keep a file that
// is no XML from being taken as one.
namespace xml_text {

// The document as UTF-8 (converted from a byte order mark's or a declaration's encoding);
// empty, with the reason, when its bytes are not text of that encoding or hold a character
// XML does not allow.
std::optional<QByteArray> as_utf8(QByteArray text, QString *reason);

// An attribute value read without its references resolved, with them resolved; empty, with
// the reason, for an entity other than the predefined five, a character reference XML does
// not allow, or a '<'.
std::optional<std::string> attribute_value(const char *raw, QString *reason);

// The line of the text that a byte offset is on, from 1.
int line_of(const QByteArray &text, qsizetype offset);

// Whether a raw attribute value has nothing to resolve (the usual case).
inline bool is_plain(const char *raw)
{
    for (; *raw; ++raw) {
        if (*raw == '&' || *raw == '<')
            return false;
    }
    return true;
}

} // namespace xml_text
