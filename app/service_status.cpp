#include "service_status.h"

#include "bus/rabbit_messenger.h"
#include "iec104/iec104_controller.h"

namespace {

const char *up(bool connected)
{
    return connected ? "connected" : "disconnected";
}

} // namespace

QString service_status(IEC104_Controller &gateway, const RabbitMessenger &messenger, bool server_started)
{
    const QString server = server_started
                               ? QString()
                               : "IEC 104 server not started: " + gateway.server().errorString() + "; ";
    return QStringLiteral("%1masters %2, meters %3, bus: scada data %4, settings %5")
        .arg(server)
        .arg(gateway.server().openConnections())
        .arg(gateway.get_meters_for_scada().size())
        .arg(up(messenger.scada_health().connected), up(messenger.settings_health().connected));
}
