#pragma once

#include <QIODevice>
#include <QString>
#include <QStringRef>

#include <memory>
#include <string>
#include <vector>

// One attribute of the element a PlainXmlReader stands on; valid until the reader moves on.
class PlainXmlAttribute {
public:
    PlainXmlAttribute(const QString *text, int name_at, int name_size, int value_at, int value_size)
        : text_(text), name_at_(name_at), name_size_(name_size), value_at_(value_at),
          value_size_(value_size)
    {
    }
    QStringRef qualifiedName() const { return QStringRef(text_, name_at_, name_size_); }
    QStringRef value() const { return QStringRef(text_, value_at_, value_size_); }

private:
    const QString *text_;
    int name_at_;
    int name_size_;
    int value_at_;
    int value_size_;
};

class PlainXmlAttributes {
public:
    using const_iterator = std::vector<PlainXmlAttribute>::const_iterator;
    const_iterator begin() const { return list_.begin(); }
    const_iterator end() const { return list_.end(); }

    bool hasAttribute(QLatin1String qualified_name) const;
    bool hasAttribute(const QString &qualified_name) const;
    // Empty when the element has no such attribute.
    QStringRef value(QLatin1String qualified_name) const;
    QStringRef value(const QString &qualified_name) const;

private:
    friend class PlainXmlReader;
    template <typename Name>
    const PlainXmlAttribute *find(const Name &qualified_name) const;

    std::vector<PlainXmlAttribute> list_;
};

// A quick reader for the XML this daemon writes: elements with attributes, comments, an
// XML declaration of version 1.0 in UTF-8, a document type naming only the root element,
// whitespace between tags, and the predefined and numeric character references of ASCII
// text. Anything else (text, CDATA, a document type with more in it,
// processing instructions, namespace prefixes, bytes beyond ASCII, malformed markup) stops
// it; the caller then reads the file with QXmlStreamReader, which knows all of XML and
// words the errors. Its calls are those of QXmlStreamReader, so one walker serves both.
class PlainXmlReader {
public:
    explicit PlainXmlReader(QIODevice *device);

    // Reads up to the next start element inside the current one: false at the current
    // element's end, or where this reader stops.
    bool readNextStartElement();
    // Reads past the end of the current element.
    void skipCurrentElement();
    // Of the start element last read.
    QStringRef qualifiedName() const { return QStringRef(&text_, 0, name_size_); }
    const PlainXmlAttributes &attributes() const { return attributes_; }

    // Reads the rest of the document: true when it was read whole, without a stop.
    bool readToEnd();

private:
    enum class Token { StartElement, EndElement, EndDocument, Stop };
    // What an attempt to read the markup at pos_ came to; More asks for more bytes.
    enum class Scan { Done, Stop, More };

    Token readNext();
    Token stop();
    bool fill();
    Scan scanToken(Token *token);
    Scan scanDeclaration();
    Scan scanDoctype(size_t *at);
    Scan scanComment(size_t *at);
    Scan scanStartTag(size_t *at, bool *empty);
    Scan scanEndTag(size_t *at);
    Scan scanAttributes(size_t *at, bool *empty);
    Scan scanNameAndClose(size_t *at, size_t *name_size);
    Scan scanName(size_t *at, size_t *size);
    size_t skipSpace(size_t at) const;
    Scan scanValue(size_t *at, bool references);
    int reserve(int size);

    QIODevice *device_;
    std::unique_ptr<char[]> slice_;
    // The bytes read and not yet taken, from pos_ on.
    std::string bytes_;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool device_done_ = false;
    bool declaration_checked_ = false;
    bool doctype_read_ = false;
    bool root_read_ = false;
    bool empty_element_open_ = false;
    bool stopped_ = false;
    bool ended_ = false;

    // Names of the open elements, one after the other.
    std::string open_names_;
    std::vector<size_t> open_name_sizes_;

    // The decoded name and attributes of the current start element.
    QString text_;
    int text_used_ = 0;
    int name_size_ = 0;
    PlainXmlAttributes attributes_;
};
