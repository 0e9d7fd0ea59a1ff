/*
 * Table-driven check of MasterAllowList::from_entries and allows: each row gives the entries, a
 * peer address, whether that peer is allowed, and which entries from_entries reports back as
 * unreadable through its out-list.
 */
#include "iec104/master_allow_list.h"

#include <QtTest>

class TestMasterAllowList : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void allows_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QStringList>("unreadable");

        QTest::newRow("no entries: any host") << QStringList{} << "203.0.113.9" << true << QStringList{};
        // Empty and whitespace-only entries are neither used nor reported as unreadable, so the
        // list stays open to any host.
        QTest::newRow("blank entries: any host") << QStringList{"", " "} << "203.0.113.9" << true << QStringList{};
        QTest::newRow("address matches") << QStringList{"10.0.0.5"} << "10.0.0.5" << true << QStringList{};
        QTest::newRow("other address") << QStringList{"10.0.0.5"} << "10.0.0.6" << false << QStringList{};
        // Surrounding spaces are trimmed before the subnet is read, and one matching entry among
        // several is enough.
        QTest::newRow("inside subnet") << QStringList{"10.0.0.5", " 192.168.4.0/24 "} << "192.168.4.200" << true
                                       << QStringList{};
        QTest::newRow("outside subnet") << QStringList{"192.168.4.0/24"} << "192.168.5.1" << false << QStringList{};
        // An IPv4-mapped IPv6 peer is matched against the IPv4 subnet.
        QTest::newRow("IPv4 peer seen as IPv6") << QStringList{"10.0.0.0/8"} << "::ffff:10.1.2.3" << true
                                                << QStringList{};
        QTest::newRow("IPv6 subnet") << QStringList{"fd00::/16"} << "fd00::1" << true << QStringList{};
        QTest::newRow("unreadable entry skipped") << QStringList{"scada-1", "10.0.0.5"} << "10.0.0.5" << true
                                                  << QStringList{"scada-1"};
        // Meant to restrict: stays closed rather than open to all.
        QTest::newRow("only unreadable entries") << QStringList{"10.0.0.300"} << "10.0.0.5" << false
                                                 << QStringList{"10.0.0.300"};
    }

    void allows()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, peer);
        QFETCH(bool, allowed);
        QFETCH(QStringList, unreadable);

        QStringList skipped;
        const MasterAllowList list = MasterAllowList::from_entries(entries, &skipped);
        // allows is called on a QHostAddress parsed from the row's text, so mapped and IPv6 forms
        // reach it as such.
        QCOMPARE(list.allows(QHostAddress(peer)), allowed);
        QCOMPARE(skipped, unreadable);
    }
};

QTEST_GUILESS_MAIN(TestMasterAllowList)
#include "tst_master_allow_list.moc"
