// ASDU and CP56Time2a codec against octet strings worked out by hand from
// the standard's field layouts.
#include "iec60870/asdu.h"

#include <QDate>
#include <QTest>

using namespace iec60870;

// Lets Asdu be a QTest data column, as asdu_data uses it.
Q_DECLARE_METATYPE(iec60870::Asdu)

namespace {

QByteArray hex(const char *text)
{
    // Spaces only group the octets for reading and are removed before parsing.
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

CP56Time2a time(int year, int month, int day, int dow, int hour, int minute, int ms,
                bool iv = false, bool su = false)
{
    CP56Time2a t;
    t.year = uint8_t(year - 2000);
    t.month = uint8_t(month);
    t.dayOfMonth = uint8_t(day);
    t.dayOfWeek = uint8_t(dow);
    t.hour = uint8_t(hour);
    t.minute = uint8_t(minute);
    t.milliseconds = uint16_t(ms);
    t.invalid = iv;
    t.summerTime = su;
    return t;
}

// The result of addObject is ignored, so each row relies on its objects fitting; a dropped object
// would show up as an encoding mismatch.
Asdu make(TypeId type, Cot cot, uint16_t ca, std::initializer_list<InformationObject> objects,
          bool negative = false, bool test = false)
{
    Asdu asdu(type, cot, ca, negative, test);
    for (const InformationObject &o : objects)
        asdu.addObject(o);
    return asdu;
}

// Adds a time tag to an object from any factory, for the command types that carry one.
InformationObject withTime(InformationObject o, const CP56Time2a &t)
{
    o.time = t;
    return o;
}

// Double commands and regulating-step commands both keep their state in dcs, so one helper serves
// both.
InformationObject withDcs(uint32_t ioa, uint8_t dcs)
{
    InformationObject o;
    o.ioa = ioa;
    o.dcs = dcs;
    return o;
}

// Saturday is day 6 in the numbering the time helper expects.
const CP56Time2a Y2000 = time(2000, 1, 1, 6, 0, 0, 0); // 00 00 00 00 c1 01 00

} // namespace

class TestCodec : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void asdu_data();
    void asdu();
    void decodeRejects_data();
    void decodeRejects();
    void unknownTypeIsKeptForMirroring();
    void sequenceOfObjects();
    void capacity_data();
    void capacity();
    void normalizedValueRange_data();
    void normalizedValueRange();
    void timeFromMilliseconds_data();
    void timeFromMilliseconds();
    void timeFlagsAndRanges();
    void dayOfWeekEveryDayOfTheCentury();
};

