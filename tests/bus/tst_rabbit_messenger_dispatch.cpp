/*
 * Unit tests that call the messenger's three receive slots directly, with no broker. They check
 * which of five signals a payload leaves by, the argument it carries and the exact log lines it
 * produces. A data-driven table lists payloads for each entry point, and dispatch spies on every
 * signal, expecting one emission only on the named signal. Two further tests cover sends made with
 * no endpoint open and the registration of model::message.
 */
#include "bus/rabbit_messenger.h"
#include "log_capture.h"

#include <QJsonParseError>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Which receive slot a row feeds: SCADA data, settings, or the events-and-values connection.
enum class Connection { scada, settings, events_vals };

// The parse error text Qt gives for the payload, so the expected log lines match Qt's own wording.
QString parse_error_text(const QByteArray &payload)
{
    QJsonParseError error;
    QJsonDocument::fromJson(payload, &error);
    return error.errorString();
}

} // namespace

// Lets Connection be used as a QTest column.
Q_DECLARE_METATYPE(Connection)

class TestRabbitMessengerDispatch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { log_capture::install(); }

    // Which signal a payload leaves by, with its log lines.
    void dispatch_data()
    {
        QTest::addColumn<Connection>("connection");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("signal");  // empty: none
        // Expected modem_id of the argument; it is 0 where the row's signal does not carry one.
        QTest::addColumn<uint>("modem_id");
        // Expected log lines, exactly and in order.
        QTest::addColumn<QStringList>("log");

        // Invalid JSON, shared by both unparsable rows.
        const QByteArray bad = "{modem_id 5,";
        // The line logged when a settings request is passed on.
        const QStringList http{"FROM HTTP RECIEVED"};

        QTest::newRow("scada reading") << Connection::scada
            << QByteArray(R"({"modem_id":7,"data":{"0100010800FF":1.5}})") << "send_mess_to_SCADA" << 7u
            << QStringList();
        QTest::newRow("scada no data") << Connection::scada << QByteArray(R"({"modem_id":8})")
                                       << "send_mess_to_SCADA" << 8u << QStringList();
        // On the SCADA path, the event tag together with event_code emits the raw JSON through
        // event_message_recieved.
        QTest::newRow("scada event message with event_code") << Connection::scada
            << QByteArray(R"({"tag":"mervox.event","modem_id":9,"event_code":3})") << "event_message_recieved"
            << 9u << QStringList();
        // event_code without a tag emits a parsed model::dev_event instead.
        QTest::newRow("scada event_code") << Connection::scada << QByteArray(R"({"modem_id":10,"event_code":3})")
                                          << "event_recieved" << 10u << QStringList();
        // Any tag other than the event tag is passed on as a reading.
        QTest::newRow("scada other tag") << Connection::scada
            << QByteArray(R"({"tag":"mervox.data_instant","modem_id":11})") << "send_mess_to_SCADA" << 11u
            << QStringList();
        // A JSON array gives an empty object, modem_id 0, yet it is still passed on as a reading.
        QTest::newRow("scada []") << Connection::scada << QByteArray("[]") << "send_mess_to_SCADA" << 0u
                                  << QStringList();
        // Unparsable text emits nothing and logs two lines: the parse error, then the raw text.
        QTest::newRow("scada unparsable") << Connection::scada << bad << QString() << 0u
            << QStringList{"Error on Data for SCADA recieved. Error on convert to json: \"" + parse_error_text(bad)
                               + "\"",
                           "Error in data: \"" + QString::fromUtf8(bad) + "\""};

        QTest::newRow("settings event tag") << Connection::settings
            << QByteArray(R"({"tag":"mervox.event","modem_id":12,"event_code":4})") << "event_recieved" << 12u
            << QStringList();
        // The tag is decided before event_code, so data_instant with an event_code is still a
        // value.
        QTest::newRow("settings data_instant before event_code") << Connection::settings
            << QByteArray(R"({"tag":"mervox.data_instant","modem_id":13,"event_code":4,"value":2})")
            << "eav_value_recieved" << 13u << QStringList();
        QTest::newRow("settings data_instant_extended") << Connection::settings
            << QByteArray(R"({"tag":"mervox.data_instant_extended","modem_id":14})") << "eav_value_recieved" << 14u
            << QStringList();
        // An unknown tag on the settings path is dropped without any log line.
        QTest::newRow("settings other tag dropped") << Connection::settings
            << QByteArray(R"({"tag":"mervox.data","modem_id":15})") << QString() << 0u << QStringList();
        QTest::newRow("settings event_code") << Connection::settings
            << QByteArray(R"({"modem_id":16,"event_code":5})") << "event_recieved" << 16u << QStringList();
        // With neither tag nor event_code the payload is a request, and it is logged.
        QTest::newRow("settings request") << Connection::settings
            << QByteArray(R"({"msg_type":"version","sender":"web.reply"})") << "send_data_settings" << 0u << http;
        QTest::newRow("settings []") << Connection::settings << QByteArray("[]") << "send_data_settings" << 0u
                                     << http;
        // The settings path logs the parse error without the SCADA prefix.
        QTest::newRow("settings unparsable") << Connection::settings << bad << QString() << 0u
            << QStringList{"Error on convert to json: \"" + parse_error_text(bad) + "\"",
                           "Error in data: \"" + QString::fromUtf8(bad) + "\""};

        // On the events-and-values connection, an event_code without a tag counts as a request and
        // is logged with that connection's own prefix.
        QTest::newRow("events_vals event_code is a request") << Connection::events_vals
            << QByteArray(R"({"modem_id":17,"event_code":5})") << "send_data_settings" << 0u
            << QStringList{"EVENT AND VALS. FROM HTTP RECIEVED"};
        QTest::newRow("events_vals event tag") << Connection::events_vals
            << QByteArray(R"({"tag":"mervox.event","modem_id":18})") << "event_recieved" << 18u << QStringList();
    }

    void dispatch()
    {
        QFETCH(Connection, connection);
        QFETCH(QByteArray, payload);
        QFETCH(QString, signal);
        QFETCH(uint, modem_id);
        QFETCH(QStringList, log);

        // A fresh messenger for each row, with no endpoints open, so only the slot's dispatch
        // runs.
        RabbitMessenger messenger;
        QSignalSpy message(&messenger, &RabbitMessenger::send_mess_to_SCADA);
        QSignalSpy settings(&messenger, &RabbitMessenger::send_data_settings);
        QSignalSpy event(&messenger, &RabbitMessenger::event_recieved);
        QSignalSpy event_message(&messenger, &RabbitMessenger::event_message_recieved);
        QSignalSpy value(&messenger, &RabbitMessenger::eav_value_recieved);
        // Cleared after construction, so lines logged by the constructor are not counted.
        log_capture::clear();

        if (connection == Connection::scada)
            messenger.scada_data_from_rabbit_recieved(payload);
        else if (connection == Connection::settings)
            messenger.data_from_rabbit_settings_recieved(payload);
        else
            messenger.data_from_rabbit_event_vals_recieved(payload);

        // A whole-list comparison, so an extra or missing line fails the row.
        QCOMPARE(log_capture::lines(), log);
        const QMap<QString, QSignalSpy *> spies{{"send_mess_to_SCADA", &message},
                                               {"send_data_settings", &settings},
                                               {"event_recieved", &event},
                                               {"event_message_recieved", &event_message},
                                               {"eav_value_recieved", &value}};
        // Each count is paired with its signal name, so a failure names the spy that differed.
        for (auto it = spies.begin(); it != spies.end(); ++it)
            QCOMPARE(qMakePair(it.key(), it.value()->count()), qMakePair(it.key(), it.key() == signal ? 1 : 0));
        // Rows without a signal end here, after every count has been checked to be zero.
        if (signal.isEmpty())
            return;

        // The first argument of the single emission.
        const QVariant argument = spies.value(signal)->first().first();
        // Each signal's argument is read as its own model type and compared by modem_id; the
        // JSON-carrying signals are compared with the parsed payload.
        if (signal == "send_mess_to_SCADA")
            QCOMPARE(argument.value<model::message>().modem_id, modem_id);
        else if (signal == "event_recieved")
            QCOMPARE(argument.value<model::dev_event>().modem_id, modem_id);
        else if (signal == "eav_value_recieved")
            QCOMPARE(argument.value<model::dev_value>().modem_id, modem_id);
        else if (signal == "event_message_recieved")
            QCOMPARE(argument.value<QJsonObject>(), QJsonDocument::fromJson(payload).object());
        else
            QCOMPARE(argument.value<QJsonObject>(), QJsonDocument::fromJson(payload).object());
    }

    // Without an open endpoint a send is dropped with a log line.
    void send_without_endpoint()
    {
        // Default-constructed and never connected, so every send finds no endpoint.
        RabbitMessenger messenger;
        log_capture::clear();
        messenger.send("{}");
        messenger.send_to_routing_key("{}", "cmd.in.radivivuru_local");
        messenger.send_to_web_settings("{}", "web.reply");
        // send() logs its payload as hex and then "No connection!"; send_to_routing_key logs only
        // "No connection!"; send_to_web_settings logs its own name first. The lines follow the
        // order of the calls.
        QCOMPARE(log_capture::lines(),
                 (QStringList{"RabbitMessenger::send(). data: \"7b7d\"", "No connection!", "No connection!",
                              "RabbitMessenger::send_to_web_settings()", "No connection!"}));
    }

    void message_type_is_registered()
    {
        // The messenger is constructed before the lookup, and the type name is expected to resolve
        // to the same id as qMetaTypeId.
        RabbitMessenger messenger;
        QCOMPARE(QMetaType::type("model::message"), qMetaTypeId<model::message>());
    }
};

QTEST_GUILESS_MAIN(TestRabbitMessengerDispatch)
#include "tst_rabbit_messenger_dispatch.moc"
