/*
 * Holds the live `MeterConfiguration` and a data-wait deadline per meter, with a single precise
 * single-shot timer firing for the earliest one. Each setter copies the configuration, changes the
 * copy and passes it to `commit`. `commit` saves it and calls `adopt` only when the save
 * succeeded. `adopt` installs the new configuration and reconciles the deadlines with the new
 * meter set. It emits `meters_changed` when the meter hash is no longer shared with the old one.
 */
#include "config/iec_controller_configurator.h"

#include "config/settings_document.h"

#include <QDebug>
#include <QTimer>

IEC_Controller_Configurator::IEC_Controller_Configurator(QObject *parent, const QString &file_path)
    : QObject(parent)
    , file_path(file_path)
{
    // These types travel through queued signals and slots, which need them registered with the
    // meta-type system.
    qRegisterMetaType<Meter>("Meter");
    qRegisterMetaType<QList<Meter>>("QList<Meter>");
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<QList<uint32_t>>("QList<uint32_t>");
    // Deadlines are stored as offsets of this clock, so it must be running before the first
    // `adopt`.
    data_clock.start();
    deadline_timer.setSingleShot(true);
    deadline_timer.setTimerType(Qt::PreciseTimer);
    connect(&deadline_timer, &QTimer::timeout, this, &IEC_Controller_Configurator::meters_timers_timeout);

    // The default file is written first, and only when no file exists, so the load that follows
    // reads it back. If that save failed, the load finds no file and the adopted defaults stay in
    // use.
    create_default_xml();
    load_xml_file();
    qDebug() << "Meter wait timeout interval:" << config.meter_timeout << "sec";
}

IEC_Controller_Configurator::~IEC_Controller_Configurator() = default;

QHash<uint32_t, Meter> &IEC_Controller_Configurator::get_meters_for_scada()
{
    // Edits made through this reference are neither saved to the file nor passed through `adopt`.
    return config.meters;
}

std::optional<Meter> IEC_Controller_Configurator::get_meter_by_meter_number(unsigned int meter_number) const
{
    const auto meter = config.meters.constFind(meter_number);
    if (meter == config.meters.cend())
        return std::nullopt;
    // A copy; it does not follow later changes to the registry.
    return *meter;
}

int IEC_Controller_Configurator::get_common_asdu() const
{
    return config.common_asdu;
}

bool IEC_Controller_Configurator::is_clock_synchronization_enabled() const
{
    return config.clock_synchronization;
}

int IEC_Controller_Configurator::get_time_zone_uspd() const
{
    return config.time_zone_uspd;
}

GlobalMeterParams IEC_Controller_Configurator::get_global_meter_params() const
{
    return config.global_meter_params;
}

void IEC_Controller_Configurator::commit(const MeterConfiguration &next)
{
    QString reason;
    // On a failed save `next` is dropped, along with its reason, and the registry keeps its
    // previous state.
    if (save(next, &reason))
        adopt(next);
}

void IEC_Controller_Configurator::set_common_asdu(int common_asdu)
{
    MeterConfiguration next = config;
    next.common_asdu = common_asdu;
    commit(next);
}

void IEC_Controller_Configurator::set_clock_synchronization_enabled(bool enabled)
{
    MeterConfiguration next = config;
    next.clock_synchronization = enabled;
    commit(next);
}

void IEC_Controller_Configurator::set_time_zone_uspd(int time_zone_uspd)
{
    MeterConfiguration next = config;
    next.time_zone_uspd = time_zone_uspd;
    commit(next);
}

void IEC_Controller_Configurator::set_global_meter_params(const GlobalMeterParams &params)
{
    MeterConfiguration next = config;
    next.global_meter_params = params;
    // Every group must stay present; a group the caller left out reads as zeros.
    for (const ApertureGroupName &group : aperture_group_names) {
        // For example, a caller that passes only GR_I gets the other four groups added with zero
        // deadband and percent.
        if (!next.global_meter_params.apertures.contains(group.type))
            next.global_meter_params.apertures.insert(group.type, Apertures{});
    }
    commit(next);
}

void IEC_Controller_Configurator::set_timeout_wait_data_from_meters(int timeout_sec)
{
    // Zero or negative time-outs are ignored without touching the file.
    if (timeout_sec < 1)
        return;
    MeterConfiguration next = config;
    next.meter_timeout = timeout_sec;
    commit(next);
}

void IEC_Controller_Configurator::change_meters(const QList<Meter> &meters_for_change)
{
    // An empty list is logged and ignored, so no save is attempted.
    if (meters_for_change.isEmpty()) {
        qDebug() << "Nothing to save to XML! meters_for_change size=" << meters_for_change.size();
        return;
    }
    MeterConfiguration next = config;
    next.change_meters(meters_for_change);
    commit(next);
}

void IEC_Controller_Configurator::remove_meter(const QList<uint32_t> &modem_ids)
{
    if (modem_ids.isEmpty())
        return;
    MeterConfiguration next = config;
    next.remove_meters(modem_ids);
    commit(next);
}

void IEC_Controller_Configurator::remove_meter(const QList<Meter> &meters_for_remove)
{
    if (meters_for_remove.isEmpty())
        return;
    MeterConfiguration next = config;
    next.remove_parameters(meters_for_remove);
    commit(next);
}

void IEC_Controller_Configurator::adopt(const MeterConfiguration &next)
{
    // A write that left the meters alone still shares them with the registry.
    const bool meters_differ = !next.meters.isSharedWith(config.meters);
    const bool timeout_changed = next.meter_timeout != config.meter_timeout;
    config = next;
    // Deadlines of meters no longer in the registry are dropped before any are rescheduled.
    for (const uint32_t meter_number : data_deadlines.meters()) {
        if (!config.meters.contains(meter_number))
            data_deadlines.remove(meter_number);
    }
    // The interval is zero only before the first `adopt`; that first call computes it. For
    // example, a meter_timeout of 30 gives 30000 ms.
    if (timeout_changed || data_interval_ms == 0) {
        data_interval_ms = bounded_interval_ms();
        // A new time-out starts every meter's wait anew.
        const qint64 at_ms = data_clock.elapsed() + data_interval_ms;
        // All existing deadlines are moved to the same instant.
        for (const uint32_t meter_number : data_deadlines.meters())
            data_deadlines.schedule(meter_number, at_ms);
    }
    // `add_timer` skips meters that already have a deadline, so surviving meters keep their
    // countdown and only new ones start fresh.
    for (auto it = config.meters.cbegin(); it != config.meters.cend(); ++it)
        add_timer(it.key());
    // The timer is rearmed last, after every deadline has been removed, rescheduled or added.
    arm_deadline_timer();
    if (meters_differ)
        Q_EMIT meters_changed();
}

QJsonDocument IEC_Controller_Configurator::get_meters_for_scada_json() const
{
    return QJsonDocument(settings_read_document(config));
}
