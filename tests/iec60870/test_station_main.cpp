// Runs the test station on a port (default: any free one) until killed, for
// trying the master tool by hand. Prints the port it listens on.
#include "test_station.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    TestStation station;
    station.giAllMonitorTypes = true;
    if (argc > 1) {
        station.server.stop();
        station.server.setPort(quint16(QByteArray(argv[1]).toUInt()));
        if (!station.server.start())
            return 1;
    }
    printf("listening on 127.0.0.1:%u\n", station.port());
    fflush(stdout);
    return app.exec();
}
