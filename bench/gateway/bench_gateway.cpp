// End-to-end figures of the gateway: the real daemon, the real broker, one
// master on loopback. See bench/README.md.
//
//   bench_gateway [runs]        the ladder, burst, GI and memory figures
//   bench_gateway [runs] loss   the loss figures: a burst to two masters and a
//                               validity re-send of 1,000 meters
//
// Needs a broker as scripts/broker.sh starts it, and port 2404 free.

#include "e2e_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <stdexcept>
#include <vector>

using iec60870::Asdu;
using iec60870::Cot;

namespace {

constexpr quint16 iec_port = 2404;
constexpr int values_per_reading = 20;
constexpr int meter_ca = 1;
constexpr qint64 reading_s = 1712318400;

constexpr int ladder[] = {500, 1000, 2000, 4000};
constexpr int ladder_steps = int(sizeof(ladder) / sizeof(ladder[0]));
constexpr int step_seconds = 5;

struct Figures {
    // Per offered rate of the ladder: readings lost, latency median and p99.
    int lost[ladder_steps] = {};
    double median_ms[ladder_steps] = {};
    double p99_ms[ladder_steps] = {};
    double burst_per_s = 0;
    int burst_lost = 0;
    double gi_ms = 0;
    int gi_objects = 0;
    double rss_idle_mb = 0;
    double rss_loaded_mb = 0;
};

struct Paced {
    double median_ms = 0;
    double p99_ms = 0;
    int lost = 0;
};

// Unwinds, so the daemons of the run are stopped.
[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(what);
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

double rss_mb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

XmlMeter bench_meter(uint32_t id, int ca)
{
    XmlMeter m;
    m.modem_id = id;
    m.asdu_ca = ca;
    for (int i = 0; i < values_per_reading; ++i) {
        XmlParam p;
        p.obis = QStringLiteral("1.0.%1.7.0.255").arg(i + 1);
        p.ioa = 101 + i;
        m.params.append(p);
    }
    m.params.append(status_word_param());
    return m;
}

// Reading n carries n + i / 100 at value i: every value changes every time,
// and the first object of each ASDU tells the reading.
QByteArray reading(uint32_t modem_id, int n, const QVariantMap &extended = {})
{
    QVariantMap values;
    for (int i = 0; i < values_per_reading; ++i)
        values.insert(QString::asprintf("0100%02X0700FF", i + 1), n + i / 100.0);
    return reading_json(modem_id, reading_s + n, values, extended);
}

int reading_of(const Asdu &asdu)
{
    return asdu.isEmpty() ? -1 : int(asdu.objects()[0].floatValue);
}

void publish(BusClient &bus, const QByteArray &json)
{
    if (!bus.publish(bus_defaults::exchange, bus_defaults::scada_routing_key, json))
        fail("publish failed");
}

// Publishes readings first .. first + count - 1 of meter 1 from a thread of
// its own, with a connection of its own, so the master's acknowledgements
// never wait for a publish: `rate` per second, or as fast as the broker
// takes them when rate is 0. Each publish time goes to sent_ns.
class Publisher {
public:
    Publisher(int first, int count, int rate, const QElapsedTimer &clock)
        : sent_ns(size_t(count)), thread_([=, &clock] {
              BusClient bus;
              if (!bus.connect()) {
                  failed = true;
                  return;
              }
              for (int i = 0; i < count; ++i) {
                  if (rate > 0)
                      while (clock.nsecsElapsed() < qint64(i) * 1000000000 / rate)
                          std::this_thread::sleep_for(std::chrono::microseconds(100));
                  sent_ns[size_t(i)] = clock.nsecsElapsed();
                  if (!bus.publish(bus_defaults::exchange, bus_defaults::scada_routing_key,
                                   reading(1, first + i))) {
                      failed = true;
                      return;
                  }
              }
          })
    {
    }
    ~Publisher() { thread_.join(); }

    std::vector<std::atomic<qint64>> sent_ns;
    std::atomic<bool> failed{false};

private:
    std::thread thread_;
};

// A burst: readings per second until the master has the last reading's
// second ASDU (16 + 4 time-tagged objects each). Readings whose ASDUs the
// connection's spontaneous queue dropped count as lost.
double burst(TestMaster &scada, int readings, int first, int &lost)
{
    scada.received.clear();
    QElapsedTimer clock;
    clock.start();
    const int last = first + readings - 1;
    {
        Publisher publisher(first, readings, 0, clock);
        const bool all = scada.waitFor(
            [last](const QList<Asdu> &got) {
                return !got.isEmpty() && got.last().objectCount() == 4
                       && reading_of(got.last()) == last;
            },
            120000);
        if (!all || publisher.failed)
            fail("burst: last reading never arrived");
    }
    const double elapsed_s = clock.nsecsElapsed() / 1e9;
    QSet<int> arrived;
    for (const Asdu &a : scada.received)
        arrived.insert(reading_of(a));
    lost = readings - arrived.size();
    return readings / elapsed_s;
}

// Publishes at `rate` readings per second for `seconds`; the latency from
// publish to the master's receipt of each reading's first ASDU.
Paced paced(TestMaster &scada, int rate, int seconds, int first)
{
    const int total = rate * seconds;
    std::vector<double> latencies;
    latencies.reserve(size_t(total));
    QElapsedTimer clock;
    clock.start();
    scada.received.clear();
    Publisher publisher(first, total, rate, clock);
    QObject guard;
    QObject::connect(&scada.master(), &iec60870::Master::asduReceived, &guard,
                     [&](const Asdu &asdu) {
                         const int n = reading_of(asdu) - first;
                         if (asdu.objectCount() == 16 && n >= 0 && n < total)
                             latencies.push_back(
                                 (clock.nsecsElapsed() - publisher.sent_ns[size_t(n)]) / 1e6);
                     });
    // What has not arrived a few seconds after the last publish is lost.
    scada.waitFor([&](const QList<Asdu> &) { return int(latencies.size()) >= total; },
                  (seconds + 5) * 1000);
    if (publisher.failed)
        fail("publish failed");
    Paced result;
    result.lost = total - int(latencies.size());
    result.median_ms = percentile(latencies, 0.5);
    result.p99_ms = percentile(latencies, 0.99);
    return result;
}

void one_meter_run(Figures &f)
{
    DaemonProcess daemon;
    XmlConfig cfg;
    cfg.meters = {bench_meter(1, meter_ca)};
    if (!write_meters_xml(daemon.dir(), cfg) || !daemon.start())
        fail("daemon did not start");
    TestMaster scada;
    if (!scada.connectAndActivate(iec_port) || scada.interrogate(meter_ca).isEmpty())
        fail("master did not connect");
    int first = 1000;
    paced(scada, 500, 1, first); // warm-up
    first += 500;

    for (int i = 0; i < ladder_steps; ++i) {
        const Paced step = paced(scada, ladder[i], step_seconds, first);
        first += ladder[i] * step_seconds;
        f.lost[i] = step.lost;
        f.median_ms[i] = step.median_ms;
        f.p99_ms[i] = step.p99_ms;
    }

    f.burst_per_s = burst(scada, 3000, first, f.burst_lost);
}

void gi_run(BusClient &bus, int meters, Figures &f)
{
    DaemonProcess daemon;
    XmlConfig cfg;
    for (int i = 0; i < meters; ++i)
        cfg.meters.append(bench_meter(100000 + i, 1 + i));
    if (!write_meters_xml(daemon.dir(), cfg) || !daemon.start())
        fail("daemon did not start");
    f.rss_idle_mb = rss_mb(daemon.pid());

    // Every value of every meter set, through a master bound to 65535.
    TestMaster feeder;
    if (!feeder.connectAndActivate(iec_port) || feeder.interrogate(65535).isEmpty())
        fail("feeder did not connect");
    feeder.received.clear();
    for (int i = 0; i < meters; ++i)
        publish(bus, reading(100000 + i, 7, {{"0000600307FF", 5.0}}));
    // Readings are handled in order, so the last meter's status word means
    // every value is set (the spontaneous queue may drop older ASDUs).
    const uint16_t last_ca = uint16_t(meters);
    const bool fed = feeder.waitFor(
        [last_ca](const QList<Asdu> &got) {
            return !got.isEmpty() && got.last().ca() == last_ca
                   && got.last().type() == iec60870::TypeId::M_SP_NA_1;
        },
        120000);
    if (!fed)
        fail("readings of all meters did not arrive");

    TestMaster scada;
    if (!scada.connectAndActivate(iec_port))
        fail("master did not connect");
    QElapsedTimer clock;
    clock.start();
    const QList<Asdu> answer = scada.interrogate(65535);
    f.gi_ms = clock.nsecsElapsed() / 1e6;
    f.gi_objects = objects_of(with_cause(answer, Cot::InterrogatedByStation)).size();
    if (f.gi_objects != meters * (1 + values_per_reading + 16))
        fail("GI answer incomplete");
    f.rss_loaded_mb = rss_mb(daemon.pid());
}

// The distinct readings among the ASDUs a master received.
int readings_in(const QList<Asdu> &asdus)
{
    QSet<int> arrived;
    for (const Asdu &a : asdus)
        arrived.insert(reading_of(a));
    return arrived.size();
}

// A burst of `readings` to two masters, one bound to the meter's CA (two ASDUs per reading)
// and one to 65535 (one ASDU): readings per second until both have the last one, and the most
// readings either of them lost.
double two_master_burst(int readings, int &lost)
{
    DaemonProcess daemon;
    XmlConfig cfg;
    cfg.meters = {bench_meter(1, meter_ca)};
    if (!write_meters_xml(daemon.dir(), cfg) || !daemon.start())
        fail("daemon did not start");
    TestMaster to_ca;
    TestMaster to_all;
    if (!to_ca.connectAndActivate(iec_port) || to_ca.interrogate(meter_ca).isEmpty()
        || !to_all.connectAndActivate(iec_port) || to_all.interrogate(65535).isEmpty())
        fail("masters did not connect");
    to_ca.received.clear();
    to_all.received.clear();
    const int first = 1000;
    const int last = first + readings - 1;
    QElapsedTimer clock;
    clock.start();
    {
        Publisher publisher(first, readings, 0, clock);
        const auto has_last = [last](int objects) {
            return [last, objects](const QList<Asdu> &got) {
                return !got.isEmpty() && got.last().objectCount() == objects
                       && reading_of(got.last()) == last;
            };
        };
        if (!to_ca.waitFor(has_last(4), 300000) || !to_all.waitFor(has_last(20), 60000)
            || publisher.failed)
            fail("two-master burst: last reading never arrived");
    }
    const double elapsed_s = clock.nsecsElapsed() / 1e9;
    lost = readings - std::min(readings_in(to_ca.received), readings_in(to_all.received));
    return readings / elapsed_s;
}

// 1,000 meters under a common CA, every value and word set; one meter's power input is lost
// and, after the (shortened) grace period, every meter's image is re-sent marked invalid.
// Returns the invalid objects the master received; `expected` gets how many there should be.
int validity_resend(BusClient &bus, int meters, int &expected)
{
    DaemonProcess daemon;
    XmlConfig cfg;
    cfg.common_asdu = 5;
    for (int i = 0; i < meters; ++i) {
        cfg.meters.append(bench_meter(100000 + i, 1 + i));
        cfg.meters.last().power_control_bit = 0;
    }
    if (!write_meters_xml(daemon.dir(), cfg) || !daemon.start({"IEC_TEST_POWER_GRACE_MS=500"}))
        fail("daemon did not start");
    TestMaster scada;
    if (!scada.connectAndActivate(iec_port) || scada.interrogate(5).isEmpty())
        fail("master did not connect");
    scada.received.clear();
    for (int i = 0; i < meters; ++i)
        publish(bus, reading(100000 + i, 7, {{"0000600307FF", 5.0}}));
    const bool fed = scada.waitFor(
        [meters](const QList<Asdu> &got) {
            return !got.isEmpty() && got.last().type() == iec60870::TypeId::M_SP_TB_1
                   && got.last().objects()[0].ioa / 2000 == uint32_t(meters);
        },
        120000);
    if (!fed)
        fail("readings of all meters did not arrive");
    scada.received.clear();

    expected = meters * (1 + values_per_reading + 16);
    publish(bus, input_events_json(100000, {input_event(0x00, reading_s + 8)}));
    const auto invalid = [&scada] {
        int n = 0;
        for (const auto &o : objects_of(scada.received))
            n += (o.quality & iec60870::QualityInvalid) ? 1 : 0;
        return n;
    };
    // Complete, or nothing more for 10 s.
    int seen = -1;
    while (invalid() != seen && invalid() < expected) {
        seen = invalid();
        scada.waitFor([&](const QList<Asdu> &) { return invalid() >= expected; }, 10000);
    }
    return invalid();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("IEC_BINARY_DIR"))
        qputenv("IEC_BINARY_DIR", IEC_BUILD_DIR);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;

    BusClient bus;
    if (!bus.connect()) {
        std::fprintf(stderr, "bench_gateway: broker: %s\n", qPrintable(bus.lastError()));
        return 1;
    }
    if (argc > 2 && QByteArray(argv[2]) == "loss") {
        std::vector<double> rate, burst_lost, received;
        int expected = 0;
        for (int r = 0; r < runs; ++r) {
            int lost_now = 0;
            try {
                bus.purge(bus_defaults::scada_queue);
                rate.push_back(two_master_burst(30000, lost_now));
                bus.purge(bus_defaults::scada_queue);
                received.push_back(validity_resend(bus, 1000, expected));
            } catch (const std::exception &e) {
                std::fprintf(stderr, "bench_gateway: %s\n", e.what());
                return 1;
            }
            burst_lost.push_back(lost_now);
            std::printf("run %d: burst of 30000 to two masters: %.0f readings/s, %d lost; "
                        "validity re-send of 1000 meters: %.0f of %d objects\n",
                        r + 1, rate.back(), lost_now, received.back(), expected);
            std::fflush(stdout);
        }
        std::printf("medians of %d runs: %.0f readings/s, %.0f lost; re-send %.0f of %d objects\n",
                    runs, percentile(rate, 0.5), percentile(burst_lost, 0.5),
                    percentile(received, 0.5), expected);
        return 0;
    }
    std::vector<double> lost[ladder_steps], p50[ladder_steps], p99[ladder_steps];
    std::vector<double> burst_rate, burst_lost, gi, idle, loaded;
    for (int r = 0; r < runs; ++r) {
        Figures f;
        try {
            bus.purge(bus_defaults::scada_queue);
            one_meter_run(f);
            bus.purge(bus_defaults::scada_queue);
            gi_run(bus, 1000, f);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "bench_gateway: %s\n", e.what());
            return 1;
        }
        std::printf("run %d:", r + 1);
        for (int i = 0; i < ladder_steps; ++i) {
            std::printf(" %d/s: %.2f/%.2f ms, %d lost;", ladder[i], f.median_ms[i], f.p99_ms[i],
                        f.lost[i]);
            lost[i].push_back(f.lost[i]);
            p50[i].push_back(f.median_ms[i]);
            p99[i].push_back(f.p99_ms[i]);
        }
        std::printf(" burst of 3000: %.0f readings/s, %d lost; GI of 1000 meters %.1f ms "
                    "(%d objects); RSS %.1f MB idle, %.1f MB with values\n",
                    f.burst_per_s, f.burst_lost, f.gi_ms, f.gi_objects, f.rss_idle_mb,
                    f.rss_loaded_mb);
        std::fflush(stdout);
        burst_rate.push_back(f.burst_per_s);
        burst_lost.push_back(f.burst_lost);
        gi.push_back(f.gi_ms);
        idle.push_back(f.rss_idle_mb);
        loaded.push_back(f.rss_loaded_mb);
    }
    std::printf("medians of %d runs:\n", runs);
    for (int i = 0; i < ladder_steps; ++i)
        std::printf("  %d readings/s offered for %d s: %.0f delivered/s, %.0f of %d lost; "
                    "latency median %.2f ms, p99 %.2f ms\n",
                    ladder[i], step_seconds,
                    (ladder[i] * step_seconds - percentile(lost[i], 0.5)) / step_seconds,
                    percentile(lost[i], 0.5), ladder[i] * step_seconds, percentile(p50[i], 0.5),
                    percentile(p99[i], 0.5));
    std::printf("  burst of 3000 readings: %.0f readings/s, %.0f lost\n",
                percentile(burst_rate, 0.5), percentile(burst_lost, 0.5));
    std::printf("  GI of 1000 meters: %.1f ms\n", percentile(gi, 0.5));
    std::printf("  RSS with 1000 meters: %.1f MB idle, %.1f MB with every value set\n",
                percentile(idle, 0.5), percentile(loaded, 0.5));
    return 0;
}