// Each row pairs hand-worked octets with the same ASDU built from factories. asdu encodes the one
// and decodes the other, so every row checks both directions.
void TestCodec::asdu_data()
{
    QTest::addColumn<QByteArray>("octets");
    QTest::addColumn<Asdu>("asdu");

    QTest::newRow("M_SP_NA_1 on, invalid")
        << hex("01 01 03 00 01 00  01 00 00  81")
        << make(TypeId::M_SP_NA_1, Cot::Spontaneous, 1,
                {InformationObject::singlePoint(1, true, QualityInvalid)});
    QTest::newRow("M_ME_NC_1 12.5 interrogated, CA 0x1234, IOA 0x010203")
        << hex("0d 01 14 00 34 12  03 02 01  00 00 48 41 00")
        << make(TypeId::M_ME_NC_1, Cot::InterrogatedByStation, 0x1234,
                {InformationObject::measuredShort(0x010203, 12.5f, QualityGood)});
    QTest::newRow("M_SP_TB_1 off, not topical, 2024-04-05 Fri 15:00")
        << hex("1e 01 03 00 02 00  0f 00 00  40  00 00 00 0f a5 04 18")
        << make(TypeId::M_SP_TB_1, Cot::Spontaneous, 2,
                {InformationObject::singlePointWithTime(15, false, QualityNotTopical,
                                                        time(2024, 4, 5, 5, 15, 0, 0))});
    QTest::newRow("M_ME_TF_1 -1.5 invalid, 2023-12-31 Sun 23:59:59.999")
        << hex("24 01 03 00 01 00  2c 01 00  00 00 c0 bf 80  5f ea 3b 17 ff 0c 17")
        << make(TypeId::M_ME_TF_1, Cot::Spontaneous, 1,
                {InformationObject::measuredShortWithTime(300, -1.5f, QualityInvalid,
                                                          time(2023, 12, 31, 7, 23, 59, 59999))});
    QTest::newRow("M_ME_TF_1 two objects, overflow")
        << hex("24 02 03 00 01 00  01 00 00  00 00 80 3f 01  00 00 00 00 c1 01 00"
               "  02 00 00  00 00 00 40 00  00 00 00 00 c1 01 00")
        << make(TypeId::M_ME_TF_1, Cot::Spontaneous, 1,
                {InformationObject::measuredShortWithTime(1, 1.0f, QualityOverflow, Y2000),
                 InformationObject::measuredShortWithTime(2, 2.0f, QualityGood, Y2000)});
    QTest::newRow("C_SC_NA_1 on")
        << hex("2d 01 06 00 01 00  05 00 00  01")
        << make(TypeId::C_SC_NA_1, Cot::Activation, 1, {InformationObject::singleCommand(5, true)});
    // Select and QU come from singleCommand's extra arguments; the final true sets the negative
    // flag.
    QTest::newRow("C_SC_NA_1 select, QU 1, negative con")
        << hex("2d 01 47 00 01 00  05 00 00  85")
        << make(TypeId::C_SC_NA_1, Cot::ActivationCon, 1,
                {InformationObject::singleCommand(5, true, true, 1)}, true);
    QTest::newRow("C_DC_NA_1 on")
        << hex("2e 01 06 00 01 00  05 00 00  02")
        << make(TypeId::C_DC_NA_1, Cot::Activation, 1, {withDcs(5, 2)});
    QTest::newRow("C_RC_NA_1 lower")
        << hex("2f 01 06 00 01 00  05 00 00  01")
        << make(TypeId::C_RC_NA_1, Cot::Activation, 1, {withDcs(5, 1)});
    QTest::newRow("C_SE_NA_1 0.5")
        << hex("30 01 06 00 01 00  0a 00 00  00 40 00")
        << make(TypeId::C_SE_NA_1, Cot::Activation, 1,
                {InformationObject::setpointNormalized(10, 0.5f)});
    // The test flag is make's last argument.
    QTest::newRow("C_SE_NA_1 -1.0, test bit")
        << hex("30 01 86 00 01 00  0a 00 00  00 80 00")
        << make(TypeId::C_SE_NA_1, Cot::Activation, 1,
                {InformationObject::setpointNormalized(10, -1.0f)}, false, true);
    QTest::newRow("C_SE_NB_1 -2 select")
        << hex("31 01 06 00 01 00  0a 00 00  fe ff 80")
        << make(TypeId::C_SE_NB_1, Cot::Activation, 1,
                {InformationObject::setpointScaled(10, -2, true)});
    QTest::newRow("C_SE_NC_1 12.5")
        << hex("32 01 06 00 01 00  0a 00 00  00 00 48 41 00")
        << make(TypeId::C_SE_NC_1, Cot::Activation, 1,
                {InformationObject::setpointShort(10, 12.5f)});
    QTest::newRow("C_BO_NA_1 5")
        << hex("33 01 06 00 01 00  0a 00 00  05 00 00 00")
        << make(TypeId::C_BO_NA_1, Cot::Activation, 1, {InformationObject::bitstring32(10, 5)});
    QTest::newRow("C_SC_TA_1")
        << hex("3a 01 06 00 01 00  05 00 00  01  00 00 00 00 c1 01 00")
        << make(TypeId::C_SC_TA_1, Cot::Activation, 1,
                {withTime(InformationObject::singleCommand(5, true), Y2000)});
    QTest::newRow("C_DC_TA_1")
        << hex("3b 01 06 00 01 00  05 00 00  01  00 00 00 00 c1 01 00")
        << make(TypeId::C_DC_TA_1, Cot::Activation, 1, {withTime(withDcs(5, 1), Y2000)});
    QTest::newRow("C_RC_TA_1")
        << hex("3c 01 06 00 01 00  05 00 00  02  00 00 00 00 c1 01 00")
        << make(TypeId::C_RC_TA_1, Cot::Activation, 1, {withTime(withDcs(5, 2), Y2000)});
    QTest::newRow("C_SE_TA_1")
        << hex("3d 01 06 00 01 00  0a 00 00  00 40 00  00 00 00 00 c1 01 00")
        << make(TypeId::C_SE_TA_1, Cot::Activation, 1,
                {withTime(InformationObject::setpointNormalized(10, 0.5f), Y2000)});
    QTest::newRow("C_SE_TB_1")
        << hex("3e 01 06 00 01 00  0a 00 00  64 00 00  00 00 00 00 c1 01 00")
        << make(TypeId::C_SE_TB_1, Cot::Activation, 1,
                {withTime(InformationObject::setpointScaled(10, 100), Y2000)});
    QTest::newRow("C_SE_TC_1")
        << hex("3f 01 06 00 01 00  0a 00 00  00 00 80 3f 00  00 00 00 00 c1 01 00")
        << make(TypeId::C_SE_TC_1, Cot::Activation, 1,
                {withTime(InformationObject::setpointShort(10, 1.0f), Y2000)});
    QTest::newRow("C_BO_TA_1")
        << hex("40 01 06 00 01 00  0a 00 00  01 00 00 80  00 00 00 00 c1 01 00")
        << make(TypeId::C_BO_TA_1, Cot::Activation, 1,
                {withTime(InformationObject::bitstring32(10, 0x80000001u), Y2000)});
    QTest::newRow("C_IC_NA_1 station")
        << hex("64 01 06 00 01 00  00 00 00  14")
        << make(TypeId::C_IC_NA_1, Cot::Activation, 1,
                {InformationObject::interrogation(0, QoiStation)});
    QTest::newRow("C_RD_NA_1")
        << hex("66 01 05 00 01 00  0a 00 00")
        << make(TypeId::C_RD_NA_1, Cot::Request, 1, {InformationObject::read(10)});
    QTest::newRow("C_CS_NA_1 2099-12-31 Thu with IV and SU")
        << hex("67 01 06 00 ff ff  00 00 00  5f ea bb 97 9f 0c 63")
        << make(TypeId::C_CS_NA_1, Cot::Activation, 0xffff,
                {InformationObject::clockSync(0, time(2099, 12, 31, 4, 23, 59, 59999, true, true))});
    QTest::newRow("C_TS_TA_1 TSC 0xabcd")
        << hex("6b 01 06 00 01 00  00 00 00  cd ab  00 00 00 00 c1 01 00")
        << make(TypeId::C_TS_TA_1, Cot::Activation, 1,
                {InformationObject::testCommand(0, 0xabcd, Y2000)});
}

