// The table of ASDU types in docs/interoperability.md against the station's own table, both
// ways: type, name, direction and the causes each way.
#include "iec104/station_types.h"

#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>

namespace {

// One table row: the name, monitor or control, and the causes each way as sorted integers.
struct Row {
    QString name;
    QString direction;
    QList<int> from_master;
    QList<int> from_station;

    bool operator==(const Row &other) const
    {
        return name == other.name && direction == other.direction && from_master == other.from_master
               && from_station == other.from_station;
    }
};

// Formats a row for failure messages, for example "M_SP_NA_1 monitor [] [3, 20]".
QString describe(const Row &row)
{
    const auto numbers = [](const QList<int> &causes) {
        QStringList out;
        for (int cause : causes)
            out << QString::number(cause);
        return out.join(", ");
    };
    return QStringLiteral("%1 %2 [%3] [%4]")
        .arg(row.name, row.direction, numbers(row.from_master), numbers(row.from_station));
}

// Sorting both sides makes the order in which causes are listed irrelevant to the comparison.
QList<int> sorted(const std::vector<iec60870::Cot> &causes)
{
    QList<int> out;
    for (iec60870::Cot cause : causes)
        out << int(cause);
    std::sort(out.begin(), out.end());
    return out;
}

// The cell "3, 6,7" gives [3, 6, 7] and an empty cell gives []. A text that is not a number
// becomes 0 through toInt.
QList<int> sorted(const QString &cell)
{
    QList<int> out;
    for (const QString &number : cell.trimmed().split(',', Qt::SkipEmptyParts))
        out << number.trimmed().toInt();
    std::sort(out.begin(), out.end());
    return out;
}

// The rows of the first table after the "ASDU types" heading, by type id.
QMap<int, Row> documented(const QString &doc)
{
    const int start = doc.indexOf(QRegularExpression("^#+ ASDU types$", QRegularExpression::MultilineOption));
    if (start < 0)
        return {};
    // The search starts at start + 1, so the section's own heading is not matched, and the section
    // ends at the next heading of any level.
    const int end = doc.indexOf(QRegularExpression("^#", QRegularExpression::MultilineOption), start + 1);
    const QString section = doc.mid(start, end < 0 ? -1 : end - start);
    // Only lines that start with "| number |" and end with "|" match, so the header and separator
    // rows are skipped.
    static const QRegularExpression type_row(R"(^\|\s*\d+\s*\|.*\|$)", QRegularExpression::MultilineOption);
    QMap<int, Row> rows;
    for (auto it = type_row.globalMatch(section); it.hasNext();) {
        const QStringList cells = it.next().captured(0).split('|');
        if (cells.size() != 7) // the empty ones at both ends, and five columns
            continue;
        // Backticks around the type name are removed so it compares with typeIdToString.
        const QString name = cells[2].trimmed().remove('`');
        rows.insert(cells[1].trimmed().toInt(),
                    {name, cells[3].trimmed(), sorted(cells[4]), sorted(cells[5])});
    }
    return rows;
}

} // namespace

class TestStationTypes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void documentedAsBuilt()
    {
        // IEC_SOURCE_DIR must point at the source tree, or the open fails.
        QFile file(qEnvironmentVariable("IEC_SOURCE_DIR") + "/docs/interoperability.md");
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QMap<int, Row> doc = documented(QString::fromUtf8(file.readAll()));
        QVERIFY(!doc.isEmpty());

        QMap<int, Row> code;
        for (const StationType &entry : station_types()) {
            // The built side is mapped into the same Row shape, with the direction spelled as it
            // appears in the document.
            code.insert(int(entry.type),
                        {QString::fromLatin1(iec60870::typeIdToString(entry.type)),
                         entry.direction == StationType::Direction::Monitor ? "monitor" : "control",
                         sorted(entry.from_master), sorted(entry.from_station)});
        }
        // Each built type must be documented with an equal row, and the second loop requires each
        // documented type to be built.
        for (auto it = code.cbegin(); it != code.cend(); ++it) {
            QVERIFY2(doc.contains(it.key()), qPrintable(QStringLiteral("type %1 (%2) built but not documented")
                                                            .arg(it.key())
                                                            .arg(it->name)));
            QVERIFY2(doc.value(it.key()) == *it, qPrintable(QStringLiteral("type %1: documented %2, built %3")
                                                                .arg(it.key())
                                                                .arg(describe(doc.value(it.key())),
                                                                     describe(*it))));
        }
        for (auto it = doc.cbegin(); it != doc.cend(); ++it)
            QVERIFY2(code.contains(it.key()), qPrintable(QStringLiteral("type %1 (%2) documented but not built")
                                                             .arg(it.key())
                                                             .arg(it->name)));
    }

};

QTEST_GUILESS_MAIN(TestStationTypes)
#include "tst_station_types.moc"
