// Peers we did not write: tshark decodes what our server sends, and a
// master built on scapy's IEC 104 layer runs a session against it.
#include "peer_waits.h"
#include "test_station.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace iec60870;

namespace {

// Where scapy_master_session.py is found.
const QString TestDir = QStringLiteral(IEC60870_TEST_DIR);

// 2024-04-05 15:00:00.123, Friday, summer time
CP56Time2a summerTime()
{
    // The count is in UTC. The SU flag is set on top of it and does not shift the fields, which
    // stay at 15:00 as tshark is expected to show.
    CP56Time2a t = CP56Time2a::fromMsTimestamp(1712329200123ull);
    t.summerTime = true;
    return t;
}

// 2023-12-31 23:59:59.999, Sunday, flagged invalid
CP56Time2a invalidTime()
{
    // IV is set after the conversion, and the fields keep the values the count gives them.
    CP56Time2a t = CP56Time2a::fromMsTimestamp(1704067199999ull);
    t.invalid = true;
    return t;
}

// The result of addObject is ignored; each ASDU here holds one or two objects.
Asdu asduOf(TypeId type, Cot cot, uint16_t ca, std::initializer_list<InformationObject> objects,
            bool negative = false)
{
    Asdu asdu(type, cot, ca, negative);
    for (const InformationObject &o : objects)
        asdu.addObject(o);
    return asdu;
}

QString run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    // The failure text names the program and its standard error, so a QCOMPARE against an empty
    // string prints why it failed.
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QStringLiteral("FAILED: ") + program + " " + p.readAllStandardError();
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

class TestPeers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tsharkDecodesWhatWeSend();
    void scapyMasterSession();
};

