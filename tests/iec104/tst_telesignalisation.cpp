#include "gateway_rig.h"

#include <QtTest>

using iec60870::Asdu;
using iec60870::TypeId;

namespace {

constexpr uint32_t meter_id = 4201;
constexpr int meter_ca = 12;
constexpr qint64 reading_s = 1712318400;
const QString probe_key = "01001F0700FF"; // 1.0.31.7.0.255 at IOA 131
constexpr uint64_t bit48 = uint64_t(1) << 48;

XmlConfig meter_with(uint64_t mask, bool is_send = true, int meter_timeout = 600)
{
    XmlParam probe;
    probe.obis = "1.0.31.7.0.255";
    probe.ioa = 131;
    XmlMeter m;
    m.modem_id = meter_id;
    m.asdu_ca = meter_ca;
    m.params = {probe, status_word_param(201, is_send), invert_mask_param(mask)};
    XmlConfig cfg;
    cfg.meters = {m};
    cfg.meter_timeout = meter_timeout;
    return cfg;
}

// Sends a reading with the word and a probe value that always changes;
// returns the single points that reading produced at the master.
QList<iec60870::InformationObject> send_word(GatewayRig &rig, TestMaster &scada, uint64_t word,
                                             int seq)
{
    const int before = scada.received.size();
    rig.reading(meter_id, reading_s + seq, {{probe_key, seq}}, status_word(word));
    const bool through = scada.waitFor([seq](const QList<Asdu> &all) {
        for (const auto &o : objects_of(all))
            if (o.ioa == 131 && o.floatValue == float(seq))
                return true;
        return false;
    });
    if (!through)
        qWarning("reading %d did not come through", seq);
    QList<iec60870::InformationObject> points;
    for (const Asdu &a : scada.received.mid(before))
        if (a.type() == TypeId::M_SP_TB_1 || a.type() == TypeId::M_SP_NA_1)
            points += objects_of({a});
    return points;
}

bool bit(uint64_t word, int i)
{
    return (word >> i) & 1u;
}

} // namespace

