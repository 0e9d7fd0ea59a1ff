#include <QtTest>

#include <QBuffer>
#include <QXmlStreamReader>

#include <cstring>

#include "config/plain_xml_reader.h"

namespace {

// Hands out the text a few bytes per read, so that every kind of markup gets split
// between two reads somewhere.
class TrickleDevice : public QIODevice {
public:
    TrickleDevice(const QByteArray &text, int step) : text_(text), step_(step)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 size = std::min<qint64>({max, step_, text_.size() - at_});
        std::memcpy(data, text_.constData() + at_, size_t(size));
        at_ += size;
        return size;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray text_;
    qint64 step_;
    qint64 at_ = 0;
};

// The current element and all in it, in document order with their attributes; elements
// named "skip" are skipped whole, as the meters file skips elements it does not know.
template <typename Reader>
QString element(Reader &reader)
{
    QString trace = '<' + reader.qualifiedName().toString();
    for (const auto &attribute : reader.attributes())
        trace += ' ' + attribute.qualifiedName().toString() + "=[" + attribute.value().toString() + ']';
    if (reader.qualifiedName() == QLatin1String("skip")) {
        reader.skipCurrentElement();
        return trace + '/';
    }
    trace += '>';
    while (reader.readNextStartElement())
        trace += element(reader);
    return trace + '/';
}

template <typename Reader>
QString walk(Reader &reader)
{
    return reader.readNextStartElement() ? element(reader) : QString();
}

QString plain_trace(QIODevice *device, bool *whole)
{
    PlainXmlReader reader(device);
    const QString trace = walk(reader);
    *whole = reader.readToEnd();
    return trace;
}

// A document of many meter elements, several slices long.
QByteArray large_document()
{
    QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE root>\n<root>\n";
    for (int i = 0; i < 20000; ++i) {
        text += QStringLiteral(" <meter_param modem_id=\"%1\" obis=\"1.0.%2.7.0.255\" multiplier=\"%3\"/>\n")
                    .arg(i)
                    .arg(i % 97)
                    .arg(QString(i % 13, 'x'))
                    .toLatin1();
        if (i % 1000 == 0)
            text += "<!-- block " + QByteArray::number(i) + " -->\n";
    }
    return text + "</root>\n";
}

} // namespace

