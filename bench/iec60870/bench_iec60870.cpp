// Throughput of the IEC 104 server on loopback with k = 12, w = 8:
//  1. spontaneous M_ME_TF_1 objects per second to one master, the station
//     keeping its spontaneous queue topped up so the window is never idle;
//  2. time from C_IC_NA_1 to ACT_TERM for a GI of 10,000 measured values.
// Usage: bench_iec60870 [runs] [seconds per throughput run]
#include "master_side.h"

#include "iec60870/server.h"
#include "iec60870/server_connection.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace iec60870;

namespace {

constexpr int GiObjects = 10000;
constexpr int QueueTarget = 50;

bool waitFor(const std::function<bool()> &condition, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Bench {
    Server server;
    ServerConnection *connection = nullptr;
    QThread thread;
    MasterSide *master = nullptr;

    bool open()
    {
        server.setLocalAddress(QHostAddress::LocalHost);
        server.setPort(0);
        server.connectionEventHandler = [this](Connection *c, ConnectionEvent e) {
            if (e == ConnectionEvent::Opened)
                connection = static_cast<ServerConnection *>(c);
        };
        server.interrogationHandler = [](Connection *c, const Asdu &asdu, uint8_t) {
            c->sendActCon(asdu, false);
            Asdu data(TypeId::M_ME_NC_1, Cot::InterrogatedByStation, asdu.ca());
            for (int i = 0; i < GiObjects; ++i) {
                const auto o = InformationObject::measuredShort(uint32_t(i + 1), float(i), 0);
                if (!data.addObject(o)) {
                    c->sendAsdu(data);
                    data.clearObjects();
                    data.addObject(o);
                }
            }
            c->sendAsdu(data);
            c->sendActTerm(asdu);
            return true;
        };
        if (!server.start())
            return false;
        master = new MasterSide(ApciParameters{});
        master->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, master, &QObject::deleteLater);
        thread.start();
        const quint16 port = server.serverPort();
        QMetaObject::invokeMethod(master, [m = master, port] { m->connectTo(port); });
        return waitFor([this] { return connection && master->active; }, 10000);
    }

    ~Bench()
    {
        thread.quit();
        thread.wait();
    }

    double spontaneousObjectsPerSecond(int seconds)
    {
        Asdu asdu(TypeId::M_ME_TF_1, Cot::Spontaneous, 1);
        const CP56Time2a t = CP56Time2a::fromMsTimestamp(1712329200123ull);
        for (uint32_t ioa = 1; asdu.addObject(InformationObject::measuredShortWithTime(ioa, 1.5f, 0, t)); ++ioa) {
        }
        QTimer producer;
        QObject::connect(&producer, &QTimer::timeout, [&] {
            while (connection->queuedSpontaneous() < QueueTarget)
                connection->sendAsdu(asdu);
        });
        producer.start(0);
        waitFor([] { return false; }, 300); // warm up
        const qint64 start = master->objects;
        QElapsedTimer clock;
        clock.start();
        waitFor([] { return false; }, seconds * 1000);
        const double rate = double(master->objects - start) * 1e9 / double(clock.nsecsElapsed());
        producer.stop();
        return rate;
    }

    double interrogationMs()
    {
        const qint64 before = master->objects;
        // Cleared here, not in the master's thread: the wait below must not
        // see the previous GI's time.
        master->interrogationNs = -1;
        QMetaObject::invokeMethod(master, [m = master] { m->sendInterrogation(); });
        if (!waitFor([this] { return master->interrogationNs >= 0; }, 60000))
            return -1;
        if (master->objects - before != GiObjects + 2) // ACT_CON, values, ACT_TERM
            return -1;
        return double(master->interrogationNs) / 1e6;
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? qMax(1, atoi(argv[1])) : 5;
    const int seconds = argc > 2 ? qMax(1, atoi(argv[2])) : 3;
    Bench bench;
    if (!bench.open()) {
        fprintf(stderr, "cannot open a loopback session\n");
        return 1;
    }
    // GIs first, on a quiet connection, so no spontaneous frame is in flight.
    std::vector<double> rates, gis;
    for (int i = 0; i < runs; ++i) {
        gis.push_back(bench.interrogationMs());
        printf("run %d: GI of %d values %.2f ms\n", i + 1, GiObjects, gis.back());
    }
    for (int i = 0; i < runs; ++i) {
        rates.push_back(bench.spontaneousObjectsPerSecond(seconds));
        printf("run %d: spontaneous M_ME_TF_1 %.0f objects/s\n", i + 1, rates.back());
    }
    printf("median of %d runs: spontaneous M_ME_TF_1 %.0f objects/s (%.0f ASDUs/s), GI of %d "
           "values %.2f ms; spontaneous dropped %llu\n",
           runs, median(rates), median(rates) / 16, GiObjects, median(gis),
           static_cast<unsigned long long>(bench.connection->droppedSpontaneous()));
    return 0;
}
