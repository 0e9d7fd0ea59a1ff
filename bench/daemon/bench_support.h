#pragma once

// Parts shared by the daemon benchmarks (see bench/README.md): the meters
// and readings of a run, a paced publisher thread, a master that counts
// complete readings and times its requests, a reader of bus queues, CPU
// load and memory figures.

#include "e2e_fixture.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

constexpr quint16 iec_port = 2404;
constexpr int values_per_reading = 20;
constexpr uint16_t broadcast_ca = 65535;

// Harness failures only; a missed goal is a figure, not a failure.
[[noreturn]] void fail(const QString &what);

// Monotonic nanoseconds, comparable between threads.
qint64 now_ns();
double ms_since(qint64 start_ns);

double percentile(std::vector<double> v, double p);
double median(std::vector<double> v);

// VmRSS and VmHWM (peak) of a process, in MB.
struct Memory {
    double rss_mb = 0;
    double peak_mb = 0;
};
Memory memory_of(qint64 pid);

// CPU time (user and system, all threads) a process has used so far, in
// microseconds.
double cpu_us_of(qint64 pid);
// The process that listens on the AMQP port here (the broker's Erlang VM), or 0 when none
// does: with more than one broker on the machine, the one the daemon talks to.
qint64 local_broker_pid(quint16 amqp_port = 5672);
// The command name of a process (/proc/PID/comm).
QString process_name(qint64 pid);

// Meter m of a run: modem 100000 + m, CA 1 + m, 20 values at IOA 101 to 120
// (OBIS 1.0.1.7.0.255 to 1.0.20.7.0.255, every change passes) and the status
// word at IOA 201.
uint32_t modem_of(int meter);
uint16_t ca_of(int meter);
XmlMeter bench_meter(int meter);
XmlConfig bench_config(int meters, int common_asdu = -1);

// Reading n goes to meter n % meters; value i is n + i / 100, so each object
// tells its reading. A status word is added when given.
QByteArray reading(int n, int meters, const QVariantMap &extended = {});

// The test environment for DaemonProcess, Qt's own event dispatcher, a quiet
// Qt log and line-buffered output; call first, before QCoreApplication.
void init_environment();

// Serves events as they come (no polling delay) until pred holds; false on
// time-out.
bool run_until(const std::function<bool()> &pred, int timeout_ms);

// Publishes readings first .. first + count - 1 from a thread and a bus
// connection of its own: `rate` per second, or as fast as the broker takes
// them when rate is 0; `extended` goes into every reading. Records each
// publish time.
class Publisher {
public:
    Publisher(int first, int count, int meters, int rate, const QVariantMap &extended = {});
    ~Publisher();
    void join();

    const int first;
    const int count;
    // Publish time of reading first + i, 0 until published.
    std::vector<std::atomic<qint64>> sent_ns;
    std::atomic<bool> failed{false};
    std::atomic<int> published{0};

private:
    std::thread thread_;
};

// What one master received of one publisher's readings: a reading is
// complete when all its values arrived as spontaneous measured values.
class ReadingCount {
public:
    void expect(const Publisher &publisher);
    void add(const iec60870::Asdu &asdu);

    int complete() const { return complete_; }
    int expected() const { return int(objects_.size()); }
    qint64 last_complete_ns() const { return last_ns_; }
    // Publish to completion, of every complete reading.
    const std::vector<double> &latencies_ms() const { return latencies_; }

private:
    const Publisher *publisher_ = nullptr;
    std::vector<uint8_t> objects_;
    std::vector<double> latencies_;
    int complete_ = 0;
    qint64 last_ns_ = 0;
};

// A SCADA master on loopback (our Master) that keeps no ASDUs, only counts.
class BenchMaster : public QObject {
    Q_OBJECT
public:
    BenchMaster();

    // TCP connect and STARTDT confirmed: milliseconds, or -1 on time-out.
    double connect(int timeout_ms = 10000);
    // C_IC_NA_1 to its termination (or negative confirmation): milliseconds,
    // or -1 on time-out. objects: information objects with cause 20.
    double interrogate(uint16_t ca, int *objects = nullptr, int timeout_ms = 30000);
    void close();
    bool connected() const { return master_.isConnected(); }
    int disconnects() const { return disconnects_; }

    ReadingCount count;

private:
    iec60870::Master master_;
    bool gi_done_ = false;
    int gi_objects_ = 0;
    int disconnects_ = 0;
};

// Offers readings first .. first + count - 1 at `rate` per second to the
// masters' counts; calls published (if given) once all are published, then
// waits until the counts are complete or stalled.
void offer(const std::vector<BenchMaster *> &masters, int first, int count, int meters,
           int rate, const std::function<void()> &published = {});

// Connects and binds the master with a GI on ca; fails the harness otherwise.
void bind(BenchMaster &master, uint16_t ca);

// Waits until every count is complete, until none moved for stall_ms, or
// for at most max_ms.
void drain(const std::vector<const ReadingCount *> &counts, int stall_ms = 5000,
           int max_ms = 120000);

// A queue bound to the exchange under one routing key, read with
// basic.consume from one thread.
class QueueReader {
public:
    // A server-named exclusive queue; prefetch 0 means no limit; acknowledge
    // false consumes in no-ack mode.
    bool open(const QString &routing_key, int prefetch, bool acknowledge);
    // The next message, acknowledged one by one when asked to; false when
    // none came within timeout_ms.
    bool next(int timeout_ms, QByteArray *body = nullptr);
    QString lastError() const { return client_.lastError(); }

private:
    BusClient client_;
    bool acknowledge_ = false;
};

// Settings replies under one route, counted with their arrival time by a
// thread of their own.
class ReplyListener {
public:
    explicit ReplyListener(const QString &route);
    ~ReplyListener();
    int replies() const { return replies_; }
    qint64 last_ns() const { return last_ns_; }
    QByteArray last() const;

private:
    QueueReader reader_;
    std::atomic<bool> stop_{false};
    std::atomic<int> replies_{0};
    std::atomic<qint64> last_ns_{0};
    mutable std::mutex mutex_;
    QByteArray last_;
    std::thread thread_;
};

// Busy loops in child processes, one per core asked for, while alive.
class BusyLoad {
public:
    explicit BusyLoad(int cores);
    ~BusyLoad();

private:
    std::vector<int> children_;
};

// A started daemon with empty queues and two masters: one bound to ca, one
// to 65535.
struct TwoMasters {
    TwoMasters(const XmlConfig &config, uint16_t ca);

    std::unique_ptr<DaemonProcess> daemon;
    BenchMaster by_ca;
    BenchMaster broadcast;
};

// Empties the daemon's bus queues; fails the harness when the broker cannot.
void purge_queues();

// A daemon with the run's meters, started (bus connected, IEC 104 server
// up); fails the harness otherwise.
std::unique_ptr<DaemonProcess> start_daemon(const XmlConfig &config);

} // namespace bench
