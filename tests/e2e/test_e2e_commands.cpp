// Commands from a master through the real daemon to the broker: the value published for each
// command type, and select-before-operate (a select is confirmed and publishes nothing).
#include "bus_listener.h"
#include "e2e_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cmath>
#include <limits>

using iec60870::Asdu;
using iec60870::Cot;
using iec60870::InformationObject;
using iec60870::TypeId;

namespace {

// The port the TestMaster connects to.
constexpr quint16 iec_port = 2404;
constexpr uint16_t meter_ca = 1000;
// The writable parameter of telecontrol_meter(), which every command addresses.
constexpr uint32_t telecontrol_ioa = 174;
// Routing key the requests listener binds to.
const char commands_key[] = "cmd.in.radivivuru_local";


// One command of a type with a value; select sets S/E where the type has it.
Asdu command_asdu(TypeId type, double value, bool select, Cot cot = Cot::Activation)
{
    // Every command goes to meter_ca. cot defaults to Activation and is Deactivation only for a
    // deactivate step.
    Asdu asdu(type, cot, meter_ca);
    switch (type) {
    case TypeId::C_SC_NA_1:
        // Any non-zero value switches on; a value of 0 gives the "single command off" row.
        asdu.addObject(InformationObject::singleCommand(telecontrol_ioa, value != 0, select));
        break;
    case TypeId::C_SE_NA_1:
        asdu.addObject(InformationObject::setpointNormalized(telecontrol_ioa, float(value), select));
        break;
    case TypeId::C_SE_NC_1:
        asdu.addObject(InformationObject::setpointShort(telecontrol_ioa, float(value), select));
        break;
    default:
        // C_BO_NA_1, and any other type, lands here. select is ignored, and value is converted to
        // uint32_t, so e.g. 4294967295.0 sets all 32 bits.
        asdu.addObject(InformationObject::bitstring32(telecontrol_ioa, uint32_t(value)));
        break;
    }
    return asdu;
}

// A reply as text: the cause number, "-" when negative.
QString reply_text(const Asdu &asdu)
{
    // Unlike answer_text in the answers test, a positive reply gets no sign here: "7" or "7-".
    return QString::number(int(asdu.cot())) + (asdu.isNegative() ? "-" : "");
}

// 777.25 is exact in both float and double, so the float that is sent and the double parsed from
// the request compare equal.
const double sentinel_value = 777.25;

} // namespace

class TestE2eCommands : public QObject {
    Q_OBJECT

