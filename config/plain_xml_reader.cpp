/*
 * Reads a narrow kind of XML from a QIODevice in slices and returns start and end element tokens
 * with their attributes. readNext drives scanToken over bytes_ from pos_, and each scan answers
 * Done, More or Stop. More means the token is incomplete: fill appends the next slice and the same
 * scan is redone. Stop means the input is outside what this reader takes, and every later call
 * then returns Stop. Names and values are copied, widened to QChar, into text_, which each start
 * tag reuses from its beginning, so an element's attributes last only until the next start tag is
 * scanned; open names are stacked to match end tags.
 */
#include "config/plain_xml_reader.h"

#include <algorithm>
#include <cstring>

namespace {

// Read in slices, so that a large file never sits in memory whole.
constexpr size_t slice_size = 256 * 1024;
// A longer value is left to QXmlStreamReader.
constexpr size_t longest_value = 16 * 1024 * 1024;

bool is_space(char c)
{
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Printable ASCII and the whitespace XML allows.
bool is_text(char c)
{
    // Bytes from 0x80 up fail here, and names take only ASCII, so any non-ASCII byte in the
    // markup, such as multibyte UTF-8, leads to Stop.
    return (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t' || c == '\r';
}

bool is_name_start(char c)
{
    // ':' is not a name character, so a prefixed name such as xmlns:x stops the reader.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_name_char(char c)
{
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The character a reference between '&' and ';' stands for, or -1 for one this reader
// leaves to QXmlStreamReader.
int referenced_char(const char *name, size_t size)
{
    const auto is = [&](const char *text) {
        return size == std::strlen(text) && std::memcmp(name, text, size) == 0;
    };
    if (is("lt"))
        return '<';
    if (is("gt"))
        return '>';
    if (is("amp"))
        return '&';
    if (is("quot"))
        return '"';
    if (is("apos"))
        return '\'';
    // Besides the five predefined entities, only character references of at most eight characters,
    // counting '#' and 'x', are taken, which keeps code far from overflow. "#65" and "#x41" give
    // 'A', while "#X41" and "#128" give -1.
    if (size < 2 || size > 8 || name[0] != '#')
        return -1;
    const bool hex = name[1] == 'x';
    size_t i = hex ? 2 : 1;
    if (i == size)
        return -1;
    int code = 0;
    for (; i < size; ++i) {
        const char c = name[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return -1;
        code = code * (hex ? 16 : 10) + digit;
    }
    // Only printable ASCII, tab, newline and carriage return come back. scanValue writes them as
    // given, so "&#10;" puts a newline into a value where a raw newline would stop the reader.
    return code < 0x80 && is_text(char(code)) ? code : -1;
}

} // namespace

template <typename Name>
const PlainXmlAttribute *PlainXmlAttributes::find(const Name &qualified_name) const
{
    // A linear search; duplicates are refused while attributes are scanned, so at most one
    // matches.
    for (const PlainXmlAttribute &attribute : list_) {
        if (attribute.qualifiedName() == qualified_name)
            return &attribute;
    }
    return nullptr;
}

bool PlainXmlAttributes::hasAttribute(QLatin1String qualified_name) const
{
    return find(qualified_name) != nullptr;
}

bool PlainXmlAttributes::hasAttribute(const QString &qualified_name) const
{
    return find(qualified_name) != nullptr;
}

QStringRef PlainXmlAttributes::value(QLatin1String qualified_name) const
{
    const PlainXmlAttribute *attribute = find(qualified_name);
    return attribute ? attribute->value() : QStringRef();
}

QStringRef PlainXmlAttributes::value(const QString &qualified_name) const
{
    const PlainXmlAttribute *attribute = find(qualified_name);
    return attribute ? attribute->value() : QStringRef();
}

PlainXmlReader::PlainXmlReader(QIODevice *device) : device_(device)
{
}

// Also false at an end element, so reading children stops when their parent closes.
bool PlainXmlReader::readNextStartElement()
{
    for (;;) {
        switch (readNext()) {
        case Token::StartElement:
            return true;
        case Token::EndElement:
        case Token::EndDocument:
        case Token::Stop:
            return false;
        }
    }
}

void PlainXmlReader::skipCurrentElement()
{
    // Called just after a StartElement: depth counts that element, and the loop ends after its
    // matching end token, or earlier at end of document or Stop.
    int depth = 1;
    while (depth > 0) {
        switch (readNext()) {
        case Token::StartElement:
            ++depth;
            break;
        case Token::EndElement:
            --depth;
            break;
        case Token::EndDocument:
        case Token::Stop:
            return;
        }
    }
}

bool PlainXmlReader::readToEnd()
{
    for (;;) {
        switch (readNext()) {
        case Token::StartElement:
        case Token::EndElement:
            break;
        case Token::EndDocument:
            return true;
        case Token::Stop:
            return false;
        }
    }
}

PlainXmlReader::Token PlainXmlReader::readNext()
{
    if (stopped_)
        return Token::Stop;
    if (ended_)
        return Token::EndDocument;
    Token token = Token::Stop;
    // A self-closing tag was returned as StartElement. Its EndElement comes now without scanning,
    // so <a/> gives the same two tokens as <a></a>.
    if (empty_element_open_) {
        empty_element_open_ = false;
        token = Token::EndElement;
    } else {
        Scan scan;
        // Each More means the token runs past bytes_; fill appends a slice and the scan is redone
        // from pos_.
        while ((scan = scanToken(&token)) == Scan::More) {
            if (!fill()) {
                // Only whitespace was left after the root element.
                const bool whole = declaration_checked_ && root_read_ && open_name_sizes_.empty()
                                   && pos_ == bytes_.size();
                // Running out anywhere else stops the reader: before the declaration check or the
                // root, inside an element, or with one byte left over, since scanToken wants two
                // bytes before it looks at one.
                if (!whole)
                    return stop();
                token = Token::EndDocument;
                break;
            }
        }
        if (scan == Scan::Stop)
            return stop();
    }
    // The closed element's name is popped here rather than in scanEndTag, so the self-closing path
    // above pops it too.
    if (token == Token::EndElement) {
        open_names_.resize(open_names_.size() - open_name_sizes_.back());
        open_name_sizes_.pop_back();
    } else if (token == Token::EndDocument) {
        ended_ = true;
    }
    return token;
}

PlainXmlReader::Token PlainXmlReader::stop()
{
    stopped_ = true;
    return Token::Stop;
}

// Keeps the bytes from pos_ on and reads the next slice after them.
bool PlainXmlReader::fill()
{
    if (device_done_)
        return false;
    // Consumed bytes are dropped before appending, so bytes_ holds about one slice plus an
    // unfinished token and positions restart at 0. This is why names and values are copied out of
    // bytes_.
    bytes_.erase(0, pos_);
    pos_ = 0;
    if (!slice_)
        slice_.reset(new char[slice_size]);
    const qint64 got = device_->read(slice_.get(), slice_size);
    // A read error, which is a negative count, ends the input like end of file, and no further
    // read is tried.
    if (got <= 0)
        device_done_ = true;
    else
        bytes_.append(slice_.get(), size_t(got));
    return got > 0;
}

// Reads the markup at pos_ up to the next token; pos_ moves only past what was read whole.
PlainXmlReader::Scan PlainXmlReader::scanToken(Token *token)
{
    if (!declaration_checked_) {
        const Scan scan = scanDeclaration();
        if (scan != Scan::Done)
            return scan;
        declaration_checked_ = true;
    }
    const size_t size = bytes_.size();
    for (;;) {
        pos_ = skipSpace(pos_);
        // Two bytes are needed to tell the markup kind from the character after '<'.
        if (pos_ + 1 >= size)
            return Scan::More;
        // Any non-whitespace text, including text inside elements, stops the reader.
        if (bytes_[pos_] != '<')
            return Scan::Stop;
        size_t at = pos_;
        const char next = bytes_[pos_ + 1];
        if (next == '!') {
            if (pos_ + 2 >= size)
                return Scan::More;
            const bool doctype = bytes_[pos_ + 2] == 'D';
            // Only one doctype is allowed, and only before the root element.
            if (doctype && (root_read_ || doctype_read_))
                return Scan::Stop;
            // Other "<!" markup is taken as a comment, so a CDATA section fails scanComment's
            // "<!--" test. A processing instruction reaches scanStartTag and fails on its name.
            const Scan scan = doctype ? scanDoctype(&at) : scanComment(&at);
            doctype_read_ = doctype_read_ || (doctype && scan == Scan::Done);
            if (scan != Scan::Done)
                return scan;
            pos_ = at;
            continue;
        }
        const bool inside_root = !open_name_sizes_.empty();
        if (next == '/') {
            // An end tag with nothing open stops the reader, as does a second root element below.
            if (!inside_root)
                return Scan::Stop;
            const Scan scan = scanEndTag(&at);
            if (scan != Scan::Done)
                return scan;
            pos_ = at;
            *token = Token::EndElement;
            return Scan::Done;
        }
        if (root_read_ && !inside_root)
            return Scan::Stop;
        bool empty = false;
        const Scan scan = scanStartTag(&at, &empty);
        if (scan != Scan::Done)
            return scan;
        // The name is copied because fill may drop these bytes before the end tag arrives.
        open_names_.append(&bytes_[pos_ + 1], size_t(name_size_));
        open_name_sizes_.push_back(size_t(name_size_));
        pos_ = at;
        root_read_ = true;
        empty_element_open_ = empty;
        *token = Token::StartElement;
        return Scan::Done;
    }
}

// An XML declaration, if the document starts with one, must say version 1.0 and at most
// UTF-8 and standalone.
PlainXmlReader::Scan PlainXmlReader::scanDeclaration()
{
    if (bytes_.size() < 6)
        return Scan::More;
    // "<?xml" must be followed by whitespace, so "<?xml-stylesheet" is not taken for a
    // declaration; when there is no declaration, nothing is consumed.
    if (bytes_.compare(0, 5, "<?xml") != 0 || !is_space(bytes_[5]))
        return Scan::Done;
    // The pseudo-attributes use the element attribute list and text buffer, which the root's start
    // tag later clears.
    text_used_ = 0;
    attributes_.list_.clear();
    size_t at = 5;
    const Scan scan = scanAttributes(&at, nullptr);
    if (scan != Scan::Done)
        return scan;
    const std::vector<PlainXmlAttribute> &list = attributes_.list_;
    size_t i = 0;
    // The order is fixed: version "1.0" first, then an optional encoding of UTF-8 in any case,
    // then an optional standalone. So version="1.0" encoding="utf-8" passes and version="1.1"
    // stops.
    if (i == list.size() || list[i].qualifiedName() != QLatin1String("version")
        || list[i].value() != QLatin1String("1.0"))
        return Scan::Stop;
    ++i;
    if (i < list.size() && list[i].qualifiedName() == QLatin1String("encoding")) {
        if (list[i].value().compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) != 0)
            return Scan::Stop;
        ++i;
    }
    if (i < list.size() && list[i].qualifiedName() == QLatin1String("standalone")) {
        if (list[i].value() != QLatin1String("yes") && list[i].value() != QLatin1String("no"))
            return Scan::Stop;
        ++i;
    }
    if (i != list.size())
        return Scan::Stop;
    pos_ = at;
    return Scan::Done;
}

// A document type that only names the root element, as QDomDocument writes it.
PlainXmlReader::Scan PlainXmlReader::scanDoctype(size_t *at)
{
    const size_t size = bytes_.size();
    if (*at + 10 > size)
        return Scan::More;
    if (bytes_.compare(*at, 9, "<!DOCTYPE") != 0 || !is_space(bytes_[*at + 9]))
        return Scan::Stop;
    size_t i = skipSpace(*at + 10);
    size_t name_size = 0;
    // After the name only whitespace and '>' may come, so an external identifier or internal
    // subset stops the reader; <!DOCTYPE meters_params_for_scada> passes.
    const Scan scan = scanNameAndClose(&i, &name_size);
    if (scan == Scan::Done)
        *at = i;
    return scan;
}

PlainXmlReader::Scan PlainXmlReader::scanComment(size_t *at)
{
    const size_t size = bytes_.size();
    if (*at + 4 > size)
        return Scan::More;
    if (bytes_.compare(*at, 4, "<!--") != 0)
        return Scan::Stop;
    // Three bytes are needed to see "-->". A control or non-ASCII byte stops the reader, and "--"
    // is allowed only as the close, so <!-- a -- b --> stops.
    for (size_t i = *at + 4;; ++i) {
        if (i + 2 >= size)
            return Scan::More;
        if (!is_text(bytes_[i]))
            return Scan::Stop;
        if (bytes_[i] == '-' && bytes_[i + 1] == '-') {
            if (bytes_[i + 2] != '>')
                return Scan::Stop;
            *at = i + 3;
            return Scan::Done;
        }
    }
}

PlainXmlReader::Scan PlainXmlReader::scanStartTag(size_t *at, bool *empty)
{
    // The buffer and list are reset at each attempt, so a scan that returned More is simply
    // redone.
    text_used_ = 0;
    attributes_.list_.clear();
    size_t i = *at + 1;
    size_t name_size = 0;
    const Scan scan = scanName(&i, &name_size);
    if (scan != Scan::Done)
        return scan;
    const int name_at = reserve(int(name_size));
    QChar *name = text_.data() + name_at;
    for (size_t k = 0; k < name_size; ++k)
        name[k] = QLatin1Char(bytes_[*at + 1 + k]);
    name_size_ = int(name_size);
    const Scan attributes = scanAttributes(&i, empty);
    if (attributes == Scan::Done)
        *at = i;
    return attributes;
}

PlainXmlReader::Scan PlainXmlReader::scanEndTag(size_t *at)
{
    const size_t name_at = *at + 2;
    size_t i = name_at;
    size_t name_size = 0;
    const Scan scan = scanNameAndClose(&i, &name_size);
    if (scan != Scan::Done)
        return scan;
    const size_t open_size = open_name_sizes_.back();
    // The closing name must equal the innermost open name byte for byte, so <a><b></a> stops.
    if (name_size != open_size
        || open_names_.compare(open_names_.size() - open_size, open_size, bytes_, name_at, name_size) != 0)
        return Scan::Stop;
    *at = i;
    return Scan::Done;
}

// A name, then whitespace and '>'; *at moves past the '>'.
PlainXmlReader::Scan PlainXmlReader::scanNameAndClose(size_t *at, size_t *name_size)
{
    size_t i = *at;
    const Scan scan = scanName(&i, name_size);
    if (scan != Scan::Done)
        return scan;
    i = skipSpace(i);
    if (i >= bytes_.size())
        return Scan::More;
    if (bytes_[i] != '>')
        return Scan::Stop;
    *at = i + 1;
    return Scan::Done;
}

// The attributes up to the tag's end: "?>" for the declaration (empty is null there),
// otherwise ">" or "/>".
PlainXmlReader::Scan PlainXmlReader::scanAttributes(size_t *at, bool *empty)
{
    const bool declaration = empty == nullptr;
    const size_t size = bytes_.size();
    size_t i = *at;
    for (;;) {
        // spaced_from marks where whitespace began. Each attribute must follow at least one space,
        // so <a x="1"y="2"> stops.
        const size_t spaced_from = i;
        i = skipSpace(i);
        if (i + 1 >= size)
            return Scan::More;
        const char c = bytes_[i];
        if (declaration && c == '?') {
            if (bytes_[i + 1] != '>')
                return Scan::Stop;
            *at = i + 2;
            return Scan::Done;
        }
        if (!declaration && (c == '>' || c == '/')) {
            if (c == '/' && bytes_[i + 1] != '>')
                return Scan::Stop;
            *empty = c == '/';
            *at = i + (c == '/' ? 2 : 1);
            return Scan::Done;
        }
        if (i == spaced_from)
            return Scan::Stop;

        const size_t name_from = i;
        size_t name_size = 0;
        Scan scan = scanName(&i, &name_size);
        if (scan != Scan::Done)
            return scan;
        i = skipSpace(i);
        if (i >= size)
            return Scan::More;
        if (bytes_[i] != '=')
            return Scan::Stop;
        ++i;
        i = skipSpace(i);
        if (i >= size)
            return Scan::More;
        // The name is reserved before the value, so the value starts right after it; the name
        // pointer is taken after reserve, which may reallocate text_.
        const int name_at = reserve(int(name_size));
        QChar *name = text_.data() + name_at;
        for (size_t k = 0; k < name_size; ++k)
            name[k] = QLatin1Char(bytes_[name_from + k]);
        const int value_at = text_used_;
        scan = scanValue(&i, !declaration);
        if (scan != Scan::Done)
            return scan;
        const PlainXmlAttribute attribute(&text_, name_at, int(name_size), value_at,
                                          text_used_ - value_at);
        // A repeated attribute name stops the reader.
        if (attributes_.find(attribute.qualifiedName()) != nullptr)
            return Scan::Stop;
        attributes_.list_.push_back(attribute);
    }
}

PlainXmlReader::Scan PlainXmlReader::scanName(size_t *at, size_t *size)
{
    size_t i = *at;
    if (i >= bytes_.size())
        return Scan::More;
    if (!is_name_start(bytes_[i]))
        return Scan::Stop;
    ++i;
    while (i < bytes_.size() && is_name_char(bytes_[i]))
        ++i;
    // A name that reaches the end of bytes_ returns More, since the next slice could continue it.
    if (i >= bytes_.size())
        return Scan::More;
    *size = i - *at;
    *at = i;
    return Scan::Done;
}

// A quoted value at *at, decoded after the text in use. The declaration takes no references.
PlainXmlReader::Scan PlainXmlReader::scanValue(size_t *at, bool references)
{
    const char quote = bytes_[*at];
    if (quote != '"' && quote != '\'')
        return Scan::Stop;
    const size_t from = *at + 1;
    // The closing quote must match the opening one, so the other quote may appear inside a value.
    const void *found = std::memchr(&bytes_[from], quote, bytes_.size() - from);
    if (found == nullptr)
        return bytes_.size() - from > longest_value ? Scan::Stop : Scan::More;
    const size_t to = size_t(static_cast<const char *>(found) - bytes_.data());
    if (to - from > longest_value)
        return Scan::Stop;
    // Room for the raw length is reserved. References only shorten the text, and text_used_ is
    // then set to what was written.
    const int value_at = reserve(int(to - from));
    QChar *out = text_.data() + value_at;
    int written = 0;
    for (size_t i = from; i < to; ++i) {
        const char c = bytes_[i];
        // A reference is decoded in place, so a="x&lt;y" gives x<y, while a raw '<' stops the
        // reader below.
        if (c == '&') {
            if (!references)
                return Scan::Stop;
            const void *semicolon = std::memchr(&bytes_[i], ';', to - i);
            if (semicolon == nullptr)
                return Scan::Stop;
            const size_t end = size_t(static_cast<const char *>(semicolon) - bytes_.data());
            // The reference name lies between '&' and the ';' found; an unknown or out-of-range
            // one stops the reader.
            const int code = referenced_char(&bytes_[i + 1], end - i - 1);
            if (code < 0)
                return Scan::Stop;
            out[written++] = QLatin1Char(char(code));
            i = end;
            continue;
        }
        // Whitespace other than a space is normalised in values; QXmlStreamReader does that.
        if (c == '<' || !is_text(c) || (c != ' ' && is_space(c)))
            return Scan::Stop;
        out[written++] = QLatin1Char(c);
    }
    text_used_ = value_at + written;
    *at = to + 1;
    return Scan::Done;
}

size_t PlainXmlReader::skipSpace(size_t at) const
{
    while (at < bytes_.size() && is_space(bytes_[at]))
        ++at;
    return at;
}

// Room for size more characters after the text in use; where it starts.
int PlainXmlReader::reserve(int size)
{
    const int at = text_used_;
    if (at + size > text_.size())
        text_.resize(std::max(at + size, 2 * text_.size() + 256));
    text_used_ = at + size;
    return at;
}
