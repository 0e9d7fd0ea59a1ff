#include "config/iec_controller_configurator.h"

#include <QDebug>

IEC_Controller_Configurator::IEC_Controller_Configurator(QObject *parent, const QString &file_path)
    : QObject(parent)
    , file_path(file_path)
{
    qRegisterMetaType<Meter>("Meter");
    qRegisterMetaType<QList<Meter>>("QList<Meter>");
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<QList<uint32_t>>("QList<uint32_t>");

    create_default_xml();
    load_xml_file();
    qDebug() << "Meter wait timeout interval:" << meter_timeout << "sec";
}

IEC_Controller_Configurator::~IEC_Controller_Configurator()
{
    remove_all_timers();
}

QHash<uint32_t, Meter> &IEC_Controller_Configurator::get_meters_for_scada()
{
    return meters;
}

Meter IEC_Controller_Configurator::get_meter_by_meter_number(unsigned int meter_number) const
{
    return meters.value(meter_number);
}

uint32_t IEC_Controller_Configurator::get_meter_number_by_asdu(int asdu) const
{
    for (const Meter &meter : meters) {
        if (meter.asdu_ca == asdu)
            return meter.modem_id;
    }
    return 0;
}

int IEC_Controller_Configurator::get_common_asdu() const
{
    return common_asdu;
}

bool IEC_Controller_Configurator::is_clock_synchronization_enabled() const
{
    return clock_synchronization;
}

int IEC_Controller_Configurator::get_time_zone_uspd() const
{
    return time_zone_uspd;
}

void IEC_Controller_Configurator::set_common_asdu(int common_asdu)
{
    this->common_asdu = common_asdu;
    save_xml();
}

void IEC_Controller_Configurator::set_clock_synchronization_enabled(bool enabled)
{
    clock_synchronization = enabled;
    save_xml();
}

void IEC_Controller_Configurator::set_time_zone_uspd(int time_zone_uspd)
{
    this->time_zone_uspd = time_zone_uspd;
    save_xml();
}

namespace {

// Erases the first parameter with this OBIS code, if any.
void erase_parameter(QList<MeterParams> &params, const OBIS &obis)
{
    for (auto it = params.begin(); it != params.end(); ++it) {
        if (it->obis == obis) {
            params.erase(it);
            return;
        }
    }
}

} // namespace

void IEC_Controller_Configurator::change_meters(const QList<Meter> &meters_for_change)
{
    if (meters_for_change.isEmpty()) {
        qDebug() << "Nothing to save to XML! meters_for_change size=" << meters_for_change.size();
        return;
    }
    for (const Meter &meter : meters_for_change) {
        auto registered = meters.find(meter.modem_id);
        if (registered == meters.end()) {
            qDebug() << "Add new meter:" << meter.modem_id;
            meters.insert(meter.modem_id, meter);
            add_timer(meter.modem_id);
            continue;
        }
        registered->asdu_ca = meter.asdu_ca;
        registered->time_zone = meter.time_zone;
        registered->power_control_bit = meter.power_control_bit;
        for (const MeterParams &param : meter.meter_params) {
            erase_parameter(registered->meter_params, param.obis);
            registered->meter_params.append(param);
        }
    }
    save_xml();
}

void IEC_Controller_Configurator::remove_meter(const QList<uint32_t> &modem_ids)
{
    if (modem_ids.isEmpty())
        return;
    for (uint32_t modem_id : modem_ids) {
        meters.remove(modem_id);
        remove_timer(modem_id);
    }
    save_xml();
}

void IEC_Controller_Configurator::remove_meter(const QList<Meter> &meters_for_remove)
{
    if (meters_for_remove.isEmpty())
        return;
    for (const Meter &meter : meters_for_remove) {
        auto registered = meters.find(meter.modem_id);
        if (registered == meters.end())
            continue;
        for (const MeterParams &param : meter.meter_params)
            erase_parameter(registered->meter_params, param.obis);
    }
    save_xml();
}
