/*
 * Shared helpers for the daemon benches: timing and statistics, figures read from /proc, the meter
 * configuration and the JSON readings, and the bus and IEC 104 actors. A Publisher thread sends
 * paced readings on the bus and stamps each send. A ReadingCount inside each BenchMaster counts
 * the spontaneous float objects that come back and turns each completed reading into a latency.
 * offer joins these: expect() is called on every count before the first reading can arrive, then
 * drain() waits for stragglers. Every wait goes through run_until, which keeps the Qt event loop
 * turning so the masters' sockets stay serviced.
 */
#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QTimer>

#include <amqp.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

using iec60870::Asdu;
using iec60870::Cot;
using iec60870::TypeId;

namespace bench {

namespace {

constexpr qint64 reading_s = 1712318400;

// Acknowledges within a second, as a SCADA master with a short t2 would.
iec60870::ApciParameters quick_acknowledge()
{
    iec60870::ApciParameters params;
    params.t2 = 1;
    return params;
}

} // namespace

void fail(const QString &what)
{
    throw std::runtime_error(what.toStdString());
}

qint64 now_ns()
{
    // steady_clock is used so that differences are not disturbed by changes to the wall clock; the
    // absolute value has no meaning, only differences do.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double ms_since(qint64 start_ns)
{
    return (now_ns() - start_ns) / 1e6;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    // Nearest rank with rounding: index = round(p·(n−1)). For n = 5 and p = 0.99, 3.96 + 0.5
    // truncates to 4, the largest value. p = 1 always gives the maximum, which callers print as
    // "worst". An empty input gives 0. The vector is taken by value, so sorting leaves the
    // caller's copy alone.
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t middle = v.size() / 2;
    // An even count has two middle values: their mean, not the upper one.
    return v.size() % 2 ? v[middle] : (v[middle - 1] + v[middle]) / 2;
}

Memory memory_of(qint64 pid)
{
    Memory m;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return m;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // Both "VmRSS:" and "VmHWM:" are 6 characters long, so mid(6) leaves the number. The
        // kernel reports kB, so dividing by 1024 gives MB. An unreadable file leaves both fields
        // at zero.
        const double mb = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        if (line.startsWith("VmRSS:"))
            m.rss_mb = mb;
        else if (line.startsWith("VmHWM:"))
            m.peak_mb = mb;
    }
    return m;
}

double cpu_us_of(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // The fields after the command name, which may hold spaces.
    const QByteArray line = stat.readAll();
    // Once the pid and the "(comm)" are cut off, index 0 is the state. Indices 11 and 12 are then
    // utime and stime, in clock ticks, which are turned into microseconds: 250 ticks at 100 Hz
    // give 2.5e6 µs.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return (fields[11].toDouble() + fields[12].toDouble()) * 1e6 / sysconf(_SC_CLK_TCK);
}

namespace {

// Inodes of the sockets listening on a TCP port, from /proc/net/tcp and tcp6.
QSet<QByteArray> listening_inodes(quint16 port)
{
    QSet<QByteArray> inodes;
    // /proc/net/tcp writes ports as four uppercase hex digits, so port 80 becomes ":0050".
    // Matching only the suffix accepts any local address.
    const QByteArray local_port = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : file.readAll().split('\n')) {
            // sl local_address rem_address st ... inode
            const QList<QByteArray> fields = line.simplified().split(' ');
            // The header row fails the port test. State "0A" is LISTEN, and the inode is in column
            // 9.
            if (fields.size() > 9 && fields[1].endsWith(local_port) && fields[3] == "0A")
                inodes.insert(fields[9]);
        }
    }
    return inodes;
}

} // namespace

QString process_name(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed()) : QString();
}

qint64 local_broker_pid(quint16 amqp_port)
{
    const QSet<QByteArray> inodes = listening_inodes(amqp_port);
    if (inodes.isEmpty())
        return 0;
    // Every process's fd links are scanned for a socket whose inode is listening, and the first
    // match wins. Directories this user cannot read are skipped, which can leave 0.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            const QByteArray target = QFile::symLinkTarget(fds.filePath(fd)).toLatin1();
            // The link reads "socket:[inode]"; symLinkTarget makes it a path.
            const int open = target.lastIndexOf("socket:[");
            // mid(open + 8) skips "socket:[" and chopped(1) drops the closing "]", leaving the
            // bare inode.
            if (open >= 0 && inodes.contains(target.mid(open + 8).chopped(1)))
                return pid;
        }
    }
    return 0;
}

