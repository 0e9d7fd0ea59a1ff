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
        QTest::addColumn<int>("address"); // -1: does not fit
        QTest::newRow("meter 3, ioa 132") << 3 << 132 << 6132;
        QTest::newRow("meter 0") << 0 << 1999 << 1999;
        QTest::newRow("last that fits") << 8388 << 1215 << 16777215;
        QTest::newRow("first beyond 24 bits") << 8388 << 1216 << -1;
        QTest::newRow("meter CA 10000") << 10000 << 132 << -1;
        QTest::newRow("highest ca") << 65535 << 1999 << -1;
        QTest::newRow("negative") << 0 << -1 << -1;
    }
    void common_asdu_ioa()
    {
        QFETCH(int, asdu_ca);
        QFETCH(int, iec_address);
        QFETCH(int, address);
        QCOMPARE(ioa_address::common_asdu_ioa(asdu_ca, iec_address).value_or(-1), address);
        if (address >= 0) {
            QCOMPARE(ioa_address::meter_asdu_of(address), asdu_ca);
            QCOMPARE(ioa_address::meter_ioa_of(address), iec_address);
        }
    }

    void split_truncates_toward_zero()
    {
        QCOMPARE(ioa_address::meter_ioa_of(-1), -1);
        QCOMPARE(ioa_address::meter_asdu_of(-1), 0);
    }
};

QTEST_APPLESS_MAIN(TestIoaAddress)
#include "tst_ioa_address.moc"