void TestCodec::asdu()
{
    QFETCH(QByteArray, octets);
    QFETCH(Asdu, asdu);

    // Every row's objects were accepted, so no row can pass while holding nothing.
    QVERIFY(!asdu.isEmpty());
    // Compared as spaced hex, so a mismatch prints readable octets.
    QCOMPARE(asdu.encode().toHex(' '), octets.toHex(' '));

    QString error;
    // error is filled when decode returns no value, and it is printed as the failure message.
    const std::optional<Asdu> decoded = Asdu::decode(octets, &error);
    QVERIFY2(decoded, qPrintable(error));
    QCOMPARE(int(decoded->type()), int(asdu.type()));
    QCOMPARE(int(decoded->cot()), int(asdu.cot()));
    QCOMPARE(decoded->isNegative(), asdu.isNegative());
    QCOMPARE(decoded->isTest(), asdu.isTest());
    QCOMPARE(decoded->ca(), asdu.ca());
    QCOMPARE(decoded->objectCount(), asdu.objectCount());
    // Fields are compared one by one, so a failure names the field that differs.
    for (int i = 0; i < asdu.objectCount(); ++i) {
        const InformationObject &got = decoded->objects()[size_t(i)];
        const InformationObject &want = asdu.objects()[size_t(i)];
        QCOMPARE(got.ioa, want.ioa);
        QCOMPARE(got.floatValue, want.floatValue);
        QCOMPARE(got.scaledValue, want.scaledValue);
        QCOMPARE(got.bits, want.bits);
        QCOMPARE(got.state, want.state);
        QCOMPARE(got.dcs, want.dcs);
        QCOMPARE(got.quality, want.quality);
        QCOMPARE(got.qualifier, want.qualifier);
        QCOMPARE(got.select, want.select);
        QCOMPARE(got.testSequence, want.testSequence);
        QCOMPARE(got.time.has_value(), want.time.has_value());
        // Times are compared only when the expected object has one, after the presence check
        // above.
        if (want.time)
            QVERIFY(*got.time == *want.time);
    }
    // The payload is everything after the header; checking it against the input shows that decode
    // keeps the object octets it parsed.
    QCOMPARE(decoded->payload(), octets.mid(Asdu::HeaderSize));
}

void TestCodec::decodeRejects_data()
{
    // Each row breaks the format in one way: truncation of the header, an object, the count or the
    // sequence, a spare octet, or a size above 249 octets. The 250 copies of one octet fail on
    // length alone.
    QTest::addColumn<QByteArray>("octets");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("header cut") << hex("0d 01 03 00 01");
    QTest::newRow("object cut") << hex("0d 01 03 00 01 00  01 00 00  00 00 48");
    QTest::newRow("count says two, one present") << hex("0d 02 03 00 01 00  01 00 00  00 00 48 41 00");
    QTest::newRow("octet left over") << hex("2d 01 06 00 01 00  05 00 00  01 ff");
    QTest::newRow("sequence cut") << hex("0d 83 03 00 01 00  01 00 00  00 00 48 41 00");
    QTest::newRow("longer than 249") << QByteArray(250, '\x01');
}

