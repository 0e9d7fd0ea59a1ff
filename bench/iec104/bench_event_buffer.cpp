// What the event buffer costs the main thread, with its journal in a temporary directory:
//
//   bench_event_buffer [runs] [events]
//
// 1. add: an input event (a one-object M_SP_TB_1) kept for its CA and for 65535, as while no
//    master is bound: wall and CPU time per event, with the journal record it appends;
// 2. load: a daemon start that finds the journal of those events;
// 3. acknowledge: a master acknowledging them eight at a time (its w), the journal rewritten
//    once the buffer is empty.
// Medians of the runs.

#include "iec104/event_buffer.h"
#include "iec104/object_sender.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/resource.h>

namespace {

double cpu_s()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int events = argc > 2 ? std::max(8, atoi(argv[2])) : 10000;
    constexpr int ca = 100;
    std::vector<double> add_us, add_cpu_us, load_ms, ack_us;
    long long journal_bytes = 0;
    for (int run = 0; run < runs; ++run) {
        QTemporaryDir dir;
        const QString path = dir.filePath("iec_events.journal");
        std::vector<QByteArray> timed, untimed;
        for (int n = 0; n < events; ++n) {
            const SinglePoint point{uint32_t(n % 12 + 1), n % 2 == 0, 0};
            const auto time = iec60870::CP56Time2a::fromMsTimestamp(1712318400000ull + uint64_t(n) * 1000);
            timed.push_back(spontaneous_asdu(true, ca, point, time).encode());
            untimed.push_back(spontaneous_asdu(false, ca, point, time).encode());
        }
        {
            EventBuffer buffer(events, path);
            QElapsedTimer wall;
            const double cpu0 = cpu_s();
            wall.start();
            for (int n = 0; n < events; ++n) {
                buffer.add(ca, timed[size_t(n)]);
                buffer.add(65535, untimed[size_t(n)]);
            }
            add_us.push_back(double(wall.nsecsElapsed()) / 1e3 / events);
            add_cpu_us.push_back((cpu_s() - cpu0) * 1e6 / events);
            journal_bytes = QFileInfo(path).size();
        }
        QElapsedTimer wall;
        wall.start();
        EventBuffer buffer(events, path);
        load_ms.push_back(double(wall.nsecsElapsed()) / 1e6);
        wall.restart();
        for (int ca_of_run : {ca, 65535}) {
            quint64 last = 0;
            int window = 0;
            while (const EventBuffer::Event *event = buffer.next(ca_of_run, last)) {
                last = event->serial;
                if (++window == 8) {
                    buffer.acknowledged(ca_of_run, last);
                    window = 0;
                }
            }
            buffer.acknowledged(ca_of_run, last);
        }
        ack_us.push_back(double(wall.nsecsElapsed()) / 1e3 / (2.0 * events));
    }
    printf("events per CA               | %d (and as many for 65535)\n", events);
    printf("journal after adding        | %lld bytes\n", journal_bytes);
    printf("add, per event kept twice   | %.2f us wall, %.2f us CPU\n", median(add_us), median(add_cpu_us));
    printf("load at start               | %.1f ms\n", median(load_ms));
    printf("acknowledge, per event      | %.2f us (journal emptied at the end)\n", median(ack_us));
    return 0;
}
