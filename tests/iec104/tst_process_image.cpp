#include "gateway_rig.h"

#include <QtTest>

using iec60870::Asdu;
using iec60870::Cot;
using iec60870::InformationObject;

namespace {

constexpr int meter_ca = 15;
constexpr int other_ca = 16;
constexpr qint64 reading_s = 1712318400;
const QString voltage_key = "0100200700FF"; // 1.0.32.7.0.255 at IOA 132

// Two meters with a voltage, a status word and the power input at input 1.
XmlConfig powered_meters(int meter_timeout = 600)
{
    XmlParam voltage;
    voltage.obis = "1.0.32.7.0.255";
    voltage.ioa = 132;
    XmlMeter a;
    a.modem_id = 4501;
    a.asdu_ca = meter_ca;
    a.power_control_bit = 0;
    a.params = {voltage, status_word_param()};
    XmlMeter b = a;
    b.modem_id = 4502;
    b.asdu_ca = other_ca;
    XmlConfig cfg;
    cfg.meters = {a, b};
    cfg.meter_timeout = meter_timeout;
    return cfg;
}

QMap<uint32_t, InformationObject> by_ioa(const QList<Asdu> &asdus)
{
    QMap<uint32_t, InformationObject> objects;
    for (const InformationObject &o : objects_of(asdus))
        objects.insert(o.ioa, o);
    return objects;
}

// The interrogation answer of one CA, by IOA.
QMap<uint32_t, InformationObject> interrogation(TestMaster &master, int ca)
{
    return by_ioa(with_cause(master.interrogate(uint16_t(ca)), Cot::InterrogatedByStation));
}

void input_event(GatewayRig &rig, uint32_t modem_id, int event, qint64 at_s)
{
    rig.gateway->process_event_message_to_scada(
        QJsonDocument::fromJson(input_events_json(modem_id, {::input_event(event, at_s)})).object());
}

QByteArray write_request(const QByteArray &meters)
{
    return R"({"msg_type": "iec_data_write", "cmd_id": "7", "sender": "r1", "data": {"meters": )"
           + meters + "}}";
}

} // namespace

