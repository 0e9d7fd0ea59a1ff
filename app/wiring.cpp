#include "wiring.h"

#include "settings_app.h"

#include <QCoreApplication>

int run_gateway_and_messenger(const SettingsApp &, QCoreApplication &app)
{
    return app.exec();
}