// The status word as single points, and the data-timeout word.
class TestTelesignalisation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void wordIsSentFirstAndWhenTheMultiplexorBitChanges()
    {
        GatewayRig rig(meter_with(0));
        TestMaster &timed = rig.master(meter_ca);
        TestMaster &untimed = rig.master(65535);

        const uint64_t first = 0x5;
        QList<iec60870::InformationObject> points = send_word(rig, timed, first, 1);
        QCOMPARE(points.size(), 16);
        for (int i = 0; i < 16; ++i) {
            QCOMPARE(points[i].ioa, uint32_t(i + 1));
            QCOMPARE(points[i].state, bit(first, i));
            QVERIFY(points[i].time.has_value());
        }
        QVERIFY(untimed.waitFor([](const QList<Asdu> &all) {
            return objects_of(with_cause(all, iec60870::Cot::Spontaneous)).size() == 17;
        }));
        QCOMPARE(untimed.spontaneous().last().type(), TypeId::M_SP_NA_1);

        QVERIFY(send_word(rig, timed, first, 2).isEmpty());
        QVERIFY(send_word(rig, timed, 0x6, 3).isEmpty()); // changed, bit 48 not

        const uint64_t wide = bit48 | (uint64_t(1) << 40) | 0x6;
        points = send_word(rig, timed, wide, 4);
        QCOMPARE(points.size(), 48);
        for (int i = 0; i < 48; ++i)
            QCOMPARE(points[i].state, bit(wide, i));
        // 48 time-tagged points take three ASDUs (after the probes of readings 1 to 4
        // and the first word).
        QList<int> sizes;
        for (const Asdu &a : timed.spontaneous().mid(5))
            sizes.append(a.objectCount());
        QCOMPARE(sizes, (QList<int>{22, 22, 4}));
        QCOMPARE(rig.state(meter_id).word.value_or(0), wide);

        QVERIFY(send_word(rig, timed, wide, 5).isEmpty());
        points = send_word(rig, timed, 0x1, 6); // bit 48 back to clear
        QCOMPARE(points.size(), 16);
    }

    void maskInvertsTheSentBitsNotTheStoredWord()
    {
        GatewayRig rig(meter_with(0x1));
        TestMaster &scada = rig.master(meter_ca);
        const auto points = send_word(rig, scada, 0x2, 1);
        QCOMPARE(points.size(), 16);
        QCOMPARE(points[0].state, true);
        QCOMPARE(points[1].state, true);
        QCOMPARE(points[2].state, false);
        QCOMPARE(rig.state(meter_id).word.value_or(0), uint64_t(0x2));
    }

    void invalidMeterDataCarriesIv()
    {
        qputenv("IEC_TEST_POWER_GRACE_MS", "200");
        XmlConfig cfg = meter_with(0);
        cfg.meters[0].power_control_bit = 0;
        GatewayRig rig(cfg);
        qunsetenv("IEC_TEST_POWER_GRACE_MS");
        TestMaster &scada = rig.master(meter_ca);
        // Input 1 (the power input) cleared: after the grace period the meter is invalid and
        // its image re-sent (the event's point, the modem number, the word).
        rig.gateway->process_event_message_to_scada(QJsonDocument::fromJson(
            input_events_json(meter_id, {input_event(0x00, reading_s)})).object());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.state(meter_id).valid, 10000);
        QVERIFY(scada.waitFor([](const QList<Asdu> &all) { return all.size() >= 3; }));
        scada.received.clear();
        const auto points = send_word(rig, scada, 0x1, 1);
        QCOMPARE(points.size(), 16);
        for (const auto &p : points)
            QCOMPARE(p.quality, iec60870::QualityInvalid);
    }

    void wordNotSentWhenForbidden()
    {
        LogCapture log;
        GatewayRig rig(meter_with(0, false));
        TestMaster &scada = rig.master(meter_ca);
        QVERIFY(send_word(rig, scada, 0x1, 1).isEmpty());
        QCOMPARE(LogCapture::count("Telesignalisation not sended. is_send= false"), 1);
    }

    void timeoutWordReachesEachMasterOncePerTimeout()
    {
        LogCapture log;
        GatewayRig rig(meter_with(0x1, true, 2));
        TestMaster &first = rig.master(meter_ca);
        TestMaster &second = rig.master(meter_ca);
        TestMaster &broadcast = rig.master(65535);
        // A reading restarts the meter's 2 s timer; once its value is at every
        // master, anything an earlier time-out sent is there too.
        rig.reading(meter_id, reading_s, {{probe_key, 1}});
        for (TestMaster *m : {&first, &second, &broadcast}) {
            QVERIFY(m->waitForSpontaneous(1));
            m->received.clear();
        }
        const QString timeout_log = "No data from meter: 4201";
        const int before = LogCapture::count(timeout_log);
        const auto points = [](const TestMaster &m) { return objects_of(m.spontaneous()).size(); };
        // Every time-out sends the 64 points once to each master, not once
        // per binding.
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::count(timeout_log) > before
                                     && points(first) == 64 * (LogCapture::count(timeout_log) - before)
                                     && points(second) == points(first)
                                     && points(broadcast) == points(first),
                                 15000);
        const auto word = objects_of(first.spontaneous()).mid(0, 64);
        for (int i = 0; i < 64; ++i) {
            QCOMPARE(word[i].ioa, uint32_t(i + 1));
            QCOMPARE(word[i].state, i == 0 || i == 63);
            // The silence flag is good data; the inputs are the last known, not topical.
            QCOMPARE(word[i].quality, i == 63 ? uint8_t(0) : iec60870::QualityNotTopical);
        }
        QCOMPARE(first.spontaneous()[0].type(), TypeId::M_SP_TB_1);
        QCOMPARE(broadcast.spontaneous()[0].type(), TypeId::M_SP_NA_1);
        QCOMPARE(broadcast.spontaneous()[0].objectCount(), 60); // 64 untimed points: 60 + 4
    }
};

QTEST_GUILESS_MAIN(TestTelesignalisation)
#include "tst_telesignalisation.moc"