// Every path keeps the meter's state in the gateway's image, whoever is connected and whatever
// the configuration does meanwhile.
class TestProcessImage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { qputenv("IEC_TEST_POWER_GRACE_MS", "200"); }
    void cleanupTestCase() { qunsetenv("IEC_TEST_POWER_GRACE_MS"); }

    // An input event with no master connected updates the stored word and reaches the power
    // checker: a later interrogation shows the input cleared and the data invalid.
    void inputEventsWithoutMasterAreKept()
    {
        GatewayRig rig(powered_meters());
        rig.reading(4501, reading_s, {{voltage_key, 230}}, status_word(0x5));
        input_event(rig, 4501, 0x00, reading_s + 1); // input 1, the power input, cleared
        QCOMPARE(rig.state(4501).word.value_or(0), uint64_t(0x4));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.state(4501).valid, 10000);

        TestMaster &scada = rig.master();
        const auto image = interrogation(scada, meter_ca);
        QCOMPARE(image.value(1).state, false);
        QCOMPARE(image.value(3).state, true);
        QCOMPARE(image.value(1).quality, iec60870::QualityInvalid);
        QCOMPARE(image.value(132).floatValue, 230.0f);
        QCOMPARE(image.value(132).quality, iec60870::QualityInvalid);
    }

    // A settings write keeps values, word and validity of the meters that remain; a removed
    // meter's state goes; the next word of every meter is sent again.
    void settingsWriteKeepsRunTimeState()
    {
        GatewayRig rig(powered_meters());
        TestMaster &feeder = rig.master(65535);
        rig.reading(4501, reading_s, {{voltage_key, 230}}, status_word(0x5));
        rig.reading(4502, reading_s, {{voltage_key, 231}}, status_word(0x3));
        QVERIFY(feeder.waitForSpontaneous(4));
        input_event(rig, 4501, 0x00, reading_s + 1);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.state(4501).valid, 10000);

        QSignalSpy replies(rig.gateway.get(), &IEC104_Controller::settings_data_to_web_interface);
        rig.gateway->set_data_settings(QJsonDocument::fromJson(write_request(
            R"({"4502": {"action_type": "update", "asdu_ca": 16, "meter_params": {"0100200700FF":
                {"ioa": 132, "delta": 1, "b": 0, "k": 1, "is_send": true, "percent": 0,
                 "zero_left": -0.001, "zero_right": 0.001, "multiplier": 1, "unit_ratio": 0,
                 "mode_rw": 1}}}})")).object());
        QTRY_COMPARE_WITH_TIMEOUT(replies.size(), 1, 10000);
        QVERIFY(replies[0][0].toByteArray().contains(R"("write_result":true)"));

        QVERIFY(!rig.state(4501).valid);
        TestMaster &scada = rig.master();
        const auto first = interrogation(scada, meter_ca);
        QCOMPARE(first.value(132).floatValue, 230.0f);
        QCOMPARE(first.value(132).quality, iec60870::QualityInvalid);
        QCOMPARE(first.value(3).state, true);
        const auto second = interrogation(scada, other_ca);
        QCOMPARE(second.value(132).floatValue, 231.0f);
        QCOMPARE(second.value(2).state, true);

        // The same word again is sent once after the change.
        feeder.received.clear();
        rig.reading(4502, reading_s + 2, {{voltage_key, 231}}, status_word(0x3));
        QVERIFY(feeder.waitForSpontaneous(1));
        QCOMPARE(objects_of(feeder.spontaneous()).size(), 16);

        rig.gateway->set_data_settings(QJsonDocument::fromJson(
            write_request(R"({"4502": {"action_type": "remove_meter"}})")).object());
        QTRY_COMPARE_WITH_TIMEOUT(replies.size(), 2, 10000);
        QVERIFY(replies[1][0].toByteArray().contains(R"("write_result":true)"));
        QVERIFY(!rig.gateway->process_image().find(4502));
        QVERIFY(rig.gateway->process_image().find(4501));
    }

    // While a meter is silent its inputs stay as they were, flagged not topical, and IOA 64 is
    // set, in spontaneous data and in an interrogation alike; its next reading clears IOA 64
    // and sends the real word.
    void silentMeterKeepsItsInputs()
    {
        GatewayRig rig(powered_meters(2));
        TestMaster &scada = rig.master(meter_ca);
        rig.reading(4501, reading_s, {{voltage_key, 230}}, status_word(0x5));
        QVERIFY(scada.waitForSpontaneous(2));
        scada.received.clear();

        const auto silence_flag = [](bool value) {
            return [value](const QList<Asdu> &all) {
                const auto objects = by_ioa(with_cause(all, Cot::Spontaneous));
                return objects.contains(64) && objects.value(64).state == value;
            };
        };
        QVERIFY(scada.waitFor(silence_flag(true)));
        const auto timeout_word = by_ioa(scada.spontaneous());
        QCOMPARE(timeout_word.size(), 64);
        QCOMPARE(timeout_word.value(1).state, true);
        QCOMPARE(timeout_word.value(2).state, false);
        QCOMPARE(timeout_word.value(3).state, true);
        QCOMPARE(timeout_word.value(1).quality, iec60870::QualityNotTopical);
        QCOMPARE(timeout_word.value(64).quality, uint8_t(0));

        TestMaster &late = rig.master();
        const auto image = interrogation(late, meter_ca);
        QCOMPARE(image.value(64).state, true);
        QCOMPARE(image.value(1).state, true);
        QCOMPARE(image.value(1).quality, iec60870::QualityNotTopical);
        QCOMPARE(image.value(132).floatValue, 230.0f);
        QCOMPARE(image.value(132).quality, iec60870::QualityNotTopical);

        scada.received.clear();
        rig.reading(4501, reading_s + 5, {{voltage_key, 230}}, status_word(0x5));
        QVERIFY(scada.waitFor(silence_flag(false)));
        const auto back = by_ioa({scada.spontaneous().first()});
        QCOMPARE(back.size(), 17); // 16 inputs and IOA 64
        QCOMPARE(back.value(1).state, true);
        QCOMPARE(back.value(1).quality, uint8_t(0));
        QCOMPARE(back.value(64).quality, uint8_t(0));
    }
};

QTEST_GUILESS_MAIN(TestProcessImage)
#include "tst_process_image.moc"
