/*
 * Checks that a meter's common address and its own IOA fold into one flat address that fits in 24
 * bits. It also checks that the configurator's two helpers split that address back into the same
 * pair, and that without a common ASDU the meter's own IOA is sent as it stands.
 */
#include "config/iec_controller_configurator.h"
#include "config/ioa_address.h"

#include <QtTest>

// Flat addresses under a common ASDU: the block arithmetic and the 24-bit limit of an IOA.
class TestIoaAddress : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void common_asdu_ioa_data()
    {
        QTest::addColumn<int>("asdu_ca");
        QTest::addColumn<int>("iec_address");
        QTest::addColumn<qint64>("address"); // -1: does not fit
        // The rows imply 2000 addresses per common address: 3 × 2000 + 132 = 6132.
        QTest::newRow("meter 3, ioa 132") << 3 << 132 << qint64(6132);
        QTest::newRow("meter 0") << 0 << 1999 << qint64(1999);
        // 8388 × 2000 + 1215 = 16777215, the largest 24-bit value, so adding one more overflows.
        QTest::newRow("last that fits") << 8388 << 1215 << qint64(16777215);
        QTest::newRow("first beyond 24 bits") << 8388 << 1216 << qint64(-1);
        QTest::newRow("meter CA 10000") << 10000 << 132 << qint64(-1);
        QTest::newRow("highest ca") << 65535 << 1999 << qint64(-1);
        QTest::newRow("negative") << 0 << -1 << qint64(-1);
    }
    void common_asdu_ioa()
    {
        QFETCH(int, asdu_ca);
        QFETCH(int, iec_address);
        QFETCH(qint64, address);
        const std::optional<uint32_t> flat = ::common_asdu_ioa(asdu_ca, iec_address);
        QCOMPARE(flat ? qint64(*flat) : -1, address);
        // A common ASDU of 0 must give exactly the flat address, or the same refusal, as the plain
        // function.
        QVERIFY(sent_ioa(0, asdu_ca, iec_address) == flat);
        if (address >= 0) {
            QCOMPARE(IEC_Controller_Configurator::calculate_real_meter_asdu(int(address)), asdu_ca);
            QCOMPARE(IEC_Controller_Configurator::calculate_real_ioa(int(address)), iec_address);
        }
    }

    void without_common_asdu_the_own_address_counts()
    {
        QVERIFY(sent_ioa(-1, 10000, 132) == std::optional<uint32_t>(132));
        // 0x1000000 is 2^24, one past the 24-bit range, so it is refused even when the own IOA is
        // used unchanged.
        QVERIFY(!sent_ioa(-1, 0, 0x1000000));
    }
};

QTEST_APPLESS_MAIN(TestIoaAddress)
#include "tst_ioa_address.moc"
