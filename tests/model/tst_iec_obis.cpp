#include <QtTest>

#include "model/iec_obis.h"

Q_DECLARE_METATYPE(OBIS)

namespace {
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray array;
    for (int v : values)
        array.append(static_cast<char>(v));
    return array;
}
} // namespace

class TestIecObis : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parse_dotted_text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("groups");
        QTest::newRow("voltage L1") << "1.0.32.7.0.255" << bytes({1, 0, 32, 7, 0, 255});
        QTest::newRow("telesignalisation") << "0.0.96.3.7.255" << bytes({0, 0, 96, 3, 7, 255});
        QTest::newRow("not a number gives 0") << "1.0.x.7.0.255" << bytes({1, 0, 0, 7, 0, 255});
        QTest::newRow("low 8 bits of 288") << "1.0.288.7.0.255" << bytes({1, 0, 32, 7, 0, 255});
        QTest::newRow("256 wraps to 0, 300 to 44") << "256.300.1.1.1.1" << bytes({0, 44, 1, 1, 1, 1});
        QTest::newRow("negative gives 0") << "1.-1.2.3.4.5" << bytes({1, 0, 2, 3, 4, 5});
        QTest::newRow("seventh part ignored") << "1.0.32.7.0.255.9" << bytes({1, 0, 32, 7, 0, 255});
        QTest::newRow("empty part counts") << "1..2.3.4.5" << bytes({1, 0, 2, 3, 4, 5});
        QTest::newRow("missing parts give 0") << "1.2" << bytes({1, 2, 0, 0, 0, 0});
        QTest::newRow("empty text") << "" << bytes({0, 0, 0, 0, 0, 0});
        QTest::newRow("blanks around a number are read over") << " 1.0. 32 .7.0.255" << bytes({1, 0, 32, 7, 0, 255});
        QTest::newRow("long run of leading zeros") << "0000000000001.0.32.7.0.255" << bytes({1, 0, 32, 7, 0, 255});
        QTest::newRow("beyond 32 bits gives 0") << "4294967296.0.32.7.0.255" << bytes({0, 0, 32, 7, 0, 255});
        QTest::newRow("trailing dot") << "1.0.32." << bytes({1, 0, 32, 0, 0, 0});
    }
    void parse_dotted_text()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, groups);
        QCOMPARE(get_array_OBIS_from_OBIS(get_OBIS_from_string(text)), groups);
    }

    void byte_form_and_text_forms_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("dotted");
        QTest::addColumn<QString>("hex");
        QTest::newRow("voltage L1") << bytes({1, 0, 32, 7, 0, 255}) << "1.0.32.7.0.255" << "0100200700FF";
        QTest::newRow("telesignalisation") << bytes({0, 0, 96, 3, 7, 255}) << "0.0.96.3.7.255" << "0000600307FF";
        QTest::newRow("current transformer") << bytes({1, 0, 0, 4, 2, 255}) << "1.0.0.4.2.255" << "0100000402FF";
        QTest::newRow("200 stays positive") << bytes({200, 200, 200, 200, 200, 200})
                                            << "200.200.200.200.200.200" << "C8C8C8C8C8C8";
    }
    void byte_form_and_text_forms()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, dotted);
        QFETCH(QString, hex);
        const OBIS obis = get_OBIS_from_byte_array(raw);
        QCOMPARE(get_array_OBIS_from_OBIS(obis), raw);
        QCOMPARE(get_string_OBIS_from_OBIS(obis), dotted);
        QCOMPARE(get_string_OBIS_from_byte_array(raw), dotted);
        QCOMPARE(get_hex_key_from_OBIS(obis), hex);
        // Hex keys are read in either case.
        QVERIFY(get_OBIS_from_hex_key(hex.toLower()) == obis);
        QVERIFY(get_OBIS_from_hex_key(hex) == obis);
        QVERIFY(get_OBIS_from_string(dotted) == obis);
    }

    void hex_keys_that_are_no_obis_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("eleven digits") << "0100200700F";
        QTest::newRow("thirteen digits") << "0100200700FF0";
        QTest::newRow("not hex") << "0100200700FG";
        QTest::newRow("digit beyond ASCII") << QString::fromUtf8("0100200700F\u0661");
        QTest::newRow("dotted") << "1.0.32.7.0.2";
        QTest::newRow("read reply form") << "1_0_32_7_0_2";
    }
    void hex_keys_that_are_no_obis()
    {
        QFETCH(QString, key);
        QVERIFY(!get_OBIS_from_hex_key(key));
    }

    void short_and_long_byte_arrays()
    {
        QCOMPARE(get_string_OBIS_from_byte_array(bytes({1, 0, 32})), QString("1.0.32.0.0.0"));
        QCOMPARE(get_string_OBIS_from_byte_array(bytes({1, 0, 32, 7, 0, 255, 9})),
                 QString("1.0.32.7.0.255"));
        QVERIFY(get_OBIS_from_byte_array(QByteArray()) == OBIS{});
    }

    void equality_compares_every_group()
    {
        QVERIFY(get_OBIS_from_string("0.0.96.3.7.255") == telesig_obis);
        QVERIFY(!(get_OBIS_from_string("0.0.96.3.7.0") == telesig_obis));
        QVERIFY(!(get_OBIS_from_string("1.0.96.3.7.255") == telesig_obis));
        QVERIFY(!(telesig_obis == telesig_obis_invert_bits));
    }

    void constants()
    {
        QCOMPARE(get_string_OBIS_from_OBIS(telesig_obis), QString("0.0.96.3.7.255"));
        QCOMPARE(get_string_OBIS_from_OBIS(telesig_obis_invert_bits), QString("0.0.96.3.8.255"));
        QCOMPARE(get_string_OBIS_from_OBIS(telecontrol_obis), QString("0.0.96.3.2.255"));
    }

    void default_ioa_table()
    {
        QCOMPARE(map_iec_obis.size(), 32);
        // Instantaneous quantities 1.0.C.7.0.255 sit at 100 + C, except C = 124..126.
        for (auto it = map_iec_obis.cbegin(); it != map_iec_obis.cend(); ++it) {
            const OBIS obis = get_OBIS_from_byte_array(it.key());
            if (obis.A == 1 && obis.B == 0 && obis.D == 7 && obis.E == 0 && obis.F == 255
                && obis.C < 124)
                QCOMPARE(it.value(), 100 + obis.C);
        }
        QCOMPARE(map_iec_obis.value(get_array_OBIS_from_OBIS(telecontrol_obis)), 174);
        QCOMPARE(map_iec_obis.value(get_array_OBIS_from_OBIS(telesig_obis)), 201);
        QCOMPARE(map_iec_obis.value(get_array_OBIS_from_OBIS(telesig_obis_invert_bits)), 202);
        QCOMPARE(map_iec_obis.value(bytes({1, 0, 124, 7, 0, 255})), 247);
        QCOMPARE(map_iec_obis.value(bytes({1, 0, 126, 7, 0, 255})), 267);
        QCOMPARE(map_iec_obis.value(bytes({1, 0, 0, 4, 3, 255})), 1043);
        QCOMPARE(map_iec_obis.value(bytes({1, 0, 2, 7, 0, 255})), 0);
    }

    void unit_ratio_factors()
    {
        QCOMPARE(umRatioTypes.size(), std::size_t(3));
        QCOMPARE(umRatioTypes.at(UNIT), 1.0f);
        QCOMPARE(umRatioTypes.at(KILO), 0.001f);
        QCOMPARE(umRatioTypes.at(MEGA), 0.000001f);
        QCOMPARE(umRatioTypes.count(static_cast<UnitRatioTypes>(3)), std::size_t(0));
    }
};

QTEST_GUILESS_MAIN(TestIecObis)
#include "tst_iec_obis.moc"
