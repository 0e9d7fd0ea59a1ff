/*
 * Assembles the daemon's status from read-only references to the gateway and the bus messenger. It
 * comes out either as a JSON object or as one log line. to_json and log_line walk the same
 * sources: the master bindings with each master's queues, the configured meters with their
 * process-image state, and the reading and settings-write counters. Uptime comes from a timer
 * started in the constructor, while the start time is kept as UTC wall-clock time. reply wraps any
 * data in a response envelope that echoes the request's cmd_id.
 */
#include "health_report.h"

#include "bus/rabbit_messenger.h"
#include "iec104/iec104_controller.h"
#include "model/version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <algorithm>

namespace {

QJsonValue utc_text(const QDateTime &time)
{
    // An invalid time becomes JSON null rather than text; a valid one is written in UTC with
    // milliseconds.
    return time.isValid() ? QJsonValue(time.toUTC().toString(Qt::ISODateWithMs)) : QJsonValue();
}

QJsonObject bus_json(const RabbitController::Health &health)
{
    return {{"connected", health.connected},
            {"reconnects", health.reconnects},
            {"address", health.address}};
}

QString bus_text(const char *name, const RabbitController::Health &health)
{
    // Example: a connected link with 3 reconnects reads "scada_data connected (3 reconnects)".
    return QStringLiteral("%1 %2 (%3 reconnects)")
        .arg(name, health.connected ? "connected" : "disconnected")
        .arg(health.reconnects);
}

} // namespace

HealthReport::HealthReport(const IEC104_Controller &gateway, const RabbitMessenger &messenger)
    : gateway_(gateway), messenger_(messenger), started_(QDateTime::currentDateTimeUtc())
{
    uptime_.start();
}

QJsonObject HealthReport::to_json() const
{
    QJsonArray masters;
    const auto &bindings = gateway_.master_bindings().all();
    for (auto it = bindings.cbegin(); it != bindings.cend(); ++it) {
        const iec60870::Connection &master = *it.key();
        // When owed_to gives null, pending_objects and superseded report 0.
        const PendingObjects *owed = gateway_.owed_to(it.key());
        masters.append(QJsonObject{{"address", master.peerAddress()},
                                   {"state", MasterBindings::state_name(it->state)},
                                   {"ca", it->ca},
                                   {"queued_asdus", master.queuedAsdus()},
                                   {"queued_events", gateway_.queued_events_of(it.key())},
                                   {"pending_objects", owed ? owed->size() : 0},
                                   {"asdus_sent", qint64(master.sentAsdus())},
                                   {"superseded", qint64(owed ? owed->superseded() : 0)},
                                   {"connected_since", utc_text(master.openedAt())}});
    }

    const MeterConfiguration &config = gateway_.configuration();
    // The CA reported for each meter is the one Addressing derives from the current configuration.
    const Addressing addresses(config);
    QList<uint32_t> ids = config.meters.keys();
    // Sorted so that the array lists meters in ascending modem_id.
    std::sort(ids.begin(), ids.end());
    QJsonArray meters;
    for (uint32_t id : ids) {
        const ProcessImage::MeterState &state = gateway_.process_image().state_of(id);
        // last_reading_ms is optional; without a value, last_reading is null. With a value, the
        // milliseconds since the epoch are turned into a UTC time.
        const bool has_reading = bool(state.last_reading_ms);
        meters.append(QJsonObject{
            {"modem_id", qint64(id)},
            {"ca", addresses.ca_of(config.meters.value(id))},
            {"last_reading", has_reading ? utc_text(QDateTime::fromMSecsSinceEpoch(*state.last_reading_ms, Qt::UTC))
                                         : QJsonValue()},
            {"valid", state.valid},
            {"silent", state.silent}});
    }

    const IEC104_Controller::ReadingCounts &readings = gateway_.reading_counts();
    const IEC104_Controller::SettingsWriteCounts &writes = gateway_.settings_write_counts();
    // uptime_s is whole seconds, truncated: 2999 ms elapsed gives 2.
    return {{"version", app_version::number},
            {"build", app_version::build_date + " " + app_version::build_time},
            {"started", utc_text(started_)},
            {"uptime_s", qint64(uptime_.elapsed() / 1000)},
            {"bus", QJsonObject{{"scada_data", bus_json(messenger_.scada_health())},
                                {"settings", bus_json(messenger_.settings_health())}}},
            {"masters", masters},
            {"event_queue_overflows", qint64(gateway_.event_queue_overflows())},
            {"buffered_events", gateway_.buffered_events()},
            {"meters", meters},
            {"readings", QJsonObject{{"handled", qint64(readings.handled)},
                                     {"rejected", qint64(readings.rejected)}}},
            {"settings_writes", QJsonObject{{"applied", qint64(writes.applied)},
                                            {"refused", qint64(writes.refused)}}}};
}

QString HealthReport::log_line() const
{
    QStringList masters;
    const auto &bindings = gateway_.master_bindings().all();
    for (auto it = bindings.cbegin(); it != bindings.cend(); ++it) {
        const iec60870::Connection &master = *it.key();
        const PendingObjects *owed = gateway_.owed_to(it.key());
        masters << QStringLiteral("%1 %2 CA %3 queued %4 events %5 pending %6 sent %7 "
                                  "superseded %8")
                       .arg(master.peerAddress(), MasterBindings::state_name(it->state))
                       .arg(it->ca)
                       .arg(master.queuedAsdus())
                       .arg(gateway_.queued_events_of(it.key()))
                       .arg(owed ? owed->size() : 0)
                       .arg(master.sentAsdus())
                       .arg(owed ? owed->superseded() : 0);
    }
    // The line gives only the counts of silent and invalid meters, not each meter as the JSON
    // does. A meter whose valid flag is false counts as invalid.
    int silent = 0;
    int invalid = 0;
    const MeterConfiguration &config = gateway_.configuration();
    for (auto it = config.meters.cbegin(); it != config.meters.cend(); ++it) {
        const ProcessImage::MeterState &state = gateway_.process_image().state_of(it.key());
        silent += state.silent ? 1 : 0;
        invalid += state.valid ? 0 : 1;
    }
    const IEC104_Controller::ReadingCounts &readings = gateway_.reading_counts();
    const IEC104_Controller::SettingsWriteCounts &writes = gateway_.settings_write_counts();
    // Each master's details are joined with "; " inside the brackets after their count. With no
    // master bound, this reads "masters 0 []".
    return QStringLiteral("Status: up %1 s; bus %2, %3; masters %4 [%5]; event queue overflows "
                          "%6, buffered events %7; meters %8, silent %9, invalid %10; readings handled "
                          "%11, rejected %12; settings writes applied %13, refused %14")
        .arg(uptime_.elapsed() / 1000)
        .arg(bus_text("scada_data", messenger_.scada_health()),
             bus_text("settings", messenger_.settings_health()))
        .arg(masters.size())
        .arg(masters.join("; "))
        .arg(gateway_.event_queue_overflows())
        .arg(gateway_.buffered_events())
        .arg(config.meters.size())
        .arg(silent)
        .arg(invalid)
        .arg(readings.handled)
        .arg(readings.rejected)
        .arg(writes.applied)
        .arg(writes.refused);
}

QByteArray HealthReport::reply(const QJsonObject &request, const QJsonObject &data)
{
    // The request's cmd_id is copied into the reply so the reply can be matched to its request.
    // The result is compact JSON without line breaks.
    const QJsonObject reply{{"cmd_id", request.value("cmd_id")},
                            {"msg_type", "response"},
                            {"data", data}};
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}