uint32_t modem_of(int meter)
{
    // Meter 0 maps to modem 100000 and CA 1, so CA 0 is never produced.
    return uint32_t(100000 + meter);
}

uint16_t ca_of(int meter)
{
    return uint16_t(1 + meter);
}

XmlMeter bench_meter(int meter)
{
    XmlMeter m = measuring_meter(modem_of(meter), ca_of(meter), values_per_reading);
    m.params.append(status_word_param());
    return m;
}

XmlConfig bench_config(int meters, int common_asdu)
{
    XmlConfig cfg;
    cfg.common_asdu = common_asdu;
    for (int i = 0; i < meters; ++i)
        cfg.meters.append(bench_meter(i));
    return cfg;
}

QByteArray reading(int n, int meters, const QVariantMap &extended)
{
    QVariantMap values;
    for (int i = 0; i < values_per_reading; ++i)
        values.insert(QString::asprintf("0100%02X0700FF", i + 1), n + i / 100.0);
    return reading_json(modem_of(n % meters), reading_s + n, values, extended);
}

void init_environment()
{
    if (qEnvironmentVariableIsEmpty("IEC_BINARY_DIR"))
        qputenv("IEC_BINARY_DIR", IEC_BUILD_DIR);
    // The masters' event loop on Qt's own dispatcher, as the daemon's: GLib's
    // writes to its wake-up descriptor each time a socket notifier changes.
    qputenv("QT_NO_GLIB", "1");
    // Qt messages are discarded so that only the result tables reach the terminal.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // Line buffering makes each table row appear as soon as it is printed, even when the output is
    // piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

bool run_until(const std::function<bool()> &pred, int timeout_ms)
{
    const qint64 start = now_ns();
    // Wakes the wait now and then, so the time-out is seen.
    QTimer tick;
    // WaitForMoreEvents blocks until some event arrives; the timer guarantees one every 20 ms so
    // the time-out is checked. The predicate is tested first, so a condition that already holds
    // returns true even with a zero time-out.
    tick.start(20);
    while (!pred()) {
        if (ms_since(start) > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

Publisher::Publisher(int first_, int count_, int meters, int rate, const QVariantMap &extended)
    : first(first_), count(count_), sent_ns(size_t(count_))
{
    // Reading i is due i/rate seconds after the start: at 200/s, reading 10 goes out at 50 ms. A
    // rate of 0 sends without pacing. sent_ns is sized in the constructor, so the thread only
    // writes slots. The stamp is taken just before the publish, and the first failure ends the
    // thread.
    thread_ = std::thread([this, meters, rate, extended] {
        BusClient bus;
        if (!bus.connect()) {
            failed = true;
            return;
        }
        const qint64 start = now_ns();
        for (int i = 0; i < count; ++i) {
            const QByteArray body = reading(first + i, meters, extended);
            if (rate > 0)
                while (now_ns() - start < qint64(i) * 1000000000 / rate)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            sent_ns[size_t(i)] = now_ns();
            if (!bus.publish(bus_defaults::exchange, bus_defaults::scada_routing_key, body)) {
                failed = true;
                return;
            }
            ++published;
        }
    });
}

Publisher::~Publisher()
{
    // Joining here keeps the thread from outliving the sent_ns and counters it writes.
    join();
}

void Publisher::join()
{
    if (thread_.joinable())
        thread_.join();
}

void ReadingCount::expect(const Publisher &publisher)
{
    publisher_ = &publisher;
    // Only a pointer to the publisher is kept, because add() reads its first and sent_ns; the
    // publisher must therefore outlive the counting.
    objects_.assign(size_t(publisher.count), 0);
    latencies_.clear();
    latencies_.reserve(size_t(publisher.count));
    complete_ = 0;
    last_ns_ = 0;
}

void ReadingCount::add(const Asdu &asdu)
{
    // Only spontaneous M_ME_NC_1 and M_ME_TF_1 ASDUs count, so GI replies, which carry other
    // causes, are ignored.
    if (!publisher_ || asdu.cot() != Cot::Spontaneous
        || (asdu.type() != TypeId::M_ME_NC_1 && asdu.type() != TypeId::M_ME_TF_1))
        return;
    const qint64 now = now_ns();
    for (const iec60870::InformationObject &o : asdu.objects()) {
        // The truncation recovers the reading number. With first = 1000, a value of 1005.03 gives
        // index 5.
        const long n = long(o.floatValue) - publisher_->first;
        // A reading becomes complete only at the exact moment its counter reaches
        // values_per_reading. Duplicates past that are not counted again, and the latency is taken
        // at the arrival of its last value.
        if (n < 0 || n >= long(objects_.size()) || ++objects_[size_t(n)] != values_per_reading)
            continue;
        ++complete_;
        last_ns_ = now;
        latencies_.push_back((now - publisher_->sent_ns[size_t(n)]) / 1e6);
    }
}

BenchMaster::BenchMaster() : master_(quick_acknowledge())
{
    QObject::connect(&master_, &iec60870::Master::asduReceived, this, [this](const Asdu &asdu) {
        count.add(asdu);
        // The objects of every InterrogatedByStation ASDU are summed. The GI ends on its
        // termination or on a negative confirmation, so a refused GI also ends interrogate's wait,
        // with a time rather than -1.
        if (asdu.cot() == Cot::InterrogatedByStation)
            gi_objects_ += asdu.objectCount();
        else if (asdu.type() == TypeId::C_IC_NA_1
                 && (asdu.cot() == Cot::ActivationTermination
                     || (asdu.cot() == Cot::ActivationCon && asdu.isNegative())))
            gi_done_ = true;
    });
    // STARTDT is sent as soon as TCP connects, so connect() only needs to wait for isActive().
    QObject::connect(&master_, &iec60870::Master::connected, &master_,
                     &iec60870::Master::startDataTransfer);
    QObject::connect(&master_, &iec60870::Master::disconnected, this, [this] { ++disconnects_; });
}

double BenchMaster::connect(int timeout_ms)
{
    const qint64 start = now_ns();
    master_.connectToServer(QStringLiteral("127.0.0.1"), iec_port);
    if (!run_until([this] { return master_.isActive(); }, timeout_ms))
        return -1;
    return ms_since(start);
}

double BenchMaster::interrogate(uint16_t ca, int *objects, int timeout_ms)
{
    // The flag is reset before sending, so a termination left over from an earlier GI cannot end
    // this wait.
    gi_done_ = false;
    gi_objects_ = 0;
    Asdu gi(TypeId::C_IC_NA_1, Cot::Activation, ca);
    // Qualifier 20 is station interrogation, sent on IOA 0.
    gi.addObject(iec60870::InformationObject::interrogation(0, 20));
    const qint64 start = now_ns();
    // On a send failure or a time-out the result is -1 and *objects is left untouched.
    if (!master_.sendAsdu(gi) || !run_until([this] { return gi_done_; }, timeout_ms))
        return -1;
    const double ms = ms_since(start);
    if (objects)
        *objects = gi_objects_;
    return ms;
}

void BenchMaster::close()
{
    master_.close();
}

void bind(BenchMaster &master, uint16_t ca)
{
    // Connects and answers one GI on ca; the benches describe a master that has done this as bound
    // to that CA.
    if (master.connect() < 0 || master.interrogate(ca) < 0)
        fail(QStringLiteral("master bound to CA %1 did not connect").arg(ca));
}

void drain(const std::vector<const ReadingCount *> &counts, int stall_ms, int max_ms)
{
    const qint64 start = now_ns();
    const auto total = [&counts] {
        int sum = 0;
        for (const ReadingCount *c : counts)
            sum += c->complete();
        return sum;
    };
    int expected = 0;
    for (const ReadingCount *c : counts)
        expected += c->expected();
    int seen = -1;
    // seen starts at -1, so the first round always runs. Each round waits up to stall_ms for all
    // readings to be complete; a round that completes no new reading ends the drain, and so does
    // max_ms.
    while (total() < expected && seen != total() && ms_since(start) < max_ms) {
        seen = total();
        run_until([&] { return total() == expected; }, stall_ms);
    }
}

bool QueueReader::open(const QString &routing_key, int prefetch, bool acknowledge)
{
    acknowledge_ = acknowledge;
    if (!client_.connect())
        return false;
    amqp_connection_state_t conn = client_.connection();
    const amqp_channel_t channel = client_.channel();
    const auto ok = [conn] { return amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL; };
    // The arguments ask for a server-named, non-durable, exclusive, auto-deleted queue. Its name
    // is copied with malloc_dup and freed below on every path that reaches the bind.
    amqp_queue_declare_ok_t *declared =
        amqp_queue_declare(conn, channel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    if (!ok() || !declared)
        return false;
    const amqp_bytes_t queue = amqp_bytes_malloc_dup(declared->queue);
    const QByteArray ex(bus_defaults::exchange);
    const QByteArray key = routing_key.toUtf8();
    amqp_queue_bind(conn, channel, queue, amqp_cstring_bytes(ex.constData()),
                    amqp_cstring_bytes(key.constData()), amqp_empty_table);
    bool good = ok();
    if (good && prefetch > 0) {
        // The prefetch limit is applied only when it is positive; 0 leaves the broker's default.
        amqp_basic_qos(conn, channel, 0, uint16_t(prefetch), 0);
        good = ok();
    }
    if (good) {
        // With acknowledge false the consume uses no-ack, and next() sends no acks.
        amqp_basic_consume(conn, channel, queue, amqp_empty_bytes, 0, acknowledge ? 0 : 1, 1,
                           amqp_empty_table);
        good = ok();
    }
    amqp_bytes_free(queue);
    return good;
}

bool QueueReader::next(int timeout_ms, QByteArray *body)
{
    amqp_connection_state_t conn = client_.connection();
    // Releasing buffers before each consume lets the last message's memory be reused. A time-out
    // of 1250 ms becomes {1, 250000}.
    amqp_maybe_release_buffers(conn);
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    amqp_envelope_t envelope;
    if (amqp_consume_message(conn, &envelope, &timeout, 0).reply_type != AMQP_RESPONSE_NORMAL)
        return false;
    if (body)
        *body = QByteArray(static_cast<const char *>(envelope.message.body.bytes),
                           int(envelope.message.body.len));
    // A message whose ack fails is still destroyed, but next() reports false.
    const bool acked = !acknowledge_
                       || amqp_basic_ack(conn, envelope.channel, envelope.delivery_tag, 0) == 0;
    amqp_destroy_envelope(&envelope);
    return acked;
}

ReplyListener::ReplyListener(const QString &route)
{
    if (!reader_.open(route, 0, false))
        fail("reply queue: " + reader_.lastError());
    thread_ = std::thread([this] {
        QByteArray body;
        while (!stop_) {
            // The 50 ms poll means stop_ is seen soon after it is set.
            if (!reader_.next(50, &body))
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                last_ = body;
            }
            last_ns_ = now_ns();
            // The body is stored before the count rises, so a caller that sees replies() increase
            // reads that reply, or a later one, from last().
            ++replies_;
        }
    });
}

ReplyListener::~ReplyListener()
{
    stop_ = true;
    thread_.join();
}

QByteArray ReplyListener::last() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

BusyLoad::BusyLoad(int cores)
{
    for (int i = 0; i < cores; ++i) {
        // Each child spins forever on one core. A failed fork (-1) is skipped and leaves one busy
        // process fewer.
        const pid_t child = fork();
        if (child == 0) {
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (child > 0)
            children_.push_back(child);
    }
}

BusyLoad::~BusyLoad()
{
    for (const int child : children_) {
        kill(child, SIGKILL);
        // Killing and then reaping each child leaves no zombies behind.
        waitpid(child, nullptr, 0);
    }
}

void offer(const std::vector<BenchMaster *> &masters, int first, int count, int meters,
           int rate, const std::function<void()> &published)
{
    Publisher publisher(first, count, meters, rate);
    std::vector<const ReadingCount *> counts;
    for (BenchMaster *m : masters) {
        m->count.expect(publisher);
        counts.push_back(&m->count);
    }
    // The limit is twice the nominal duration plus 10 s: 12000 readings at 200/s give 130000 ms.
    run_until([&] { return publisher.published == count; }, count * 2000 / rate + 10000);
    // The callback runs before drain, so a flooding load stops while stragglers are still awaited.
    if (published)
        published();
    drain(counts);
    publisher.join();
    if (publisher.failed)
        fail("publish failed");
}

void purge_queues()
{
    BusClient bus;
    // Both queues are emptied so that messages left from a previous run do not reach the new
    // daemon.
    if (!bus.connect() || !bus.purge(bus_defaults::scada_queue)
        || !bus.purge(bus_defaults::settings_queue))
        fail("broker: " + bus.lastError());
}

std::unique_ptr<DaemonProcess> start_daemon(const XmlConfig &config)
{
    auto daemon = std::make_unique<DaemonProcess>();
    daemon->use_machine_time_zone();
    if (!write_meters_xml(daemon->dir(), config))
        fail("cannot write meters_for_scada.xml");
    // Only the last 400 characters of the daemon's log go into the error.
    if (!daemon->start())
        fail("daemon did not start; its log ends: " + daemon->log().right(400));
    return daemon;
}

TwoMasters::TwoMasters(const XmlConfig &config, uint16_t ca)
{
    purge_queues();
    daemon = start_daemon(config);
    bind(by_ca, ca);
    bind(broadcast, broadcast_ca);
}

} // namespace bench