void TestPeers::tsharkDecodesWhatWeSend()
{
    if (QStandardPaths::findExecutable("tshark").isEmpty())
        QSKIP("tshark is not installed");
    TestStation station;
    const auto peer = startedPeer(station.port());
    QVERIFY(peer);
    // Exactly one connection is expected, the peer's, and the ASDUs go out on it.
    QCOMPARE(station.connections.size(), 1);
    Connection *c = station.connections.front();

    const QList<Asdu> sent = {
        asduOf(TypeId::M_SP_NA_1, Cot::Spontaneous, 7,
               {InformationObject::singlePoint(1001, true, QualityInvalid)}),
        asduOf(TypeId::M_ME_NC_1, Cot::InterrogatedByStation, 7,
               {InformationObject::measuredShort(1002, 12.5f, QualityNotTopical),
                InformationObject::measuredShort(1003, -3.25f, QualityGood)}),
        asduOf(TypeId::M_SP_TB_1, Cot::Spontaneous, 7,
               {InformationObject::singlePointWithTime(15, false, QualityGood, summerTime())}),
        asduOf(TypeId::M_ME_TF_1, Cot::Spontaneous, 65535,
               {InformationObject::measuredShortWithTime(300, 517.0f, QualityInvalid, invalidTime())}),
        asduOf(TypeId::C_SC_NA_1, Cot::ActivationTermination, 1,
               {InformationObject::singleCommand(5, true)}),
        asduOf(TypeId::C_SE_NA_1, Cot::ActivationCon, 1,
               {InformationObject::setpointNormalized(10, 0.5f)}),
        asduOf(TypeId::C_SE_NC_1, Cot::ActivationCon, 1,
               {InformationObject::setpointShort(11, 12.5f)}, true),
        asduOf(TypeId::C_BO_NA_1, Cot::ActivationCon, 1, {InformationObject::bitstring32(12, 5)}),
        asduOf(TypeId::C_RD_NA_1, Cot::UnknownCa, 1, {InformationObject::read(13)}, true),
        asduOf(TypeId::C_IC_NA_1, Cot::ActivationCon, 1,
               {InformationObject::interrogation(0, QoiStation)}),
        asduOf(TypeId::C_CS_NA_1, Cot::ActivationCon, 1,
               {InformationObject::clockSync(0, summerTime())}),
    };
    for (const Asdu &a : sent)
        QVERIFY(c->sendAsdu(a));
    // Waits until the peer has received one I-frame per ASDU.
    QTRY_COMPARE_WITH_TIMEOUT(peer->iFrameCount(), sent.size(), 15000);

    QTemporaryDir dir;
    QFile dump(dir.filePath("frames.txt"));
    QVERIFY(dump.open(QIODevice::WriteOnly));
    // Only I-format frames go into the dump. In IEC 104 the third octet of an APDU is the first
    // control octet, and its lowest bit is 0 only for I-format, so S and U frames are skipped and
    // line i of the output matches sent[i]. Each line starts at offset 0000, so text2pcap makes
    // every frame its own packet.
    for (const QByteArray &frame : peer->frames)
        if ((frame[2] & 0x01) == 0)
            dump.write("0000 " + frame.toHex(' ') + "\n");
    dump.close();
    const QString pcap = dir.filePath("frames.pcap");
    // -T wraps the frames in TCP with ports 2404 and 40000, the first being the port tshark
    // dissects as IEC 104; with -q a success prints nothing, which the comparison with an empty
    // string requires.
    QCOMPARE(run("text2pcap", {"-q", "-T", "2404,40000", dump.fileName(), pcap}), QString());

    const QStringList fields = {
        "typeid", "causetx", "nega", "addr", "ioa", "float", "normval", "bitstring", "qoi",
        "siq.spi", "qds", "siq.iv", "sco.on", "qos.se", "cp56time.ms", "cp56time.min",
        "cp56time.hour", "cp56time.day", "cp56time.dow", "cp56time.month", "cp56time.year",
        "cp56time.iv", "cp56time.su"};
    // tshark prints one line per packet with fields joined by |; a field with several values lists
    // them with commas, as in 1002,1003.
    QStringList args = {"-r", pcap, "-T", "fields", "-E", "separator=|"};
    for (const QString &f : fields)
        args << "-e" << "iec60870_asdu." + f;
    const QStringList decoded = run("tshark", args).split('\n', Qt::SkipEmptyParts);

    // typeid|cause|neg|CA|IOA|float|normval|bits|qoi|spi|qds|siq.iv|sco|se|ms|min|hour|day|dow|month|year|iv|su
    const QStringList expected = {
        "1|3|0|7|1001|||||1||1|||||||||||",
        "13|20|0|7|1002,1003|12.5,-3.25|||||0x40,0x00||||||||||||",
        "30|3|0|7|15|||||0||0|||123|0|15|5|5|4|24|0|1",
        "36|3|0|65535|300|517|||||0x80||||59999|59|23|31|7|12|23|1|0",
        "45|10|0|1|5||||||||1||||||||||",
        "48|7|0|1|10||0.5|||||||0|||||||||",
        "50|7|1|1|11|12.5||||||||0|||||||||",
        // tshark shows the 32 bits in the order they travel: BSI octet 1
        // (bits 1 to 8) first, so the value 5 reads 0x05000000.
        "51|7|0|1|12|||0x05000000|||||||||||||||",
        "102|46|1|1|13||||||||||||||||||",
        "100|7|0|1|0||||20||||||||||||||",
        "103|7|0|1|0||||||||||123|0|15|5|5|4|24|0|1",
    };
    // Counts are compared first, then line by line, so a failure shows which ASDU differs.
    QCOMPARE(decoded.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(decoded.at(i), expected.at(i));
}

void TestPeers::scapyMasterSession()
{
    TestStation station;
    station.giObjects = 40; // two ASDUs of measured values
    station.giAllMonitorTypes = true;
    QProcess scapy;
    scapy.setProcessChannelMode(QProcess::MergedChannels);
    scapy.start("/usr/bin/python3",
                {TestDir + "/scapy_master_session.py", QString::number(station.port())});
    QTRY_VERIFY_WITH_TIMEOUT(scapy.state() == QProcess::NotRunning, 120000);
    const QByteArray output = scapy.readAll();
    QVERIFY2(scapy.exitStatus() == QProcess::NormalExit && scapy.exitCode() == 0, output.constData());
    QVERIFY2(output.contains("session ok"), output.constData());
    // The four calls must come in this order, with the clock sync reported as a millisecond count.
    QCOMPARE(station.calls, (QStringList{"interrogation qoi=20", "asdu C_SE_NC_1", "read ioa=10",
                                         "clock 1712329200123"}));
}

QTEST_MAIN(TestPeers)
#include "tst_iec60870_peers.moc"
