// Reliability run: floods from hostile IEC 104 peers while a good master
// counts readings, and a soak. See bench/README.md.
//
//   bench_reliability [flood_seconds] [soak_seconds] [gi_per_s]
//
// Defaults: 60 s per flood, 300 s of soak, 10 interrogations a second per
// flooding connection. The daemon serves 100 meters of 20 values under a
// common CA. Each scenario runs a daemon of its own:
//   TESTFR flood: one connection sends TESTFR act as fast as the socket
//     takes it and never reads; a good master bound to the common CA counts
//     200 readings/s.
//   GI flood: 19 connections send STARTDT and then C_IC_NA_1 on 65535 at
//     gi_per_s each, never reading nor acknowledging; the good master counts
//     200 readings/s.
//   soak: 500 readings/s over the 100 meters to two masters, one bound to
//     the common CA and one to 65535.
// A flooding connection that the daemon closes connects again. Readings
// that have not arrived 5 s after the last arrival (at most 120 s after the
// load ended) are lost. Figures: the readings lost, latency p50/p99, the daemon's RSS before, its peak
// (VmHWM) and RSS 5 s after the load ended, and how often the daemon closed
// a flooding connection.

#include "bench_support.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

using namespace bench;

namespace {

constexpr int meters = 100;
constexpr int common_ca = 1000;
constexpr int good_rate = 200;
constexpr int soak_rate = 500;

// A hostile peer in a thread of its own: connects, sends, never reads; when
// the daemon closes it, it connects again.
class Flooder {
public:
    // Sends on the connected socket until it fails (false) or stop is set.
    using Sender = std::function<bool(int fd, const std::atomic<bool> &stop)>;

    explicit Flooder(Sender send) : send_(std::move(send))
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                const int fd = open_socket();
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                send_(fd, stop_);
                ::close(fd);
                if (!stop_)
                    ++closed;
            }
        });
    }
    ~Flooder() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::atomic<int> closed{0};

