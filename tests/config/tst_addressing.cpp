/*
 * Tests Addressing, which maps a meter's parameter to the CA and IOA sent to SCADA, and maps a CA
 * and IOA from SCADA back to a meter and parameter. With a common CA (common_asdu 0 or above), a
 * parameter's IOA is a block address, asdu_ca × 2000 + iec_address, and it must fit in 24 bits.
 * With common_asdu −1, each meter uses its own CA and its iec_address as the IOA. The tables cover
 * the 24-bit limit, the broadcast CA 65535, unknown CAs, and the CAs on which station and
 * interrogation commands are served.
 */
#include "config/addressing.h"

#include <QtTest>

namespace {

// The cast truncates asdu_ca to 16 bits.
Meter meter(uint32_t modem_id, int asdu_ca)
{
    Meter m;
    m.modem_id = modem_id;
    m.asdu_ca = uint16_t(asdu_ca);
    return m;
}

// Meters are keyed by modem_id.
MeterConfiguration configuration(int common_asdu, const QList<Meter> &meters)
{
    MeterConfiguration config;
    config.common_asdu = common_asdu;
    for (const Meter &m : meters)
        config.meters.insert(m.modem_id, m);
    return config;
}

// Meter 5 on CA 3, meter 6 on the last CA whose block still fits 24 bits.
MeterConfiguration two_meters(int common_asdu)
{
    // 8388 × 2000 = 16,776,000, which leaves room for iec_address up to 1215 below 2^24.
    return configuration(common_asdu, {meter(5, 3), meter(6, 8388)});
}

} // namespace

