/*
 * Checks station interrogation against a gateway with two meters, 4301 at CA 13 and 4302 at CA 14,
 * whose values were first read by a feeder master bound to 65535. TwoMeters builds that rig. image
 * flattens the InterrogatedByStation ASDUs of an answer into (IOA, value) pairs, and
 * expected_image builds the pairs a meter should give, so whole answers compare as lists. The
 * tests cover broadcast, meter-CA and common-CA interrogation, and that the answer goes only to
 * the master that asked. They also cover which requests are refused and what each leaves as a
 * binding, and a deactivation in mid-answer.
 */
#include "gateway_rig.h"

#include <QtTest>

#include <algorithm>

using iec60870::Asdu;
using iec60870::Cot;
using iec60870::TypeId;

namespace {

constexpr qint64 reading_s = 1712318400;

// The list order (voltage, status word, current, never) is the order expected_image expects in an
// answer, minus the parameter no reading carries.
XmlMeter meter(uint32_t id, int ca)
{
    XmlParam voltage;
    voltage.obis = "1.0.32.7.0.255";
    voltage.ioa = 132;
    XmlParam current;
    current.obis = "1.0.31.7.0.255";
    current.ioa = 131;
    XmlParam never; // no reading carries it: left out of the image
    never.obis = "1.0.52.7.0.255";
    never.ioa = 152;
    XmlMeter m;
    m.modem_id = id;
    m.asdu_ca = ca;
    m.params = {voltage, status_word_param(), current, never};
    return m;
}

// Two meters whose values were read once through a master bound to 65535.
struct TwoMeters {
    // Tests pass -1 where meters are interrogated by their own CA and 7 where a common ASDU block
    // is wanted. The rig is built from the lambda's result inside the member initialiser.
    explicit TwoMeters(int common_asdu = -1)
        : rig([common_asdu] {
              XmlConfig cfg;
              cfg.meters = {meter(4301, 13), meter(4302, 14)};
              cfg.common_asdu = common_asdu;
              return cfg;
          }())
    {
        // The feeder binds to 65535 so that it sees both meters' readings. The wait for 4 counts
        // one measured-value ASDU and one status-word ASDU per meter.
        TestMaster &feeder = rig.master(65535);
        rig.reading(4301, reading_s, {{"0100200700FF", 231}, {"01001F0700FF", 5}},
                    status_word(0x3));
        rig.reading(4302, reading_s, {{"0100200700FF", 232}, {"01001F0700FF", 6}},
                    status_word(0x5));
        // Only warns: a missing value would still show up as a failed image comparison in the
        // test.
        if (!feeder.waitForSpontaneous(4))
            qWarning("readings did not come through");
    }
    GatewayRig rig;
};

// The objects of one meter's image, as (ioa, value) with single points as 0/1.
QList<QPair<uint32_t, float>> image(const QList<Asdu> &answer)
{
    QList<QPair<uint32_t, float>> out;
    // Confirmations and the termination are filtered out, so only answer objects are collected, in
    // arrival order.
    for (const Asdu &a : with_cause(answer, Cot::InterrogatedByStation))
        for (const auto &o : a.objects())
            out.append({o.ioa, a.type() == TypeId::M_SP_NA_1 ? float(o.state) : o.floatValue});
    return out;
}

QList<QPair<uint32_t, float>> expected_image(uint32_t id, float voltage, uint64_t word,
                                             float current, uint32_t ioa_base = 0)
{
    // The modem number goes at base + 100 as a float and the voltage at base + 132. Bits follow at
    // base + 1 to base + 16, lowest bit first, and the current at base + 131. For example, word
    // 0x3 gives 1 at IOAs 1 and 2 and 0 at 3 to 16.
    QList<QPair<uint32_t, float>> out{{ioa_base + 100, float(id)}, {ioa_base + 132, voltage}};
    for (int i = 0; i < 16; ++i)
        out.append({ioa_base + uint32_t(i) + 1, float((word >> i) & 1u)});
    out.append({ioa_base + 131, current});
    return out;
}

} // namespace

