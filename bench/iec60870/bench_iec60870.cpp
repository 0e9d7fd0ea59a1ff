// Throughput of the IEC 104 server on loopback with k = 12, w = 8, over
// plain TCP and over TLS in one run:
//  1. spontaneous M_ME_TF_1 objects per second to one master, the station
//     keeping its spontaneous queue topped up so the window is never idle
//     (a reading of 20 values is 20 objects);
//  2. time from C_IC_NA_1 to ACT_TERM for a GI of 10,000 measured values,
//     and for a GI of 1,000 meters (37 objects each: modem number, 20
//     values, 16 status points);
//  3. system calls of the station's thread per acknowledgement it receives
//     during the GI of 10,000 values, the station waiting in its event loop.
// Usage: bench_iec60870 [runs] [seconds per throughput run]
#include "master_side.h"
#include "syscall_counter.h"

#include "iec60870/apci_session.h"
#include "iec60870/server.h"
#include "iec60870/server_connection.h"
#include "iec60870/tls_files.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

using namespace iec60870;

namespace {

// LargeGi is the number of measured values in the large GI; MeterGi is 1,000 meters times 37
// objects, so 37,000 objects; QueueTarget is the depth to which the producer keeps the station's
// spontaneous queue filled.
constexpr int LargeGi = 10000;
constexpr int MeterGi = 1000 * 37;
constexpr int QueueTarget = 50;

// Runs the calling thread's events in slices of at most 5 ms until the condition holds or the
// deadline passes, and returns whether it held. With a condition that is always false it waits the
// full time while the station keeps serving.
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

// Takes the vector by value, so the caller's order is kept. For an even count it averages the two
// middle values, e.g. {1, 2, 3, 4} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Certificates made with openssl for this run, as the tests make theirs.
std::optional<QSslConfiguration> makeCertificates(const QTemporaryDir &dir, TlsOptions *station)
{
    // The script gets up to 60 s; a timeout or a non-zero exit gives nullopt, and main then exits
    // with 1.
    QProcess make;
    make.start("bash", {QStringLiteral(IEC60870_TEST_DIR) + "/make_test_certs.sh", dir.path()});
    if (!make.waitForFinished(60000) || make.exitCode() != 0)
        return std::nullopt;
    const auto certs = [&](const char *name) { return QSslCertificate::fromPath(dir.filePath(name)); };
    // The station and the master each get their own chain and key but the same CA, so each side
    // can check the other's certificate. Port 0 lets the system pick the TLS port, which open()
    // reads back with tlsServerPort().
    station->configuration = QSslConfiguration::defaultConfiguration();
    station->configuration.setLocalCertificateChain(certs("station.pem"));
    station->configuration.setPrivateKey(readPrivateKey(dir.filePath("station.key")));
    station->configuration.setCaCertificates(certs("ca.pem"));
    station->port = 0;
    QSslConfiguration master = QSslConfiguration::defaultConfiguration();
    master.setProtocol(QSsl::TlsV1_2OrLater);
    master.setLocalCertificateChain(certs("master.pem"));
    master.setPrivateKey(readPrivateKey(dir.filePath("master.key")));
    master.setCaCertificates(certs("ca.pem"));
    return master;
}

// The station runs in the main thread and the master in thread. connection is set by the Opened
// event, and giObjects is read by the interrogation handler each time a GI comes in.
struct Bench {
    Server server;
    int giObjects = LargeGi;
    ServerConnection *connection = nullptr;
    QThread thread;
    MasterSide *master = nullptr;