// Both directions of the address rule: a meter's parameter to CA and IOA, and what CA and IOA
// from SCADA point at, with and without a common CA.
class TestAddressing : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void block_ioa_data()
    {
        QTest::addColumn<int>("asdu_ca");
        QTest::addColumn<int>("iec_address");
        QTest::addColumn<qint64>("address"); // -1: does not fit
        // 3 × 2000 + 132 = 6132.
        QTest::newRow("meter 3, ioa 132") << 3 << 132 << qint64(6132);
        QTest::newRow("meter 0") << 0 << 1999 << qint64(1999);
        // 8388 × 2000 + 1215 = 16,777,215 = 0xFFFFFF.
        QTest::newRow("last that fits") << 8388 << 1215 << qint64(16777215);
        // 1216 gives 16,777,216, one past 24 bits.
        QTest::newRow("first beyond 24 bits") << 8388 << 1216 << qint64(-1);
        // 10000 × 2000 is already beyond 24 bits.
        QTest::newRow("meter CA 10000") << 10000 << 132 << qint64(-1);
        QTest::newRow("highest ca") << 65535 << 1999 << qint64(-1);
        QTest::newRow("negative") << 0 << -1 << qint64(-1);
    }
    // Out and back in: a block address that goes out names the same meter and parameter.
    void block_ioa()
    {
        QFETCH(int, asdu_ca);
        QFETCH(int, iec_address);
        QFETCH(qint64, address);
        const std::optional<uint32_t> flat = Addressing::block_ioa(asdu_ca, iec_address);
        QCOMPARE(flat ? qint64(*flat) : -1, address);
        // sent_ioa with common CA 0 gives the same result as block_ioa, including no address at
        // all.
        QVERIFY(Addressing::sent_ioa(0, asdu_ca, iec_address) == flat);
        if (address >= 0) {
            // One meter on asdu_ca under common CA 1; target_of splits the block address back into
            // meter and parameter.
            const MeterConfiguration config = configuration(1, {meter(9, asdu_ca)});
            const std::optional<Addressing::Target> back = Addressing(config).target_of(1, *flat);
            QVERIFY(back);
            QCOMPARE(back->meter.modem_id, 9u);
            QCOMPARE(back->iec_address, iec_address);
        }
    }

    void without_common_asdu_the_own_address_counts()
    {
        // Without a common CA the own address goes out even for CA 10000, whose block would not
        // fit.
        QVERIFY(Addressing::sent_ioa(-1, 10000, 132) == std::optional<uint32_t>(132));
        // The own address is still limited to 24 bits.
        QVERIFY(!Addressing::sent_ioa(-1, 0, 0x1000000));
        const MeterConfiguration config = two_meters(-1);
        const Addressing addresses(config);
        // Without a common CA, ca_of is the meter's own CA.
        QCOMPARE(addresses.ca_of(config.meters.value(5)), 3);
        QVERIFY(addresses.ioa_of(config.meters.value(5), 132) == std::optional<uint32_t>(132));
    }

    void target_of_data()
    {
        QTest::addColumn<int>("common_asdu");
        QTest::addColumn<int>("ca");
        QTest::addColumn<uint>("ioa");
        QTest::addColumn<qint64>("modem_id"); // -1: no target
        QTest::addColumn<int>("iec_address");
        QTest::newRow("own CA") << -1 << 3 << 132u << qint64(5) << 132;
        // On a meter's own CA, every IOA up to 0xFFFFFF maps back unchanged.
        QTest::newRow("own CA, highest IOA") << -1 << 3 << 0xFFFFFFu << qint64(5) << 0xFFFFFF;
        QTest::newRow("own CA, IOA beyond 24 bits") << -1 << 3 << 0x1000000u << qint64(-1) << 0;
        QTest::newRow("unknown CA") << -1 << 4 << 132u << qint64(-1) << 0;
        // 65535 is no meter's CA, so nothing is targeted.
        QTest::newRow("broadcast CA names no meter") << -1 << 65535 << 132u << qint64(-1) << 0;
        // 6132 splits into block 3, remainder 132, which is meter 5's parameter 132.
        QTest::newRow("common CA") << 1 << 1 << 6132u << qint64(5) << 132;
        // Under a common CA, the CA in the ASDU plays no part in the lookup.
        QTest::newRow("common: the ASDU's CA does not count") << 1 << 77 << 6132u << qint64(5) << 132;
        QTest::newRow("common: broadcast CA") << 1 << 65535 << 6132u << qint64(5) << 132;
        // 8132 splits into block 4, which belongs to no meter.
        QTest::newRow("common: block of no meter") << 1 << 1 << 8132u << qint64(-1) << 0;
        // 16,777,215 splits into block 8388, remainder 1215, which is meter 6.
        QTest::newRow("common: last address that fits") << 1 << 1 << 16777215u << qint64(6) << 1215;
        // Split without the limit this would be meter 6's parameter 1216.
        QTest::newRow("common: IOA beyond 24 bits") << 1 << 1 << 16777216u << qint64(-1) << 0;
    }
    void target_of()
    {
        QFETCH(int, common_asdu);
        QFETCH(int, ca);
        QFETCH(uint, ioa);
        QFETCH(qint64, modem_id);
        QFETCH(int, iec_address);
        const MeterConfiguration config = two_meters(common_asdu);
        const std::optional<Addressing::Target> target = Addressing(config).target_of(ca, ioa);
        QCOMPARE(target ? qint64(target->meter.modem_id) : -1, modem_id);
        if (target)
            QCOMPARE(target->iec_address, iec_address);
    }

    void serves_data()
    {
        QTest::addColumn<int>("common_asdu");
        QTest::addColumn<int>("ca");
        QTest::addColumn<bool>("station");
        QTest::addColumn<bool>("interrogation");
        QTest::newRow("a meter's CA") << -1 << 3 << true << true;
        QTest::newRow("unknown CA") << -1 << 4 << false << false;
        // The broadcast CA is served for both kinds of command.
        QTest::newRow("broadcast CA") << -1 << 65535 << true << true;
        QTest::newRow("common CA") << 1 << 1 << true << true;
        // Under a common CA the meters are interrogated there and nowhere else.
        QTest::newRow("common: a meter's own CA") << 1 << 3 << true << false;
        QTest::newRow("common: unknown CA") << 1 << 4 << false << false;
        QTest::newRow("common: broadcast CA") << 1 << 65535 << true << true;
        // common_asdu 0 is a real common CA; only −1 means that there is none.
        QTest::newRow("common CA 0") << 0 << 0 << true << true;
    }
    void serves()
    {
        QFETCH(int, common_asdu);
        QFETCH(int, ca);
        QFETCH(bool, station);
        QFETCH(bool, interrogation);
        const MeterConfiguration config = two_meters(common_asdu);
        const Addressing addresses(config);
        QCOMPARE(addresses.serves_station(ca), station);
        QCOMPARE(addresses.serves_interrogation(ca), interrogation);
    }
};

QTEST_APPLESS_MAIN(TestAddressing)
#include "tst_addressing.moc"