// Station interrogation: which meters, in which order, in which form.
class TestInterrogation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void broadcastReturnsEveryMeterInParameterOrder()
    {
        TwoMeters m;
        TestMaster &scada = m.rig.master();
        const QList<Asdu> answer = scada.interrogate(65535);
        QVERIFY(!answer.isEmpty());
        QCOMPARE(answer.first().cot(), Cot::ActivationCon);
        QVERIFY(!answer.first().isNegative());
        QCOMPARE(answer.last().cot(), Cot::ActivationTermination);

        // Per meter: modem number, then values and bits in list order; the
        // registry's order of meters is its own.
        const auto got = image(answer);
        const auto a = expected_image(4301, 231, 0x3, 5);
        const auto b = expected_image(4302, 232, 0x5, 6);
        // The meters may come in either order, but each meter's own objects must be contiguous and
        // in list order.
        QVERIFY2(got == a + b || got == b + a, "image differs");
        for (const Asdu &asdu : with_cause(answer, Cot::InterrogatedByStation)) {
            // Interrogation answers use the untimed types only, whatever the master is bound to.
            QVERIFY(asdu.type() == TypeId::M_ME_NC_1 || asdu.type() == TypeId::M_SP_NA_1);
            for (const auto &o : asdu.objects())
                QVERIFY(!o.time.has_value());
        }
    }

    void meterCaReturnsThatMeterOnly()
    {
        TwoMeters m;
        TestMaster &scada = m.rig.master();
        const QList<Asdu> answer = scada.interrogate(14);
        // Interrogating CA 14 yields exactly meter 4302's image, with no objects of meter 4301.
        QCOMPARE(image(answer), expected_image(4302, 232, 0x5, 6));
        for (const Asdu &asdu : with_cause(answer, Cot::InterrogatedByStation))
            QCOMPARE(asdu.ca(), uint16_t(14));
    }

    void commonAsduReturnsEveryMeterUnderItsBlock()
    {
        TwoMeters m(7);
        TestMaster &scada = m.rig.master();
        const QList<Asdu> answer = scada.interrogate(7);
        const auto got = image(answer);
        // Under common CA 7, meter 13's objects start at 13 * 2000 = 26000 and meter 14's at
        // 28000.
        const auto a = expected_image(4301, 231, 0x3, 5, 13 * 2000);
        const auto b = expected_image(4302, 232, 0x5, 6, 14 * 2000);
        QVERIFY2(got == a + b || got == b + a, "image differs");
        for (const Asdu &asdu : with_cause(answer, Cot::InterrogatedByStation))
            QCOMPARE(asdu.ca(), uint16_t(7));
    }

    // Everything of an interrogation answer goes to the master that asked and only to it,
    // whatever the others are bound to.
    void answerGoesOnlyToTheAskingMaster_data()
    {
        QTest::addColumn<int>("common_asdu");
        QTest::addColumn<int>("asked");
        QTest::addColumn<uint32_t>("modem_ioa");
        QTest::newRow("meter CA") << -1 << 13 << 100u;
        QTest::newRow("broadcast") << -1 << 65535 << 100u;
        // Under the common CA, meter 4301's modem number sits at 26000 + 100 = 26100.
        QTest::newRow("common CA") << 7 << 7 << uint32_t(13 * 2000 + 100);
    }
    void answerGoesOnlyToTheAskingMaster()
    {
        QFETCH(int, common_asdu);
        QFETCH(int, asked);
        QFETCH(uint32_t, modem_ioa);
        TwoMeters m(common_asdu);
        // The feeder is the first master TwoMeters created, so it is first in the rig's list.
        TestMaster &broadcast = *m.rig.masters.front(); // the feeder, on 65535
        TestMaster &same_ca = m.rig.master(asked);
        TestMaster &scada = m.rig.master();
        // Drops what the feeder got while the rig was set up, so only traffic from here on is
        // checked against it.
        broadcast.received.clear();

        const auto answer = with_cause(scada.interrogate(uint16_t(asked)), Cot::InterrogatedByStation);
        bool modem_number = false;
        for (const auto &o : objects_of(answer))
            modem_number = modem_number || (o.ioa == modem_ioa && o.floatValue == 4301.0f);
        QVERIFY(modem_number);

        // A reading that both bystanders get; whatever leaked would be on the wire before it.
        m.rig.reading(4301, reading_s + 1, {{"0100200700FF", 250}});
        // Meter 4301 has CA 13, so both the 65535 binding and the binding on the asked CA (13,
        // 65535 or common 7) receive its reading. Because a connection delivers in order, anything
        // leaked arrived first.
        for (TestMaster *bystander : {&broadcast, &same_ca}) {
            QVERIFY(bystander->waitForSpontaneous(1));
            QVERIFY(with_cause(bystander->received, Cot::InterrogatedByStation).isEmpty());
        }
    }

    // A refused interrogation changes no binding; an accepted one binds to its CA.
    void refusalChangesNoBinding_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<bool>("deactivate");
        QTest::addColumn<int>("common_asdu");
        QTest::addColumn<int>("ca");
        QTest::addColumn<int>("qoi");
        QTest::addColumn<uint32_t>("ioa");
        QTest::addColumn<int>("cause");     // of the first answer
        QTest::addColumn<bool>("negative");
        // The sorted list of bindings afterwards must be exactly {bound, 65535}, the second one
        // being the feeder.
        QTest::addColumn<int>("bound");     // the master's CA afterwards

        const int con = int(Cot::ActivationCon);
        // CA 99 matches no meter: it is refused with UnknownCa and the binding stays on 13. The
        // legacy rules confirm it instead and bind to 99.
        QTest::newRow("unknown CA") << false << false << -1 << 99 << 20 << 0u << int(Cot::UnknownCa) << true << 13;
        QTest::newRow("legacy: unknown CA") << true << false << -1 << 99 << 20 << 0u << con << false << 99;
        // QOI 21 asks for a group, which is confirmed negatively under both rule sets, leaving the
        // binding unchanged.
        QTest::newRow("group") << false << false << -1 << 13 << 21 << 0u << con << true << 13;
        QTest::newRow("group to another meter") << false << false << -1 << 14 << 21 << 0u << con << true << 13;
        QTest::newRow("legacy: group to another meter") << true << false << -1 << 14 << 21 << 0u << con << true << 13;
        // A non-zero IOA is refused with UnknownIoa. Under legacy rules it is confirmed and the
        // master binds to CA 14.
        QTest::newRow("IOA not 0") << false << false << -1 << 14 << 20 << 5u << int(Cot::UnknownIoa) << true << 13;
        QTest::newRow("legacy: IOA not 0") << true << false << -1 << 14 << 20 << 5u << con << false << 14;
        QTest::newRow("meter CA under a common CA") << false << false << 7 << 14 << 20 << 0u << int(Cot::UnknownCa) << true << 7;
        QTest::newRow("legacy: meter CA under a common CA") << true << false << 7 << 14 << 20 << 0u << con << false << 14;
        // No interrogation is under way: the master's own ended before.
        const int deactivated = int(Cot::DeactivationCon);
        // The master's earlier interrogation has already terminated, so every deactivation row
        // gets a negative DeactivationCon and keeps the binding.
        QTest::newRow("deactivation") << false << true << -1 << 13 << 20 << 0u << deactivated << true << 13;
        QTest::newRow("deactivation of another meter") << false << true << -1 << 14 << 20 << 0u << deactivated << true << 13;
        QTest::newRow("legacy: deactivation of another meter") << true << true << -1 << 14 << 20 << 0u << deactivated << true << 13;
        QTest::newRow("deactivation of a group") << false << true << -1 << 13 << 21 << 0u << deactivated << true << 13;
    }
    void refusalChangesNoBinding()
    {
        QFETCH(bool, legacy);
        QFETCH(bool, deactivate);
        QFETCH(int, common_asdu);
        QFETCH(int, ca);
        QFETCH(int, qoi);
        QFETCH(uint32_t, ioa);
        QFETCH(int, cause);
        QFETCH(bool, negative);
        QFETCH(int, bound);

        TwoMeters m(common_asdu);
        m.rig.gateway->set_answer_rules(AnswerRules{legacy});
        // The asking master starts bound to the common CA when there is one, otherwise to meter CA
        // 13.
        TestMaster &scada = m.rig.master(common_asdu >= 0 ? common_asdu : 13);
        Asdu gi(TypeId::C_IC_NA_1, deactivate ? Cot::Deactivation : Cot::Activation, uint16_t(ca));
        gi.addObject(iec60870::InformationObject::interrogation(ioa, uint8_t(qoi)));
        scada.master().sendAsdu(gi);
        // A negative confirmation or an ActivationTermination ends the exchange, so both are
        // accepted as the point to stop waiting.
        QVERIFY(scada.waitFor([](const QList<Asdu> &all) {
            return !all.isEmpty() && all.last().type() == TypeId::C_IC_NA_1
                   && (all.last().isNegative() || all.last().cot() == Cot::ActivationTermination);
        }));
        QCOMPARE(int(scada.received.first().cot()), cause);
        QCOMPARE(scada.received.first().isNegative(), negative);
        // A refusal is answered by its negative confirmation alone, with no answer objects or
        // termination.
        if (negative)
            QCOMPARE(scada.received.size(), 1);

        // The feeder stays on 65535; the asking master's binding is the other one.
        QList<int> cas;
        for (const MasterBindings::Binding &binding : m.rig.gateway->master_bindings().all())
            cas.append(binding.ca);
        std::sort(cas.begin(), cas.end());
        // Since every bound value in the rows is below 65535, sorting puts the feeder's binding
        // last.
        QCOMPARE(cas, (QList<int>{bound, 65535}));
    }

    // A deactivation while the answer is still going out confirms it and withdraws the rest,
    // the termination included; the binding of the interrogation stays.
    void deactivationWithdrawsTheRestOfTheAnswer()
    {
        // One ASDU a meter at least: more than the k window lets out before the deactivation.
        XmlConfig cfg;
        // Forty meters at CAs 1 to 40 give at least forty answer ASDUs, more than the send window
        // lets out before the deactivation is read.
        for (uint32_t id = 1; id <= 40; ++id)
            cfg.meters.append(voltage_meter(4400 + id, int(id)));
        GatewayRig rig(cfg);
        TestMaster &scada = rig.master();
        Asdu gi(TypeId::C_IC_NA_1, Cot::Activation, 65535);
        gi.addObject(iec60870::InformationObject::interrogation(0, 20));
        // The deactivation is the same request with only its cause changed, so it refers to the
        // same CA and QOI.
        Asdu stop = gi;
        stop.setCot(Cot::Deactivation);
        // Both leave before the master acknowledges anything.
        scada.master().sendAsdu(gi);
        scada.master().sendAsdu(stop);
        // A second deactivation finds nothing under way; what was withdrawn would come before.
        scada.master().sendAsdu(stop);
        // Waits until both deactivations are confirmed, which is the last traffic this exchange
        // can produce.
        QVERIFY(scada.waitFor([](const QList<Asdu> &all) {
            return with_cause(all, Cot::DeactivationCon).size() == 2;
        }));

        const QList<Asdu> &got = scada.received;
        QCOMPARE(got.first().cot(), Cot::ActivationCon);
        QVERIFY(!got.first().isNegative());
        const QList<Asdu> confirmations = with_cause(got, Cot::DeactivationCon);
        QVERIFY(!confirmations.at(0).isNegative());
        QVERIFY(confirmations.at(1).isNegative());
        // The positive confirmation is second to last and the negative one last, so no withdrawn
        // ASDU came after the first deactivation.
        QCOMPARE(got.at(got.size() - 2).cot(), Cot::DeactivationCon);
        QVERIFY(with_cause(got, Cot::ActivationTermination).isEmpty());
        const int answered = with_cause(got, Cot::InterrogatedByStation).size();
        // Some but not all 40 meters were answered before the withdrawal.
        QVERIFY2(answered > 0 && answered < 40, qPrintable(QString::number(answered)));
        // Besides answer ASDUs, only the ActivationCon and the two DeactivationCons arrived.
        QCOMPARE(got.size(), answered + 3);

        QList<int> cas;
        for (const MasterBindings::Binding &binding : rig.gateway->master_bindings().all())
            cas.append(binding.ca);
        // The asking master is the only one connected, and it remains bound to 65535 despite the
        // deactivation.
        QCOMPARE(cas, QList<int>{65535});
    }
};

QTEST_GUILESS_MAIN(TestInterrogation)
#include "tst_interrogation.moc"