void TestCodec::decodeRejects()
{
    QFETCH(QByteArray, octets);
    QString error;
    // A rejection is an empty optional, and it must come with a reason.
    QVERIFY(!Asdu::decode(octets, &error));
    QVERIFY(!error.isEmpty());
}

void TestCodec::unknownTypeIsKeptForMirroring()
{
    // Even for an unknown type, decode yields an ASDU that holds the raw object octets.
    const QByteArray octets = hex("7f 02 06 00 01 00  01 02 03 04 05");
    std::optional<Asdu> asdu = Asdu::decode(octets);
    QVERIFY(asdu);
    QCOMPARE(QString(typeIdToString(asdu->type())), QString("UNKNOWN"));
    QVERIFY(!asdu->isEmpty());
    // Adding objects is refused, so only the raw octets can be sent back.
    QVERIFY(!asdu->addObject(InformationObject::read(1)));
    asdu->setCot(Cot::UnknownTypeId);
    asdu->setNegative(true);
    // Only the cause and the negative flag change; the five raw octets go out exactly as they were
    // received.
    QCOMPARE(asdu->encode().toHex(' '), hex("7f 02 6c 00 01 00  01 02 03 04 05").toHex(' '));
}

void TestCodec::sequenceOfObjects()
{
    // SQ = 1: one IOA for the first element, the next ones count up.
    const QByteArray octets = hex("0d 82 14 00 01 00  64 00 00  00 00 80 3f 00  00 00 00 40 00");
    const std::optional<Asdu> asdu = Asdu::decode(octets);
    QVERIFY(asdu);
    QCOMPARE(asdu->objectCount(), 2);
    // The second element carries no IOA of its own, and decode gives it 100 + 1.
    QCOMPARE(asdu->objects()[0].ioa, 100u);
    QCOMPARE(asdu->objects()[1].ioa, 101u);
    QCOMPARE(asdu->objects()[1].floatValue, 2.0f);
    // Re-encoding yields the same octets, so the ASDU keeps the sequence form instead of writing
    // one IOA per object.
    QCOMPARE(asdu->encode(), octets);
}

void TestCodec::capacity_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("objectSize");
    QTest::addColumn<int>("fits");
    // (249 - 6) / object size
    QTest::newRow("M_SP_NA_1") << int(TypeId::M_SP_NA_1) << 4 << 60;
    // 243 / 8 = 30, with 3 octets left over, too few for another object.
    QTest::newRow("M_ME_NC_1") << int(TypeId::M_ME_NC_1) << 8 << 30;
    QTest::newRow("M_SP_TB_1") << int(TypeId::M_SP_TB_1) << 11 << 22;
    QTest::newRow("M_ME_TF_1") << int(TypeId::M_ME_TF_1) << 15 << 16;
    // 243 / 3 = 81 exactly; the other rows leave a remainder, for example 243 / 11 = 22 with 1
    // left for M_SP_TB_1.
    QTest::newRow("C_RD_NA_1") << int(TypeId::C_RD_NA_1) << 3 << 81;
    QTest::newRow("C_CS_NA_1") << int(TypeId::C_CS_NA_1) << 10 << 24;
}

void TestCodec::capacity()
{
    QFETCH(int, type);
    QFETCH(int, objectSize);
    QFETCH(int, fits);
    // The table's sizes must also be what encodedObjectSize reports.
    QCOMPARE(encodedObjectSize(TypeId(type)), objectSize);
    Asdu asdu(TypeId(type), Cot::Spontaneous, 1);
    int added = 0;
    // measuredShortWithTime is used for every type because only the count matters: the space an
    // object takes follows the ASDU's type. addObject returns false at the first object that would
    // pass the limit.
    while (asdu.addObject(InformationObject::measuredShortWithTime(uint32_t(added), 1.0f, 0, {})))
        ++added;
    QCOMPARE(added, fits);
    // The full ASDU stays within MaxSize and still decodes.
    QVERIFY(asdu.encode().size() <= Asdu::MaxSize);
    QVERIFY(Asdu::decode(asdu.encode()));
    // After clearObjects the ASDU is empty and accepts objects again.
    asdu.clearObjects();
    QVERIFY(asdu.isEmpty());
    QVERIFY(asdu.addObject(InformationObject::read(1)));
}