private:
    static int open_socket()
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        // A blocked send gives up now and then, so stop() is seen.
        timeval timeout{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(iec_port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    Sender send_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends all of data, waiting while the peer does not read; false when the
// socket failed or stop was set.
bool send_all(int fd, const QByteArray &data, const std::atomic<bool> &stop)
{
    int sent = 0;
    while (sent < data.size() && !stop) {
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent),
                                 MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return false;
        sent += int(n);
    }
    return sent == data.size();
}

const QByteArray testfr_act = QByteArray::fromHex("680443000000");
const QByteArray startdt_act = QByteArray::fromHex("680407000000");

// C_IC_NA_1 activation for CA 65535 with send sequence number ns, receive
// number 0 (nothing acknowledged).
QByteArray gi_frame(int ns)
{
    QByteArray f = QByteArray::fromHex("680e00000000640106 00ffff000000 14");
    f[2] = char((ns << 1) & 0xff);
    f[3] = char((ns >> 7) & 0xff);
    return f;
}

struct Scenario {
    int expected = 0;
    int lost = 0;
    double p50 = 0;
    double p99 = 0;
    Memory before;
    Memory peak;
    Memory after;
    int closed = 0;
};

// The good masters count paced readings for `seconds` while the load runs;
// the load stops when the last reading is published.
void count_readings(Scenario &s, const std::vector<BenchMaster *> &masters, int rate,
                    int seconds, const std::function<void()> &stop_load = {})
{
    offer(masters, 1000, rate * seconds, meters, rate, stop_load);
    std::vector<double> all;
    for (const BenchMaster *m : masters) {
        const ReadingCount &c = m->count;
        s.expected += c.expected();
        s.lost += c.expected() - c.complete();
        all.insert(all.end(), c.latencies_ms().begin(), c.latencies_ms().end());
    }
    s.p50 = percentile(all, 0.5);
    s.p99 = percentile(all, 0.99);
}

void settle(DaemonProcess &daemon, Scenario &s)
{
    s.peak = memory_of(daemon.pid());
    run_until([] { return false; }, 5000);
    s.after = memory_of(daemon.pid());
}

std::unique_ptr<DaemonProcess> daemon_with_master(BenchMaster &good, Scenario &s)
{
    purge_queues();
    auto daemon = start_daemon(bench_config(meters, common_ca));
    bind(good, common_ca);
    s.before = memory_of(daemon->pid());
    return daemon;
}

Scenario testfr_flood(int seconds)
{
    Scenario s;
    BenchMaster good;
    auto daemon = daemon_with_master(good, s);
    const QByteArray burst = testfr_act.repeated(1000);
    Flooder flood([&burst](int fd, const std::atomic<bool> &stop) {
        while (send_all(fd, burst, stop))
            ;
        return false;
    });
    count_readings(s, {&good}, good_rate, seconds, [&] { flood.stop(); });
    s.closed = flood.closed;
    settle(*daemon, s);
    return s;
}

Scenario gi_flood(int seconds, int gi_per_s)
{
    Scenario s;
    BenchMaster good;
    auto daemon = daemon_with_master(good, s);
    std::vector<std::unique_ptr<Flooder>> floods;
    for (int i = 0; i < 19; ++i)
        floods.push_back(
            std::make_unique<Flooder>([gi_per_s](int fd, const std::atomic<bool> &stop) {
                // Per connection: STARTDT, then one GI per period.
                if (!send_all(fd, startdt_act, stop))
                    return false;
                for (int ns = 0; send_all(fd, gi_frame(ns), stop); ns = (ns + 1) % 32768)
                    std::this_thread::sleep_for(std::chrono::microseconds(1000000 / gi_per_s));
                return false;
            }));
    count_readings(s, {&good}, good_rate, seconds, [&] {
        for (auto &f : floods)
            f->stop();
    });
    for (auto &f : floods)
        s.closed += f->closed;
    settle(*daemon, s);
    return s;
}

Scenario soak(int seconds)
{
    Scenario s;
    TwoMasters rig(bench_config(meters, common_ca), common_ca);
    s.before = memory_of(rig.daemon->pid());
    count_readings(s, {&rig.by_ca, &rig.broadcast}, soak_rate, seconds);
    settle(*rig.daemon, s);
    return s;
}

void print(const char *name, const char *load, const Scenario &s)
{
    std::printf("| %s | %s | %d of %d | %.2f / %.2f | %.1f | %.1f | %.1f | %d |\n", name, load,
                s.lost, s.expected, s.p50, s.p99, s.before.rss_mb, s.peak.peak_mb,
                s.after.rss_mb, s.closed);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    init_environment();
    QCoreApplication app(argc, argv);
    const int flood_seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 60;
    const int soak_seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 300;
    const int gi_per_s = argc > 3 ? std::max(1, atoi(argv[3])) : 10;

    std::printf("| scenario | load | readings lost | latency p50 / p99 ms | RSS before MB | "
                "peak RSS MB | RSS 5 s after MB | flooders closed |\n"
                "|---|---|---|---|---|---|---|---|\n");
    try {
        const QByteArray testfr_load =
            QStringLiteral("TESTFR act flood, 1 connection, %1 s; %2 readings/s to 1 master")
                .arg(flood_seconds)
                .arg(good_rate)
                .toUtf8();
        print("TESTFR flood", testfr_load.constData(), testfr_flood(flood_seconds));
        const QByteArray gi_load =
            QStringLiteral("GI on 65535 from 19 connections, %1/s each, %2 s; %3 readings/s "
                           "to 1 master")
                .arg(gi_per_s)
                .arg(flood_seconds)
                .arg(good_rate)
                .toUtf8();
        print("GI flood", gi_load.constData(), gi_flood(flood_seconds, gi_per_s));
        const QByteArray soak_load =
            QStringLiteral("%1 readings/s of 20 values over %2 meters, 2 masters, %3 s")
                .arg(soak_rate)
                .arg(meters)
                .arg(soak_seconds)
                .toUtf8();
        print("soak", soak_load.constData(), soak(soak_seconds));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_reliability: %s\n", e.what());
        return 1;
    }
    return 0;
}
