// What a log line costs the thread that logs, through the daemon's message
// handler and LogWriter, into a file:
//
//   bench_log [runs]
//
// 1. flat out: 200,000 lines of reading-trace length, as fast as they come;
// 2. paced: bursts of 25 lines every 667 us (a reading's worth of trace at
//    1,500 readings/s) for 2 s;
// 3. a trace line of a category that the log level switched off.
// Per case: wall time per line on the logging thread, CPU time per line of
// the whole process (logging and writer thread), and voluntary context
// switches per line (each is a thread going to sleep, so about one wake-up
// of the writer).

#include "app/log_writer.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

Q_LOGGING_CATEGORY(bench_trace, "iec.trace.bench")

struct Usage {
    double cpu_s;
    long voluntary_switches;
};

Usage usage_now()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
                       + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return {cpu, u.ru_nvcsw};
}

struct Figures {
    double wall_ns_per_line;
    double cpu_ns_per_line;
    double switches_per_line;
};

void log_line(int i)
{
    qDebug() << "Value for SCADA. IOA:" << 132 << "value:" << 230.1 + i << "meter" << 8088080;
}

// Lines are logged in bursts of `burst`, a new burst every `period_us`
// (0: no pause); the CPU time includes writing them all.
Figures run_case(LogWriter &writer, int lines, int burst, int period_us, bool trace_only)
{
    const Usage before = usage_now();
    QElapsedTimer wall;
    wall.start();
    qint64 logging_ns = 0;
    for (int i = 0; i < lines; i += burst) {
        const qint64 burst_start = wall.nsecsElapsed();
        for (int j = 0; j < burst && i + j < lines; ++j) {
            if (trace_only)
                qCDebug(bench_trace) << "Value for SCADA. IOA:" << 132 << "value:" << 230.1 + j;
            else
                log_line(i + j);
        }
        logging_ns += wall.nsecsElapsed() - burst_start;
        if (period_us > 0) {
            const qint64 next = burst_start + qint64(period_us) * 1000;
            const qint64 left = next - wall.nsecsElapsed();
            if (left > 0)
                std::this_thread::sleep_for(std::chrono::nanoseconds(left));
        }
    }
    writer.flush();
    const Usage after = usage_now();
    return {double(logging_ns) / lines, (after.cpu_s - before.cpu_s) * 1e9 / lines,
            double(after.voluntary_switches - before.voluntary_switches) / lines};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    QTemporaryDir dir;
    const QByteArray path = (dir.path() + "/log").toLocal8Bit();
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        std::perror("open");
        return 1;
    }
    QLoggingCategory::setFilterRules(QStringLiteral("iec.trace.*.debug=false"));

    struct Case {
        const char *name;
        int lines, burst, period_us;
        bool trace_only;
    };
    const Case cases[] = {
        {"flat out, 200,000 lines", 200000, 1000, 0, false},
        {"paced, 25 lines every 667 us for 2 s", 75000, 25, 667, false},
        {"switched-off trace line, 1,000,000", 1000000, 1000, 0, true},
    };
    std::printf("%-40s %14s %14s %16s\n", "case (median of runs)", "wall ns/line", "CPU ns/line",
                "switches/line");
    for (const Case &c : cases) {
        std::vector<double> wall, cpu, switches;
        for (int r = 0; r < runs; ++r) {
            Figures f;
            {
                LogWriter writer(fd);
                writer.install();
                f = run_case(writer, c.lines, c.burst, c.period_us, c.trace_only);
            }
            wall.push_back(f.wall_ns_per_line);
            cpu.push_back(f.cpu_ns_per_line);
            switches.push_back(f.switches_per_line);
            ::ftruncate(fd, 0);
        }
        std::printf("%-40s %14.0f %14.0f %16.3f\n", c.name, median(wall), median(cpu), median(switches));
    }
    ::close(fd);
    return 0;
}
