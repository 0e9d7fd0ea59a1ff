/*
 * Checks how readings of one meter, modem 4101 at CA 11, become measured-value ASDUs. The tested
 * parameter sits at IOA 132 and a probe that changes with every reading at IOA 131. meter_with
 * builds that configuration around the XmlParam under test. Each test connects masters, feeds
 * readings or raw platform messages through send_mess_to_SCADA, and compares the objects received.
 * The cases cover scaling, zero band and deadbands, splitting into ASDUs, read requests and their
 * answers, readings kept while no master listens, and values too large for a short float.
 */
#include "gateway_rig.h"

#include <QtTest>

using iec60870::Asdu;
using iec60870::TypeId;

// Needed so XmlParam can serve as a QTest data column in deadbandRules_data.
Q_DECLARE_METATYPE(XmlParam)

namespace {

constexpr uint32_t meter_id = 4101;
constexpr int meter_ca = 11;
constexpr qint64 reading_s = 1712318400;
const QString tested_key = "0100200700FF"; // 1.0.32.7.0.255 at IOA 132
const QString probe_key = "01001F0700FF";  // 1.0.31.7.0.255 at IOA 131, changes every reading

XmlParam param(const QString &obis, int ioa)
{
    XmlParam p;
    p.obis = obis;
    p.ioa = ioa;
    return p;
}

// The tested parameter comes first and the probe second, so the probe's object confirms each
// reading got through.
XmlConfig meter_with(const XmlParam &tested)
{
    XmlMeter m;
    m.modem_id = meter_id;
    m.asdu_ca = meter_ca;
    m.params = {tested, param("1.0.31.7.0.255", 131)};
    XmlConfig cfg;
    cfg.meters = {m};
    return cfg;
}

} // namespace