void TestCodec::normalizedValueRange_data()
{
    // The expected raw value is value × 32768, held within -32768..32767.
    QTest::addColumn<float>("value");
    QTest::addColumn<int>("raw");
    QTest::newRow("-1") << -1.0f << -32768;
    QTest::newRow("0") << 0.0f << 0;
    // 0.99997 × 32768 = 32767.02, which gives 32767.
    QTest::newRow("just below 1") << 0.99997f << 32767;
    // 1.0 × 32768 = 32768 is one past the top, so it saturates to 32767.
    QTest::newRow("1 saturates") << 1.0f << 32767;
    QTest::newRow("2 saturates") << 2.0f << 32767;
    QTest::newRow("-3 saturates") << -3.0f << -32768;
}

void TestCodec::normalizedValueRange()
{
    QFETCH(float, value);
    QFETCH(int, raw);
    // For a normalized setpoint, the raw integer is kept in scaledValue.
    QCOMPARE(int(InformationObject::setpointNormalized(1, value).scaledValue), raw);
}

void TestCodec::timeFromMilliseconds_data()
{
    // ms counts milliseconds since the Unix epoch in UTC, matching the times in the row names.
    QTest::addColumn<qulonglong>("ms");
    QTest::addColumn<QByteArray>("octets");
    QTest::newRow("2000-01-01 Sat 00:00") << 946684800000ull << hex("00 00 00 00 c1 01 00");
    QTest::newRow("2024-02-29 Thu 12:34:56.789")
        << 1709210096789ull << hex("d5 dd 22 0c 9d 02 18");
    QTest::newRow("2024-04-05 Fri 15:00") << 1712329200000ull << hex("00 00 00 0f a5 04 18");
    QTest::newRow("2099-12-31 Thu 23:59:59.999")
        << 4102444799999ull << hex("5f ea 3b 17 9f 0c 63");
}

void TestCodec::timeFromMilliseconds()
{
    QFETCH(qulonglong, ms);
    QFETCH(QByteArray, octets);
    // The conversion runs both ways: from the count to octets, then from the expected octets back
    // to the same count.
    const CP56Time2a t = CP56Time2a::fromMsTimestamp(ms);
    QCOMPARE(t.encode().toHex(' '), octets.toHex(' '));
    QCOMPARE(qulonglong(CP56Time2a::decode(octets.constData()).toMsTimestamp()), ms);
}

void TestCodec::timeFlagsAndRanges()
{
    // IV and SU travel in the top bits of the minute and hour octets and do
    // not disturb the fields or the millisecond count.
    const QByteArray flagged = hex("d5 dd a2 8c 9d 02 18");
    const CP56Time2a t = CP56Time2a::decode(flagged.constData());
    QVERIFY(t.invalid);
    QVERIFY(t.summerTime);
    QCOMPARE(int(t.minute), 34);
    QCOMPARE(int(t.hour), 12);
    QCOMPARE(int(t.dayOfWeek), 4);
    QCOMPARE(t.toMsTimestamp(), 1709210096789ull);
    QCOMPARE(t.encode(), flagged);
    // Clearing the flags makes the value compare unequal, so the flags take part in ==, and the
    // encoded octets lose only those top bits.
    CP56Time2a cleared = t;
    cleared.invalid = false;
    cleared.summerTime = false;
    QVERIFY(cleared != t);
    QCOMPARE(cleared.encode(), hex("d5 dd 22 0c 9d 02 18"));
}

void TestCodec::dayOfWeekEveryDayOfTheCentury()
{
    // Every day of the hundred years is checked, 36525 of them with the 25 leap years, at a fixed
    // time whose seconds and milliseconds give 9 × 1000 + 123 = 9123.
    const QDate last(2099, 12, 31);
    for (QDate d(2000, 1, 1); d <= last; d = d.addDays(1)) {
        const qint64 ms = QDateTime(d, QTime(13, 7, 9, 123), Qt::UTC).toMSecsSinceEpoch();
        const CP56Time2a t = CP56Time2a::fromMsTimestamp(quint64(ms));
        // QFAIL names the first date that goes wrong, so no row per day is needed.
        if (t.year != d.year() - 2000 || t.month != d.month() || t.dayOfMonth != d.day()
            || t.dayOfWeek != d.dayOfWeek() || t.hour != 13 || t.minute != 7
            || t.milliseconds != 9123)
            QFAIL(qPrintable(d.toString(Qt::ISODate)));
        if (t.toMsTimestamp() != quint64(ms))
            QFAIL(qPrintable("back to ms: " + d.toString(Qt::ISODate)));
    }
}

// No application object is created, because the codec needs no event loop.
QTEST_APPLESS_MAIN(TestCodec)
#include "tst_iec60870_codec.moc"
