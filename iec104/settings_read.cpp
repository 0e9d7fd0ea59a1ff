// Replies to the web interface's read requests: the whole configuration and the version.
#include "iec104/iec104_controller.h"

#include "model/version.h"

std::optional<QJsonObject> IEC104_Controller::settings_read_data(const QString &msg_type) const
{
    if (msg_type == "iec_data_read")
        return configurator.get_meters_for_scada_json().object();
    if (msg_type == "version")
        return QJsonObject{{"version", app_version::for_web()}};
    return std::nullopt;
}