class TestPlainXmlReader : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // What the quick reader takes it reads exactly as QXmlStreamReader does, however the
    // text arrives.
    void reads_as_qt_reads_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("written by the daemon")
            << QByteArray("<!DOCTYPE meters_params_for_scada>\n<meters_params_for_scada>\n"
                          " <meter_param modem_id=\"5\" asdu_ca=\"7\" obis=\"1.0.1.7.0.255\" multiplier=\"a&amp;b &lt;&gt;&quot;\">\n"
                          "  <internal_param iec_address=\"9\" is_send=\"1\"/>\n"
                          " </meter_param>\n"
                          " <common_params meter_timeout=\"600\"/>\n"
                          "</meters_params_for_scada>\n");
        QTest::newRow("declaration, comments, CRLF")
            << QByteArray("<?xml version='1.0' encoding='utf-8' standalone='yes'?>\r\n<!-- a - b -->\r\n"
                          "<r><!--x--><a v='1'/><!----></r>\r\n<!-- end -->");
        QTest::newRow("references and quotes")
            << QByteArray("<r a=\"&#9;&#10;&#13;&#65;&#x42;&#x6a;\" b='say \"hi\"' c=\"it&apos;s\" d=\"x>y\" e=\"\"/>");
        QTest::newRow("space around names and equals")
            << QByteArray("<r\n  a =\t\"1\"\n  b= '2' ><s  c = \"3\" /></r  >");
        QTest::newRow("skipped and nested")
            << QByteArray("<r><skip a=\"1\"><x><skip/></x><y b=\"2\"/></skip><z><w/></z></r>");
        QTest::newRow("many slices") << large_document();
    }
    void reads_as_qt_reads()
    {
        QFETCH(QByteArray, text);
        QXmlStreamReader qt(text);
        qt.setNamespaceProcessing(false);
        const QString expected = walk(qt);
        while (!qt.atEnd())
            qt.readNext();
        QVERIFY2(!qt.hasError(), qPrintable(qt.errorString()));

        QBuffer buffer(&text);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        bool whole = false;
        QCOMPARE(plain_trace(&buffer, &whole), expected);
        QVERIFY(whole);

        for (int step : {1, 2, 3, 7, 4093}) {
            if (step < 100 && text.size() > 4096)
                continue; // byte by byte, the long text would take seconds
            TrickleDevice trickle(text, step);
            QCOMPARE(plain_trace(&trickle, &whole), expected);
            QVERIFY(whole);
        }
    }

    // Well-formed or not, what the quick reader does not take is left to QXmlStreamReader.
    void leaves_the_rest_to_qt_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("no root") << QByteArray("<!-- only -->\n");
        QTest::newRow("cut short") << QByteArray("<r><a v=\"1\"/>");
        QTest::newRow("cut in a value") << QByteArray("<r><a v=\"1");
        QTest::newRow("wrong end tag") << QByteArray("<r><a></b></r>");
        QTest::newRow("second root") << QByteArray("<r/><r/>");
        QTest::newRow("text after root") << QByteArray("<r/>x");
        QTest::newRow("attribute twice") << QByteArray("<r a=\"1\" a=\"2\"/>");
        QTest::newRow("no space between attributes") << QByteArray("<r a=\"1\"b=\"2\"/>");
        QTest::newRow("unquoted value") << QByteArray("<r a=1/>");
        QTest::newRow("space inside the empty tag's end") << QByteArray("<r / >");
        QTest::newRow("attribute without value") << QByteArray("<r a/>");
        QTest::newRow("less-than in value") << QByteArray("<r a=\"<\"/>");
        QTest::newRow("unknown reference") << QByteArray("<r a=\"&nbsp;\"/>");
        QTest::newRow("unterminated reference") << QByteArray("<r a=\"&amp\"/>");
        QTest::newRow("reference to a control character") << QByteArray("<r a=\"&#1;\"/>");
        QTest::newRow("reference beyond ASCII") << QByteArray("<r a=\"&#233;\"/>");
        QTest::newRow("tab in value") << QByteArray("<r a=\"1\t2\"/>");
        QTest::newRow("newline in value") << QByteArray("<r a=\"1\n2\"/>");
        QTest::newRow("control character") << QByteArray("<r a=\"\x01\"/>");
        QTest::newRow("UTF-8 in value") << QByteArray("<r a=\"\xc2\xb5\"/>");
        QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf<r/>");
        QTest::newRow("text in an element") << QByteArray("<r>text</r>");
        QTest::newRow("reference in text") << QByteArray("<r>&amp;</r>");
        QTest::newRow("CDATA") << QByteArray("<r><![CDATA[x]]></r>");
        QTest::newRow("processing instruction") << QByteArray("<r><?pi x?></r>");
        QTest::newRow("namespace prefix") << QByteArray("<n:r xmlns:n=\"u\"/>");
        QTest::newRow("document type with a subset") << QByteArray("<!DOCTYPE r [<!ENTITY e \"x\">]><r/>");
        QTest::newRow("document type with a system id") << QByteArray("<!DOCTYPE r SYSTEM \"r.dtd\"><r/>");
        QTest::newRow("document type twice") << QByteArray("<!DOCTYPE r><!DOCTYPE r><r/>");
        QTest::newRow("double hyphen in comment") << QByteArray("<r><!-- a -- b --></r>");
        QTest::newRow("declaration not first") << QByteArray(" <?xml version=\"1.0\"?><r/>");
        QTest::newRow("other encoding") << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>");
        QTest::newRow("other version") << QByteArray("<?xml version=\"1.1\"?><r/>");
        QTest::newRow("reference in declaration") << QByteArray("<?xml version=\"1&#46;0\"?><r/>");
    }
    void leaves_the_rest_to_qt()
    {
        QFETCH(QByteArray, text);
        QBuffer buffer(&text);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        bool whole = true;
        plain_trace(&buffer, &whole);
        QVERIFY(!whole);
    }
};

QTEST_GUILESS_MAIN(TestPlainXmlReader)
#include "tst_plain_xml_reader.moc"