    BusClient bus;
    DaemonProcess daemon;
    BusListener requests;
    TestMaster master;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(bus.connect(), qPrintable(bus.lastError()));
        // Emptied before the listener starts, so old messages are not taken as this run's
        // requests.
        QVERIFY(bus.purge(bus_defaults::scada_queue));
        // The meter file is written into the daemon's directory before start().
        QVERIFY(write_meters_xml(daemon.dir(), telecontrol_meter()));
        QVERIFY2(requests.listen(bus_defaults::exchange, commands_key),
                 qPrintable(requests.lastError()));
        QVERIFY(daemon.start());
        QVERIFY(master.connectAndActivate(iec_port));
    }

    void command_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<double>("value");
        QTest::addColumn<QStringList>("steps");     // select, execute, deactivate
        QTest::addColumn<QStringList>("replies");   // causes, "-" for negative
        QTest::addColumn<QStringList>("published"); // values of the requests, in order

        // An executed command is answered with cause 7 and then cause 10.
        const QStringList execute_replies{"7", "10"};
        struct Selectable {
            TypeId type;
            const char *name;
            double value;
            const char *published;
        };
        for (const Selectable &t : {Selectable{TypeId::C_SC_NA_1, "single command", 1, "1"},
                                    Selectable{TypeId::C_SE_NA_1, "normalized set-point", 0.5, "0.5"},
                                    Selectable{TypeId::C_SE_NC_1, "short set-point", 12.5, "12.5"}}) {
            // For each type: execute alone publishes the value. A select before the execute adds a
            // 7 and publishes nothing of its own. A select alone, or a select followed by a
            // deactivate, publishes nothing.
            QTest::addRow("%s: execute", t.name)
                << int(t.type) << t.value << QStringList{"execute"} << execute_replies
                << QStringList{t.published};
            QTest::addRow("%s: select, execute", t.name)
                << int(t.type) << t.value << QStringList{"select", "execute"}
                << (QStringList{"7"} + execute_replies) << QStringList{t.published};
            QTest::addRow("%s: select", t.name)
                << int(t.type) << t.value << QStringList{"select"} << QStringList{"7"}
                << QStringList();
            QTest::addRow("%s: select, deactivate", t.name)
                << int(t.type) << t.value << QStringList{"select", "deactivate"}
                << QStringList{"7", "9"} << QStringList();
        }
        QTest::newRow("single command off") << int(TypeId::C_SC_NA_1) << 0.0
                                            << QStringList{"execute"} << execute_replies
                                            << QStringList{"0"};
        QTest::newRow("short set-point 0") << int(TypeId::C_SE_NC_1) << 0.0
                                           << QStringList{"execute"} << execute_replies
                                           << QStringList{"0"};
        QTest::newRow("short set-point 1") << int(TypeId::C_SE_NC_1) << 1.0
                                           << QStringList{"execute"} << execute_replies
                                           << QStringList{"1"};
        // 16777217 is 2^24+1, which a float can't hold exactly, and the two larger values exceed a
        // signed 32-bit int; each must be published as the same integer text.
        for (double bits : {0.0, 1.0, 16777217.0, 2147483649.0, 4294967295.0}) {
            QTest::addRow("bit string %.0f", bits)
                << int(TypeId::C_BO_NA_1) << bits << QStringList{"execute"} << execute_replies
                << QStringList{QString::number(qint64(bits))};
        }
        // NaN and both infinities are confirmed negative with 7-, and nothing is published for
        // them.
        for (double value : {double(std::numeric_limits<float>::quiet_NaN()),
                             double(std::numeric_limits<float>::infinity()),
                             -double(std::numeric_limits<float>::infinity())}) {
            QTest::addRow("short set-point %s", qPrintable(QString::number(value)))
                << int(TypeId::C_SE_NC_1) << value << QStringList{"execute"}
                << QStringList{"7-"} << QStringList();
        }
    }

    void command()
    {
        QFETCH(int, type);
        QFETCH(double, value);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, replies);
        QFETCH(QStringList, published);

        master.received.clear();
        for (const QString &step : steps) {
            // Each step is sent without waiting for its replies; the sentinel sent afterwards puts
            // them in order.
            const Cot cot = step == "deactivate" ? Cot::Deactivation : Cot::Activation;
            master.master().sendAsdu(command_asdu(TypeId(type), value, step == "select", cot));
        }
        // A sentinel execute after the steps: what comes before its answer and its request
        // belongs to the steps.
        master.master().sendAsdu(command_asdu(TypeId::C_SE_NC_1, sentinel_value, false));
        // Waits until the sentinel's ActivationTermination is the last ASDU received.
        QVERIFY(master.waitFor([](const QList<Asdu> &all) {
            return !all.isEmpty() && all.last().type() == TypeId::C_SE_NC_1
                   && all.last().cot() == Cot::ActivationTermination
                   && all.last().objects().front().floatValue == float(sentinel_value);
        }));
        QStringList values;
        for (;;) {
            const QByteArray request = requests.take();
            QVERIFY2(!request.isEmpty(), "the sentinel's request did not come");
            const QJsonValue data = QJsonDocument::fromJson(request)
                                        .object()
                                        .value("data").toObject()
                                        .value("data").toObject()
                                        .value("data");
            // Requests taken before the sentinel's belong to the steps, in the order they were
            // published. Each value is written out as {"v":value}; mid(5) drops {"v": and
            // chopped(1) drops }, so 12.5 becomes "12.5".
            if (data.toDouble() == sentinel_value)
                break;
            // The number as the JSON text carries it.
            values.append(QString::fromUtf8(QJsonDocument(QJsonObject{{"v", data}})
                                                .toJson(QJsonDocument::Compact))
                              .mid(5)
                              .chopped(1));
        }
        // Compared after the sentinel's request was taken: a failing row leaves nothing behind.
        QStringList got;
        // The last two ASDUs are the sentinel's 7 and 10, so they are left out. E.g. select then
        // execute receives 7 7 10 7 10 and compares 7 7 10.
        for (int i = 0; i < master.received.size() - 2; ++i)
            got.append(reply_text(master.received.at(i)));
        QCOMPARE(got, replies);
        // published lists the values in order, so a select that published something would show up
        // as an extra entry.
        QCOMPARE(values, published);
    }
};

QTEST_GUILESS_MAIN(TestE2eCommands)
#include "test_e2e_commands.moc"