// Scaling, zero band and deadbands of measured values.
class TestMeasuredValues : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void deadbandRules_data()
    {
        QTest::addColumn<XmlParam>("tested");
        QTest::addColumn<QList<double>>("readings");
        QTest::addColumn<QList<float>>("reported");

        XmlParam p = param("1.0.32.7.0.255", 132);
        // 7, 7, 8, 8, 7 reports 7, 8, 7: a repeated value is dropped, but a return to an earlier
        // value is a change.
        QTest::newRow("no aperture: every change, never the same value twice")
            << p << QList<double>{7, 7, 8, 8, 7} << QList<float>{7, 8, 7};
        XmlParam abs = p;
        abs.delta = 0.5;
        // The band is measured from the last reported value. 10.4 is 0.4 off and dropped, 10.5
        // reaches 0.5 and is sent, and 10.1 is 0.4 from 10.5 and dropped.
        QTest::newRow("absolute 0.5") << abs << QList<double>{10.0, 10.4, 10.5, 10.1}
                                      << QList<float>{10.0f, 10.5f};
        XmlParam rel = p;
        rel.percent = 5;
        // 104 is 4 % of the last reported 100 and dropped, while 106 is 6 % and sent.
        QTest::newRow("relative 5 %") << rel << QList<double>{100, 104, 106}
                                      << QList<float>{100, 106};
        // A relative band cannot be taken of 0, so any change away from 0 is reported.
        QTest::newRow("relative from zero is a change") << rel << QList<double>{0, 3}
                                                        << QList<float>{0, 3};
        XmlParam both = p;
        both.delta = 1;
        both.percent = 10;
        // 101.5 passes the 1 absolute but is only 1.5 %, and 108 is 8 %. Only 111 passes both 1
        // and 10 %.
        QTest::newRow("both apertures must be reached")
            << both << QList<double>{100, 101.5, 108, 111} << QList<float>{100, 111};
        XmlParam silent = abs;
        silent.is_send = false;
        // With is_send false, only the first reading goes out, even though 20 and 30 leave the 0.5
        // band.
        QTest::newRow("first value even when not sent and inside the band")
            << silent << QList<double>{10, 20, 30} << QList<float>{10};
        XmlParam zero = p;
        zero.zero_left = -0.5;
        zero.zero_right = 0.5;
        // 0.2 becomes 0 and is sent as a change from 3. -0.3 and 0.4 also become 0 and are not
        // repeated. 2 leaves the band.
        QTest::newRow("zero band") << zero << QList<double>{3, 0.2, -0.3, 0.4, 2}
                                   << QList<float>{3, 0, 2};
        XmlParam linear = p;
        linear.k = 2;
        linear.b = 1;
        // The value is k * reading + b: 2 * 10 + 1 = 21.
        QTest::newRow("k and b") << linear << QList<double>{10} << QList<float>{21};
        XmlParam small = p;
        small.multiplier = "0.5";
        QTest::newRow("multiplier below 1 counts as 1") << small << QList<double>{10}
                                                        << QList<float>{10};
        XmlParam doubled = abs;
        doubled.multiplier = "2";
        // Scaled values are 20, 20.4 and 20.6. 20.4 is inside the 0.5 band, while 20.6 is 0.6 away
        // from 20 and is sent.
        QTest::newRow("multiplier scales the value, the aperture holds for the scaled value")
            << doubled << QList<double>{10, 10.2, 10.3} << QList<float>{20, 20.6f};
        XmlParam kilo = p;
        kilo.unit_ratio = 1;
        // unit_ratio 1 scales by 0.001, so 1500 is sent as 1.5.
        QTest::newRow("unit ratio kilo") << kilo << QList<double>{1500} << QList<float>{1500 * 0.001f};
    }

    void deadbandRules()
    {
        QFETCH(XmlParam, tested);
        QFETCH(QList<double>, readings);
        QFETCH(QList<float>, reported);

        GatewayRig rig(meter_with(tested));
        TestMaster &scada = rig.master(meter_ca);
        for (int i = 0; i < readings.size(); ++i) {
            // The probe carries i, so each reading changes it and produces at least one object
            // even when the tested value is held back.
            rig.reading(meter_id, reading_s + i, {{tested_key, readings[i]}, {probe_key, i}});
            // The probe is in every ASDU, so its arrival means the reading is through.
            QVERIFY(scada.waitFor([i](const QList<Asdu> &all) {
                for (const auto &o : objects_of(all))
                    if (o.ioa == 131 && o.floatValue == float(i))
                        return true;
                return false;
            }));
        }
        QList<float> got;
        // Only the tested parameter's objects are kept, in arrival order across all ASDUs.
        for (const auto &o : objects_of(scada.spontaneous()))
            if (o.ioa == 132)
                got.append(o.floatValue);
        QCOMPARE(got, reported);
    }

    void twentyChangedValuesMakeAsdusOfSixteenAndFour()
    {
        XmlMeter m;
        m.modem_id = meter_id;
        m.asdu_ca = meter_ca;
        QVariantMap reading;
        for (int i = 0; i < 20; ++i) {
            // OBIS 1.0.(i+1).7.0.255; listed backwards so key order differs from list order.
            m.params.prepend(param(QStringLiteral("1.0.%1.7.0.255").arg(i + 1), 500 + i));
            // The key holds i + 1 as two hex digits; i = 9 gives "01000A0700FF".
            reading.insert(QString::asprintf("0100%02X0700FF", i + 1), 1000 + i);
        }
        XmlConfig cfg;
        cfg.meters = {m};
        GatewayRig rig(cfg);
        TestMaster &timed = rig.master(meter_ca);
        TestMaster &untimed = rig.master(65535);
        rig.reading(meter_id, reading_s, reading);

        QVERIFY(timed.waitForSpontaneous(2));
        const QList<Asdu> asdus = timed.spontaneous();
        // Twenty time-tagged objects are split into one ASDU of 16 and one of 4.
        QCOMPARE(asdus[0].objectCount(), 16);
        QCOMPARE(asdus[1].objectCount(), 4);
        const auto objects = objects_of(asdus);
        for (int i = 0; i < 20; ++i) {
            // Objects come in ascending IOA 500 to 519 although the parameter list is reversed, so
            // the reading's key order sets the order.
            QCOMPARE(objects[i].ioa, uint32_t(500 + i)); // key order
            QCOMPARE(objects[i].floatValue, float(1000 + i));
        }
        // Untimed objects are smaller: all 20 in one ASDU.
        QVERIFY(untimed.waitForSpontaneous(1));
        QCOMPARE(untimed.spontaneous()[0].objectCount(), 20);
        QCOMPARE(untimed.spontaneous()[0].type(), TypeId::M_ME_NC_1);
    }

    void unitRatioWithoutFactorSkipsOnlyThatValue()
    {
        LogCapture log;
        XmlParam odd = param("1.0.32.7.0.255", 132);
        // 7 is a unit ratio for which the gateway has no factor, unlike the 1 used for kilo.
        odd.unit_ratio = 7;
        GatewayRig rig(meter_with(odd));
        TestMaster &scada = rig.master(meter_ca);
        rig.reading(meter_id, reading_s, {{tested_key, 230}, {probe_key, 5}});
        QVERIFY(scada.waitForSpontaneous(1));
        const auto objects = objects_of(scada.spontaneous());
        // Only the probe at IOA 131 is sent; the tested value is dropped rather than failing the
        // whole reading.
        QCOMPARE(objects.size(), 1);
        QCOMPARE(objects[0].ioa, 131u);
        QCOMPARE(LogCapture::count("Unit ratio without factor, value skipped. meter: 4101 OBIS: "
                                   "\"1.0.32.7.0.255\" unit_ratio: 7"),
                 1);
    }

    // A read from SCADA is answered by the platform's next message without a "data" key for
    // that parameter, once: to the master that asked with cause request, to every other
    // binding spontaneously; readings meanwhile go out as usual.
    void readReplyIsAnsweredOnceToEveryBinding()
    {
        // For readings a multiplier of 0.5 counts as 1, so the readings below are sent unscaled.
        XmlParam halved = param("1.0.32.7.0.255", 132);
        halved.multiplier = "0.5";
        XmlConfig cfg = meter_with(halved);
        cfg.meters[0].params.append(status_word_param());
        GatewayRig rig(cfg);
        TestMaster &timed = rig.master(meter_ca);
        TestMaster &untimed = rig.master(65535);
        rig.reading(meter_id, reading_s, {{tested_key, 10}, {probe_key, 1}});
        QVERIFY(timed.waitForSpontaneous(1));
        QVERIFY(untimed.waitForSpontaneous(1));

        // The spy counts messages published towards the platform, so one emission means the read
        // request was forwarded.
        QSignalSpy published(rig.gateway.get(), &IEC104_Controller::data_from_SCADA_to_routing_key);
        Asdu read(TypeId::C_RD_NA_1, iec60870::Cot::Request, meter_ca);
        read.addObject(iec60870::InformationObject::read(132));
        timed.master().sendAsdu(read);
        QTRY_COMPARE(published.size(), 1);
        timed.received.clear();
        untimed.received.clear();

        // The pending read holds nothing back: values and word of this reading go out.
        rig.reading(meter_id, reading_s + 1, {{tested_key, 20}, {probe_key, 2}}, status_word(0x1));
        QVERIFY(timed.waitForSpontaneous(2));
        QVERIFY(untimed.waitForSpontaneous(2));
        // The first ASDU carries both the tested value 20 and the probe, and the second carries
        // the status word with its time tag.
        QCOMPARE(objects_of({timed.spontaneous()[0]}).size(), 2);
        QCOMPARE(timed.spontaneous()[1].type(), TypeId::M_SP_TB_1);

        timed.received.clear();
        untimed.received.clear();
        // The answer carries 30 for the tested parameter, and its timestamp differs from the
        // pending readings.
        const QByteArray answer =
            R"({"modem_id": 4101, "timestamp": 1712318402, "data": {"1_0_32_7_0_255_2": 30}})";
        rig.gateway->send_mess_to_SCADA(GatewayRig::from_json<model::message>(answer));
        QVERIFY(timed.waitFor([](const QList<Asdu> &all) { return !all.isEmpty(); }));
        QVERIFY(untimed.waitForSpontaneous(1));
        // Each master gets 30 * 0.5 = 15, because the answer applies the 0.5 multiplier as it
        // stands, unlike readings.
        for (TestMaster *m : {&timed, &untimed}) {
            const auto objects = objects_of(m->received);
            QCOMPARE(objects.size(), 1);
            QCOMPARE(objects[0].ioa, 132u);
            QCOMPARE(objects[0].floatValue, 15.0f); // the multiplier as it stands
        }
        // The master that asked gets a time-tagged ASDU with cause Request, and the 65535 binding
        // gets the untimed type.
        QCOMPARE(timed.received[0].type(), TypeId::M_ME_TF_1);
        QCOMPARE(timed.received[0].cot(), iec60870::Cot::Request);
        QCOMPARE(untimed.received[0].type(), TypeId::M_ME_NC_1);
        timed.received.clear();

        // Answered once: a second answer finds no pending read and sends nothing; the next
        // reading goes out.
        rig.gateway->send_mess_to_SCADA(GatewayRig::from_json<model::message>(answer));
        rig.reading(meter_id, reading_s + 3, {{tested_key, 10}, {probe_key, 3}});
        QVERIFY(timed.waitForSpontaneous(1));
        // Only the reading's ASDU arrived, so the repeated answer sent nothing.
        QCOMPARE(timed.received.size(), 1);
        const auto objects = objects_of(timed.spontaneous());
        QCOMPARE(objects.size(), 2);
        // The probe's 3 comes first because its key sorts before the tested key, and the tested 10
        // is unscaled.
        QCOMPARE(objects[0].floatValue, 3.0f);
        QCOMPARE(objects[1].floatValue, 10.0f);
    }

    // A pending read belongs to its meter: every other reading, of any meter, goes out; an
    // answer that comes while no master is connected leaves nothing stuck.
    void pendingReadHoldsBackNoReading()
    {
        XmlConfig cfg = meter_with(param("1.0.32.7.0.255", 132));
        XmlMeter other = cfg.meters[0];
        other.modem_id = meter_id + 1;
        // The second meter is modem 4102 at CA 12, with the same parameters.
        other.asdu_ca = meter_ca + 1;
        cfg.meters.append(other);
        GatewayRig rig(cfg);
        TestMaster &scada = rig.master(65535);

        QSignalSpy published(rig.gateway.get(), &IEC104_Controller::data_from_SCADA_to_routing_key);
        Asdu read(TypeId::C_RD_NA_1, iec60870::Cot::Request, meter_ca);
        read.addObject(iec60870::InformationObject::read(132));
        scada.master().sendAsdu(read);
        QTRY_COMPARE(published.size(), 1);
        scada.received.clear();
        // Six readings of the other meter arrive while meter 4101 has a read pending, and all must
        // go out.
        for (int i = 1; i <= 6; ++i)
            rig.reading(meter_id + 1, reading_s + i, {{probe_key, i}});
        rig.reading(meter_id, reading_s + 7, {{probe_key, 7}});
        QVERIFY(scada.waitForSpontaneous(7));
        // Each of the seven readings carries only the probe, giving one object per ASDU.
        QCOMPARE(objects_of(scada.spontaneous()).size(), 7);

        // The answer while no master is connected.
        QVERIFY(scada.close());
        // The answer is sent only once the server has no open connection, so nobody can receive
        // it.
        QTRY_COMPARE_WITH_TIMEOUT(rig.gateway->server().openConnections(), 0, 10000);
        rig.gateway->send_mess_to_SCADA(GatewayRig::from_json<model::message>(
            R"({"modem_id": 4101, "timestamp": 1712318410, "data": {"1_0_32_7_0_255_2": 30}})"));
        TestMaster &later = rig.master(65535);
        rig.reading(meter_id, reading_s + 11, {{probe_key, 11}, {tested_key, 31}});
        rig.reading(meter_id + 1, reading_s + 12, {{probe_key, 12}});
        QVERIFY(later.waitForSpontaneous(2));
        // Two ASDUs: the first holds the probe 11 and the tested 31, and the second holds the
        // other meter's probe.
        QCOMPARE(objects_of(later.spontaneous()).size(), 3);
    }

    // Readings that come while no master is bound, while it has stopped data transfer, or after
    // a STOPDT and STARTDT left it unbound, are kept: a later interrogation returns the latest
    // values.
    void readingsWithoutMasterAreKept_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("restart_before_readings");
        QTest::newRow("no master connected") << false << false;
        QTest::newRow("master stopped (STOPDT)") << true << false;
        QTest::newRow("master unbound by STOPDT, STARTDT") << true << true;
    }
    void readingsWithoutMasterAreKept()
    {
        QFETCH(bool, connected);
        QFETCH(bool, restart_before_readings);
        GatewayRig rig(meter_with(param("1.0.32.7.0.255", 132)));
        TestMaster *scada = nullptr;
        if (connected) {
            scada = &rig.master(meter_ca);
            QVERIFY(scada->stopDataTransfer());
            if (restart_before_readings)
                QVERIFY(scada->startDataTransfer());
        }
        rig.reading(meter_id, reading_s, {{tested_key, 111}});
        rig.reading(meter_id, reading_s + 1, {{tested_key, 222}});
        // In the unconnected row the master first connects after both readings were sent.
        if (!connected)
            scada = &rig.master();
        else if (!restart_before_readings)
            QVERIFY(scada->startDataTransfer());

        const auto answer =
            objects_of(with_cause(scada->interrogate(meter_ca), iec60870::Cot::InterrogatedByStation));
        QCOMPARE(answer.size(), 2); // modem number, voltage
        QCOMPARE(answer[1].ioa, 132u);
        // The voltage in the image is the later reading, 222, not the first.
        QCOMPARE(answer[1].floatValue, 222.0f);
    }

    // A value that a short float cannot hold goes out as overflow, flagged invalid; a later
    // value that fits goes out good again.
    void valuesBeyondShortFloatAreFlagged_data()
    {
        QTest::addColumn<QByteArray>("value");
        // Both signs of 1e308 exceed the largest short float, about 3.4e38.
        QTest::newRow("1e308") << QByteArray("1e308");
        QTest::newRow("-1e308") << QByteArray("-1e308");
        // These 40 digits are about 1.2e39, also beyond the short float range though within a
        // double.
        QTest::newRow("40 digits") << QByteArray("1234567890123456789012345678901234567890");
    }
    void valuesBeyondShortFloatAreFlagged()
    {
        QFETCH(QByteArray, value);
        GatewayRig rig(meter_with(param("1.0.32.7.0.255", 132)));
        TestMaster &scada = rig.master(meter_ca);
        rig.gateway->send_mess_to_SCADA(GatewayRig::from_json<model::message>(
            R"({"modem_id": 4101, "timestamp": 1712318400, "data": {"data": {"0100200700FF": )"
            + value + "}}}"));
        QVERIFY(scada.waitForSpontaneous(1));
        const auto sent = objects_of(scada.spontaneous());
        QCOMPARE(sent.size(), 1);
        // The value sent is finite and keeps the sign of the input, and its quality carries
        // overflow and invalid.
        QVERIFY(std::isfinite(sent[0].floatValue));
        QCOMPARE(sent[0].floatValue > 0, !value.startsWith('-'));
        QCOMPARE(sent[0].quality, uint8_t(iec60870::QualityOverflow | iec60870::QualityInvalid));

        // An interrogation shows the same flags.
        TestMaster &other = rig.master();
        const auto answer =
            objects_of(with_cause(other.interrogate(meter_ca), iec60870::Cot::InterrogatedByStation));
        // The image holds the modem number and the voltage, whose stored quality keeps the same
        // two flags.
        QCOMPARE(answer.size(), 2);
        QCOMPARE(answer[1].quality, uint8_t(iec60870::QualityOverflow | iec60870::QualityInvalid));

        rig.reading(meter_id, reading_s + 1, {{tested_key, 5}});
        QVERIFY(scada.waitForSpontaneous(2));
        // The second spontaneous ASDU holds the new reading, 5, with quality 0.
        const auto good = objects_of({scada.spontaneous()[1]});
        QCOMPARE(good[0].floatValue, 5.0f);
        QCOMPARE(good[0].quality, uint8_t(0));
    }
};


QTEST_GUILESS_MAIN(TestMeasuredValues)
#include "tst_measured_values.moc"