    bool open(const std::optional<TlsOptions> &tls, const std::optional<QSslConfiguration> &masterTls)
    {
        server.setLocalAddress(QHostAddress::LocalHost);
        server.setPort(0);
        if (tls) {
            server.setPlainTcp(false);
            server.setTls(*tls);
        }
        // Keeps the connection of the last Opened event; the measurements use that one connection.
        server.connectionEventHandler = [this](Connection *c, ConnectionEvent e) {
            if (e == ConnectionEvent::Opened)
                connection = static_cast<ServerConnection *>(c);
        };
        // Sends ACT_CON, then packs IOAs 1 to giObjects into M_ME_NC_1 ASDUs. When addObject
        // refuses an object because the ASDU is full, that ASDU is sent and cleared, and the
        // object starts the next one. The last partial ASDU goes out after the loop, then
        // ACT_TERM. The master counts one object each for ACT_CON and ACT_TERM, which is the +2
        // that interrogationMs checks.
        server.interrogationHandler = [this](Connection *c, const Asdu &asdu, uint8_t) {
            c->sendActCon(asdu, false);
            Asdu data(TypeId::M_ME_NC_1, Cot::InterrogatedByStation, asdu.ca());
            for (int i = 0; i < giObjects; ++i) {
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
        // The master is created without a parent so that it can move to its thread. deleteLater on
        // finished deletes it in that thread when ~Bench quits it.
        master = new MasterSide(ApciParameters{});
        master->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, master, &QObject::deleteLater);
        thread.start();
        const quint16 port = tls ? server.tlsServerPort() : server.serverPort();
        // Queued into the master's thread because master is the context object; port and masterTls
        // are captured by value.
        QMetaObject::invokeMethod(master, [m = master, port, masterTls] { m->connectTo(port, masterTls); });
        // Both ends must be ready: the station has seen Opened, and the master has been activated
        // after its STARTDT. The limit is 10 s.
        return waitFor([this] { return connection && master->active; }, 10000);
    }

    ~Bench()
    {
        thread.quit();
        thread.wait();
    }

    double spontaneousObjectsPerSecond(int seconds)
    {
        // Fills one ASDU with as many M_ME_TF_1 objects as it will take, IOAs counting up from 1,
        // all with the same value and time. The loop body is empty because the condition does the
        // adding.
        Asdu asdu(TypeId::M_ME_TF_1, Cot::Spontaneous, 1);
        const CP56Time2a t = CP56Time2a::fromMsTimestamp(1712329200123ull);
        for (uint32_t ioa = 1; asdu.addObject(InformationObject::measuredShortWithTime(ioa, 1.5f, 0, t)); ++ioa) {
        }
        QTimer producer;
        // A 0 ms timer fires on every pass of the event loop and refills the queue to QueueTarget
        // ASDUs, so the send window always has data waiting.
        QObject::connect(&producer, &QTimer::timeout, [&] {
            while (connection->queuedSpontaneous() < QueueTarget)
                connection->sendAsdu(asdu);
        });
        producer.start(0);
        // The first 300 ms are not counted; only objects the master receives after start go into
        // the rate.
        waitFor([] { return false; }, 300); // warm up
        const qint64 start = master->objects;
        QElapsedTimer clock;
        clock.start();
        waitFor([] { return false; }, seconds * 1000);
        // For example, 600,000 objects in 3e9 ns gives 200,000 objects/s.
        const double rate = double(master->objects - start) * 1e9 / double(clock.nsecsElapsed());
        producer.stop();
        return rate;
    }

    double interrogationMs(int objects)
    {
        // giObjects decides how large a GI the handler builds.
        giObjects = objects;
        const qint64 before = master->objects;
        // Cleared here, not in the master's thread: the wait below must not
        // see the previous GI's time.
        master->interrogationNs = -1;
        // sendInterrogation runs in the master's thread, which starts the clock there just before
        // the request is sent.
        QMetaObject::invokeMethod(master, [m = master] { m->sendInterrogation(); });
        if (!waitFor([this] { return master->interrogationNs >= 0; }, 60000))
            return -1;
        // Any other count means objects were lost or extra ones arrived, and the run is reported
        // as -1.
        if (master->objects - before != giObjects + 2) // ACT_CON, values, ACT_TERM
            return -1;
        return double(master->interrogationNs) / 1e6;
    }

    // System calls of this (the station's) thread per acknowledgement received, over a GI of
    // LargeGi values; the thread waits in its event loop as the daemon's does. -1 on failure.
    double syscallsPerAcknowledgement(SyscallCounter &counter)
    {
        // A nested QEventLoop is used here instead of waitFor's polling, so the thread blocks
        // until events arrive while it is being counted.
        giObjects = LargeGi;
        uint64_t acknowledgements = 0;
        // The acknowledged signal of the connection's ApciSession child is counted; it is
        // connected to loop, so it counts only during this run.
        const auto *session = connection->findChild<ApciSession *>();
        QEventLoop loop;
        QObject::connect(session, &ApciSession::acknowledged, &loop, [&] { ++acknowledgements; });
        // interrogationDone is emitted in the master's thread, so it quits the loop through a
        // queued call. The single-shot timer limits the run to 60 s.
        QObject::connect(master, &MasterSide::interrogationDone, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        master->interrogationNs = -1;
        // counter counts the thread that constructed it, which is this one (see measure). It runs
        // from just before the request until the loop ends.
        counter.start();
        QMetaObject::invokeMethod(master, [m = master] { m->sendInterrogation(); });
        loop.exec();
        const uint64_t calls = counter.stop();
        if (master->interrogationNs < 0 || acknowledgements == 0)
            return -1;
        return double(calls) / double(acknowledgements);
    }
};

// Holds the medians. syscallsPerAck is -1 when system calls were not counted. closed tells whether
// the station's connection was closed at the end.
struct Figures {
    double largeGiMs, meterGiMs, objectsPerSecond, syscallsPerAck;
    bool closed;
};

std::optional<Figures> measure(const char *transport, int runs, int seconds,
                               const std::optional<TlsOptions> &tls,
                               const std::optional<QSslConfiguration> &masterTls)
{
    Bench bench;
    if (!bench.open(tls, masterTls)) {
        fprintf(stderr, "cannot open a loopback session over %s\n", transport);
        return std::nullopt;
    }
    // GIs first, on a quiet connection, so no spontaneous frame is in flight.
    std::vector<double> rates, large, meters, syscalls;
    for (int i = 0; i < runs; ++i) {
        large.push_back(bench.interrogationMs(LargeGi));
        meters.push_back(bench.interrogationMs(MeterGi));
        printf("%s run %d: GI of %d values %.2f ms, GI of 1,000 meters (%d objects) %.2f ms\n",
               transport, i + 1, LargeGi, large.back(), MeterGi, meters.back());
    }
    // Constructed in the station's thread, so it counts that thread's calls.
    SyscallCounter counter;
    if (!counter.isValid())
        printf("%s: system calls not counted: %s\n", transport, qPrintable(counter.error()));
    // When the counter cannot work, the syscall runs are skipped, syscalls stays empty, and 226
    // reports -1.
    for (int i = 0; counter.isValid() && i < runs; ++i) {
        syscalls.push_back(bench.syscallsPerAcknowledgement(counter));
        printf("%s run %d: GI of %d values, station's system calls per acknowledgement received %.2f\n",
               transport, i + 1, LargeGi, syscalls.back());
    }
    for (int i = 0; i < runs; ++i) {
        rates.push_back(bench.spontaneousObjectsPerSecond(seconds));
        printf("%s run %d: spontaneous M_ME_TF_1 %.0f objects/s\n", transport, i + 1, rates.back());
    }
    // isClosed() is read after the spontaneous runs, the only phase that keeps the station's queue
    // full.
    return Figures{median(large), median(meters), median(rates), syscalls.empty() ? -1 : median(syscalls),
                   bench.connection->isClosed()};
}

} // namespace

int main(int argc, char *argv[])
{
    // Qt's own event dispatcher, as the daemon runs on.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    // Both arguments default as shown and are at least 1; a non-numeric argument makes atoi return
    // 0, which becomes 1.
    const int runs = argc > 1 ? qMax(1, atoi(argv[1])) : 5;
    const int seconds = argc > 2 ? qMax(1, atoi(argv[2])) : 3;
    // The temporary directory and its certificates exist until main returns and serve both
    // measurements.
    QTemporaryDir certDir;
    TlsOptions station;
    const std::optional<QSslConfiguration> masterTls = makeCertificates(certDir, &station);
    if (!masterTls) {
        fprintf(stderr, "cannot make test certificates with openssl\n");
        return 1;
    }
    // Each call builds a fresh Bench, with its own server and master thread, and tears it down
    // again.
    const auto plain = measure("plain TCP", runs, seconds, std::nullopt, std::nullopt);
    const auto tls = measure("TLS", runs, seconds, station, masterTls);
    if (!plain || !tls)
        return 1;
    printf("\nmedians of %d runs        | plain TCP | TLS\n", runs);
    printf("GI of %d values (ms)      | %.2f | %.2f\n", LargeGi, plain->largeGiMs, tls->largeGiMs);
    printf("GI of 1,000 meters (ms)     | %.2f | %.2f\n", plain->meterGiMs, tls->meterGiMs);
    printf("spontaneous objects/s       | %.0f | %.0f\n", plain->objectsPerSecond, tls->objectsPerSecond);
    printf("system calls per ack (GI)   | %.2f | %.2f\n", plain->syscallsPerAck, tls->syscallsPerAck);
    // A reading is 20 values, so readings per second are objects per second / 20.
    printf("readings of 20 values/s     | %.0f | %.0f\n", plain->objectsPerSecond / 20,
           tls->objectsPerSecond / 20);
    printf("closed past its queue bound | %s | %s\n", plain->closed ? "yes" : "no", tls->closed ? "yes" : "no");
    return 0;
}
