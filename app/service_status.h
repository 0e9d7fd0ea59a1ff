#pragma once

#include <QString>

class IEC104_Controller;
class RabbitMessenger;

// The one-line state of the daemon for systemd's STATUS=: the IEC 104
// server when it did not start, open master connections, configured
// meters, and whether each bus connection is up.
QString service_status(IEC104_Controller &gateway, const RabbitMessenger &messenger, bool server_started);
