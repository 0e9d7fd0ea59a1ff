#pragma once

class QCoreApplication;
class SettingsApp;

// Creates the IEC 104 gateway and the bus messenger, wires them together and
// runs the event loop; returns its exit code.
int run_gateway_and_messenger(const SettingsApp &settings, QCoreApplication &app);
