#include "settings_app.h"
#include "single_instance.h"
#include "model/version.h"
#include "wiring.h"

#include <QCoreApplication>
#include <QDebug>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Korvex");
    QCoreApplication::setOrganizationDomain("korvex.local");
    QCoreApplication::setApplicationName("iec_controller");
    QCoreApplication::setApplicationVersion(app_version::number);

    SingleInstance instance;
    if (instance.another_is_running()) {
        qDebug() << "IEC Controller already running. Exit...";
        return 1;
    }

    SettingsApp settings;
    const QString version = app_version::full();
    QCoreApplication::setApplicationVersion(version);
    qDebug() << "IEC_Controller. Version: " << version;

    return run_gateway_and_messenger(settings, app);
}
