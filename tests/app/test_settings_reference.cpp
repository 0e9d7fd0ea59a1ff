// docs/settings.md against the code: every key of iec_settings.ini that the
// daemon reads (its one key table) is in the reference and in the example
// file; every element and attribute of meters_for_scada.xml as the daemon
// writes it, and every name of the settings read document, is in the
// reference.
#include "app/settings_keys.h"
#include "config/iec_controller_configurator.h"
#include "config/meters_file_writer.h"
#include "config/settings_document.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

QString source_file(const QString &name)
{
    QFile file(qEnvironmentVariable("IEC_SOURCE_DIR") + "/" + name);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The text of the reference from the heading that contains `heading` to the next heading
// of the same or a higher level.
QString section(const QString &doc, const QString &heading)
{
    const QRegularExpression start("^(#+) .*" + QRegularExpression::escape(heading) + ".*$",
                                   QRegularExpression::MultilineOption);
    const QRegularExpressionMatch found = start.match(doc);
    if (!found.hasMatch())
        return QString();
    const int level = found.captured(1).size();
    const QRegularExpression next(QStringLiteral("^#{1,%1} ").arg(level), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch end = next.match(doc, found.capturedEnd());
    return doc.mid(found.capturedStart(), end.hasMatch() ? end.capturedStart() - found.capturedStart() : -1);
}

// The lines of an INI text from "[group]" to the next group.
QString ini_group(const QString &ini, const char *group)
{
    const int start = ini.indexOf(QStringLiteral("\n[%1]\n").arg(group));
    if (start < 0)
        return QString();
    const int end = ini.indexOf("\n[", start + 1);
    return ini.mid(start, end < 0 ? -1 : end - start);
}

// A configuration with every kind of element: the default meter, one parameter with a child.
MeterConfiguration full_configuration()
{
    MeterConfiguration config;
    Meter meter = IEC_Controller_Configurator::create_default_list_parameters_for_meter(8088080, 1000, -1);
    MeterParams child;
    child.iec_address = 5000;
    meter.meter_params[0].internal_params.append(child);
    config.meters.insert(meter.modem_id, meter);
    return config;
}

void collect_json_names(const QJsonValue &value, QSet<QString> &names)
{
    static const QRegularExpression data_key("^([0-9]+|[0-9A-F]{12})$"); // modem numbers, OBIS codes
    if (value.isArray()) {
        for (const QJsonValue &item : value.toArray())
            collect_json_names(item, names);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!data_key.match(it.key()).hasMatch())
                names.insert(it.key());
            collect_json_names(it.value(), names);
        }
    }
}

} // namespace

class TestSettingsReference : public QObject {
    Q_OBJECT

    QString doc;

private Q_SLOTS:
    void initTestCase()
    {
        doc = source_file("docs/settings.md");
        QVERIFY(!doc.isEmpty());
    }

    void everyIniKeyInReferenceAndExample()
    {
        const QString example_path = qEnvironmentVariable("IEC_SOURCE_DIR") + "/docs/iec_settings.ini";
        const QString example = source_file("docs/iec_settings.ini");
        QVERIFY(!example.isEmpty());
        for (const SettingsKey &key : settings_keys()) {
            const QString group = section(doc, QStringLiteral("`[%1]`").arg(key.group));
            QVERIFY2(group.contains(QStringLiteral("| `%1` |").arg(key.name)),
                     qPrintable(QStringLiteral("[%1] %2 not in docs/settings.md").arg(key.group, key.name)));
            const QString example_group = ini_group(example, key.group);
            QVERIFY2(QRegularExpression(QStringLiteral("^;?%1=").arg(key.name), QRegularExpression::MultilineOption)
                         .match(example_group)
                         .hasMatch(),
                     qPrintable(QStringLiteral("[%1] %2 not in docs/iec_settings.ini").arg(key.group, key.name)));
        }
        // And the example holds nothing the daemon does not read.
        const QSettings settings(example_path, QSettings::IniFormat);
        QCOMPARE(settings.status(), QSettings::NoError);
        for (const QString &key : settings.allKeys()) {
            const QString group = key.section('/', 0, 0);
            const QString name = key.section('/', 1);
            QVERIFY2(std::any_of(settings_keys().begin(), settings_keys().end(),
                                 [&](const SettingsKey &k) { return group == k.group && name == k.name; }),
                     qPrintable(key));
        }
    }

    void everyXmlNameInReference()
    {
        const std::optional<QByteArray> text = meters_file_text(full_configuration());
        QVERIFY(text);
        const QString xml_part = section(doc, "`meters_for_scada.xml`");
        QXmlStreamReader reader(*text);
        QSet<QString> names;
        if (reader.readNextStartElement()) { // the root, whose name the reader does not ask
            while (!reader.atEnd()) {
                if (reader.readNext() != QXmlStreamReader::StartElement)
                    continue;
                names.insert(reader.name().toString());
                for (const QXmlStreamAttribute &attribute : reader.attributes())
                    names.insert(attribute.name().toString());
            }
        }
        QVERIFY(!reader.hasError());
        QVERIFY(names.contains("internal_param") && names.contains("GrU_delta"));
        for (const QString &name : names)
            QVERIFY2(xml_part.contains("`" + name + "`"), qPrintable(name + " not in docs/settings.md"));
    }

    void everyJsonNameInReference()
    {
        MeterConfiguration config = full_configuration();
        QSet<QString> names;
        collect_json_names(settings_read_document(config), names);
        QVERIFY(names.contains("gr_u_delta") && names.contains("internal_params"));
        for (const QString &name : names)
            QVERIFY2(doc.contains("`" + name + "`"), qPrintable(name + " not in docs/settings.md"));
    }
};

QTEST_GUILESS_MAIN(TestSettingsReference)
#include "test_settings_reference.moc"
