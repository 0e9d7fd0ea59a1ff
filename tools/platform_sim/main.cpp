// platform_sim: stands in for the metering platform on the bus. Publishes
// readings, meter events, input events and settings requests the way the
// platform and its web interface do, and prints what the daemon publishes.

#include "bus_messages.h"
#include "listener.h"
#include "message_file.h"
#include "publisher.h"
#include "sim_connection.h"

#include "model/version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>

#include <cstdio>

namespace {

// The default back-route for settings replies, which listen mode also listens to by default.
const char *const default_reply_key = "platform_sim.reply";

const char *const commands_help =
    "Commands:\n"
    "  reading       a meter reading (--modem, --value, --status, --time, --step)\n"
    "  event         a meter event (--modem, --code, --parameter, --time)\n"
    "  input-event   an event message with one input change (--modem, --input, --cleared, --time)\n"
    "  settings      a settings request (--type, --data, --cmd-id, --reply-to, --wait)\n"
    "  file FILE     the messages of a JSON file\n"
    "  listen        print what the daemon publishes (--key, --seconds)\n";

// An option's help with its default, which QCommandLineParser does not show.
QString with_default(const char *text, const QString &value)
{
    // Renders as e.g. "How many times to publish. (default: 1)".
    return QStringLiteral("%1 (default: %2)").arg(QLatin1String(text), value);
}

int usage_error(const QString &message)
{
    std::fprintf(stderr, "platform_sim: %s\n", qPrintable(message));
    return 2;
}

bus_messages::ObisValues parse_values(const QStringList &texts, QString *error)
{
    bus_messages::ObisValues values;
    for (const QString &text : texts) {
        const QStringList parts = text.split('=');
        bool number = false;
        const double value = parts.size() == 2 ? parts[1].toDouble(&number) : 0.0;
        bool hex = false;
        if (parts.size() == 2)
            parts[0].toULongLong(&hex, 16);
        if (!number || !hex || parts[0].size() != 12) {
            *error = "--value wants OBIS=NUMBER with twelve hexadecimal digits, not " + text;
            return {};
        }
        values.append({parts[0], value});
    }
    return values;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("platform_sim");
    QCoreApplication::setApplicationVersion(app_version::number);

    QCommandLineParser parser;
    parser.setApplicationDescription(QString("Stands in for the metering platform on the AMQP bus.\n\n")
                                     + commands_help);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    // The connection options default to those of a default-constructed SimConnectionOptions.
    const SimConnectionOptions defaults;
    const QCommandLineOption url({"u", "url"}, with_default("Broker URL.", defaults.url), "url", defaults.url);
    const QCommandLineOption vhost("vhost", with_default("Virtual host.", defaults.vhost), "vhost", defaults.vhost);
    const QCommandLineOption exchange(
        "exchange", with_default("Exchange (declared topic, durable when missing).", defaults.exchange), "name",
        defaults.exchange);
    const QCommandLineOption ca_cert("ca-cert", "CA certificate (PEM) for amqps:// URLs.", "file");
    const QCommandLineOption routing_key({"k", "routing-key"}, "Routing key instead of the usual one.", "key");
    const QCommandLineOption count({"n", "count"}, with_default("How many times to publish.", "1"), "n", "1");
    const QCommandLineOption rate({"r", "rate"}, with_default("Messages per second (0: as fast as possible).", "0"),
                                  "per-second", "0");
    const QCommandLineOption modem({"m", "modem"}, "Modem number of the meter.", "number");
    const QCommandLineOption time(
        "time", "Time of every message, seconds since 1970 (default: each message's time of sending).", "seconds");
    const QCommandLineOption value("value", "OBIS value as OBISHEX=NUMBER, e.g. 0100200700FF=230.1 (repeatable).",
                                   "obis=number");
    const QCommandLineOption status("status", "Status word (telesignalisation), decimal or 0x hex.", "word");
    const QCommandLineOption step("step", with_default("Added to every value in each further message.", "0"),
                                  "delta", "0");
    const QCommandLineOption code("code", "Event code (log number << 8 | code).", "code");
    const QCommandLineOption parameter("parameter", with_default("Event parameter.", "0"), "number", "0");
    const QCommandLineOption input("input", "Input number 1..48.", "number");
    const QCommandLineOption cleared("cleared", "The input was cleared (default: set).");
    const QCommandLineOption type("type", "iec_data_write, iec_data_read, version or status.", "msg_type");
    const QCommandLineOption data("data", with_default("The request's data as JSON.", "{}"), "json", "{}");
    const QCommandLineOption cmd_id("cmd-id", with_default("Request identifier.", "1"), "id", "1");
    const QCommandLineOption reply_to("reply-to", with_default("Back-route for the reply.", default_reply_key), "key",
                                      default_reply_key);
    const QCommandLineOption wait("wait", with_default("Seconds to wait for the reply (0: do not wait).", "5"),
                                  "seconds", "5");
    const QCommandLineOption key(
        "key",
        with_default("Routing key to listen to (repeatable).",
                     QStringLiteral("%1 and %2").arg(bus_messages::command_key, default_reply_key)),
        "key");
    const QCommandLineOption seconds(
        "seconds", with_default("Stop listening after this many seconds (0: never).", "0"), "seconds", "0");
    parser.addOptions({url, vhost, exchange, ca_cert, routing_key, count, rate, modem, time, value, status, step,
                       code, parameter, input, cleared, type, data, cmd_id, reply_to, wait, key, seconds});
    parser.addPositionalArgument("command", "reading, event, input-event, settings, file or listen.");
    // Not process(): it exits with 1 for an unknown option, where a usage error is 2.
    if (!parser.parse(app.arguments()))
        return usage_error(parser.errorText());
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("platform_sim %s\n", qPrintable(app_version::number));
        return 0;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return usage_error(QString("no command given\n") + commands_help);
    const QString command = positional.first();

    SimConnectionOptions options;
    options.url = parser.value(url);
    options.vhost = parser.value(vhost);
    options.exchange = parser.value(exchange);
    options.ca_cert_file = parser.value(ca_cert);
    const QByteArray exchange_name = options.exchange.toUtf8();
    // Each message carries the time it is sent, unless --time fixes one for all.
    const bool fixed_time = parser.isSet(time);
    // An unparsable --time yields 0; without --time the value is not used.
    const qint64 given_time_s = parser.value(time).toLongLong();
    // This is called for every message, so without --time each round carries the current second.
    const auto time_s = [fixed_time, given_time_s] {
        return fixed_time ? given_time_s : QDateTime::currentSecsSinceEpoch();
    };
    // A missing or unparsable --modem gives 0; the commands that need a modem check isSet instead.
    const uint32_t modem_id = parser.value(modem).toUInt();
    const int rounds = parser.value(count).toInt();
    const double per_second = parser.value(rate).toDouble();
    // Non-numeric text parses as 0, so it fails --count but passes --rate.
    if (rounds < 1 || per_second < 0)
        return usage_error("--count must be 1 or more and --rate 0 or more");

    // Each branch below fills make_round with a function from the round number to the messages of
    // that round, which is then handed to publish_rounds.
    std::function<QList<OutgoingMessage>(int)> make_round;
    const auto with_key = [&](const QJsonObject &message) {
        // --routing-key replaces the key for every message; otherwise default_key picks it from
        // the message's shape.
        const QString routing = parser.isSet(routing_key) ? parser.value(routing_key)
                                                          : bus_messages::default_key(message);
        return QList<OutgoingMessage>{{routing, bus_messages::compact(message)}};
    };

    if (command == "listen") {
        QList<QByteArray> keys;
        for (const QString &k : parser.values(key))
            keys << k.toUtf8();
        // Listen defaults to the daemon's command key and the default reply key.
        if (keys.isEmpty())
            keys = {bus_messages::command_key, default_reply_key};
        std::unique_ptr<AmqpSession> session = open_sim_connection(options, 60);
        if (!session || listen_to(*session, exchange_name, keys).isEmpty())
            return 1;
        std::fprintf(stderr, "platform_sim: listening on %s\n", qPrintable(keys.join(", ")));
        // Listen returns here and never publishes; it prints until --seconds pass, or indefinitely
        // with 0.
        return print_messages(*session, parser.value(seconds).toInt(), 0) < 0 ? 1 : 0;
    } else if (command == "reading") {
        QString error;
        const bus_messages::ObisValues values = parse_values(parser.values(value), &error);
        if (!error.isEmpty())
            return usage_error(error);
        bool word_ok = true;
        // Base 0 accepts decimal or 0x hex; without --status, word_ok stays true and no word is
        // sent.
        const uint64_t word = parser.isSet(status) ? parser.value(status).toULongLong(&word_ok, 0) : 0;
        if (!parser.isSet(modem) || !word_ok)
            return usage_error("reading wants --modem, and --status as a number");
        const double delta = parser.value(step).toDouble();
        const bool has_word = parser.isSet(status);
        make_round = [=](int round) {
            bus_messages::ObisValues shifted = values;
            for (auto &v : shifted)
                v.second += round * delta;
            return with_key(bus_messages::reading(modem_id, time_s(), shifted, has_word ? &word : nullptr));
        };
    } else if (command == "event") {
        if (!parser.isSet(modem) || !parser.isSet(code))
            return usage_error("event wants --modem and --code");
        // Base 0 lets the code be given in hex, e.g. 0x105.
        const int event_code = parser.value(code).toInt(0, 0);
        const int event_parameter = parser.value(parameter).toInt();
        make_round = [=](int) {
            return with_key(bus_messages::meter_event(modem_id, time_s(), event_code, event_parameter));
        };
    } else if (command == "input-event") {
        // A missing or non-numeric --input gives 0, which the range check rejects.
        const int number = parser.value(input).toInt();
        if (!parser.isSet(modem) || number < 1 || number > 48)
            return usage_error("input-event wants --modem and --input 1..48");
        const bool set = !parser.isSet(cleared);
        make_round = [=](int) { return with_key(bus_messages::input_event(modem_id, time_s(), number, set)); };
    } else if (command == "settings") {
        const QJsonDocument request_data = QJsonDocument::fromJson(parser.value(data).toUtf8());
        if (!parser.isSet(type) || !request_data.isObject())
            return usage_error("settings wants --type, and --data as a JSON object");
        // The request is built once, so every round repeats the same cmd_id.
        const QJsonObject message = bus_messages::settings_request(parser.value(type), request_data.object(),
                                                                   parser.value(cmd_id), parser.value(reply_to));
        make_round = [=](int) { return with_key(message); };
    } else if (command == "file") {
        if (positional.size() < 2)
            return usage_error("file wants the name of a JSON file");
        const std::optional<QList<OutgoingMessage>> messages = read_message_file(positional[1]);
        if (!messages)
            return 2;
        // File messages keep their own routing keys; --routing-key does not apply to them.
        make_round = [=](int) { return *messages; };
    } else {
        return usage_error("unknown command " + command + "\n" + commands_help);
    }

    std::unique_ptr<AmqpSession> session = open_sim_connection(options, 0);
    if (!session)
        return 1;
    const int wait_s = parser.value(wait).toInt();
    // Only settings waits for replies, and only with a positive --wait.
    const bool await_reply = command == "settings" && wait_s > 0;
    // The reply queue is bound before publishing, so a reply that comes back quickly is already
    // queued.
    if (await_reply && listen_to(*session, exchange_name, {parser.value(reply_to).toUtf8()}).isEmpty())
        return 1;
    // A publishing failure exits with 1.
    if (!publish_rounds(*session, exchange_name, rounds, per_second, make_round))
        return 1;
    // One reply is expected per published round; a failure returns -1, which also counts as too
    // few.
    if (await_reply && print_messages(*session, wait_s, rounds) < rounds) {
        std::fprintf(stderr, "platform_sim: no reply on %s within %d s\n", qPrintable(parser.value(reply_to)),
                     wait_s);
        session->close();
        return 1;
    }
    session->close();
    return 0;
}
