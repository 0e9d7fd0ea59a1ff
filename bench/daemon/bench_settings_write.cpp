// Settings writes against a large configuration while SCADA works. See
// bench/README.md.
//
//   bench_settings_write [writes] [meters]
//
// The daemon serves `meters` meters of 20 values and a status word (default
// 10,000). Each write updates one meter (its 21 parameters, a deadband
// toggled so that every write changes the file). Writes alternate between
// two kinds of round:
//   GI round: a master bound to the first meter's CA interrogates it every
//     10 ms from the publish of the write until its reply arrives; the
//     slowest of those interrogations is the round's figure.
//   connect round: new masters connect (TCP and STARTDT) and close again,
//     one after the other, from the publish of the write until its reply
//     arrives; the slowest connect is the round's figure.
// In both rounds the reply time runs from the publish to the reply's
// arrival under the request's sender.

#include "bench_support.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cstdio>
#include <stdexcept>

using namespace bench;

namespace {

const char settings_key[] = "cmd.in.iec104";
const char web_route[] = "iec_bench.web_interface";

QByteArray update_request(int write)
{
    QJsonObject params;
    const XmlMeter meter = bench_meter(0);
    for (const XmlParam &p : meter.params) {
        QString hex;
        for (const QString &group : p.obis.split('.'))
            hex += QString::asprintf("%02X", group.toInt());
        params.insert(hex, QJsonObject{{"ioa", p.ioa},
                                       {"delta", write % 2 ? 0.5 : 0.0},
                                       {"b", 0},
                                       {"k", 1},
                                       {"is_send", true},
                                       {"percent", 0},
                                       {"zero_left", -0.001},
                                       {"zero_right", 0.001},
                                       {"multiplier", 1},
                                       {"unit_ratio", 0},
                                       {"mode_rw", 1}});
    }
    const QJsonObject entry{{"action_type", "update"},
                            {"asdu_ca", ca_of(0)},
                            {"time_zone", 3},
                            {"meter_params", params}};
    const QJsonObject data{{"meters", QJsonObject{{QString::number(modem_of(0)), entry}}}};
    const QJsonObject request{{"msg_type", "iec_data_write"},
                              {"cmd_id", QUuid::createUuid().toString()},
                              {"sender", web_route},
                              {"data", data}};
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}

struct Round {
    double reply_ms = -1; // -1: no reply within the time-out
    double worst_gi_ms = 0;
    int gis = 0;
    double worst_connect_ms = 0;
    int connects = 0;
    bool written = false;
};

constexpr int reply_timeout_ms = 30000;

Round write_round(BusClient &bus, ReplyListener &replies, BenchMaster &bound, int write)
{
    Round round;
    const int before = replies.replies();
    const qint64 start = now_ns();
    if (!bus.publish(bus_defaults::exchange, settings_key, update_request(write)))
        fail("publish failed");
    const auto replied = [&] { return replies.replies() > before; };
    if (write % 2 == 0) {
        while (!replied() && ms_since(start) < reply_timeout_ms) {
            const double gi = bound.interrogate(ca_of(0), nullptr, reply_timeout_ms);
            if (gi < 0)
                fail("GI unanswered during the write");
            round.worst_gi_ms = std::max(round.worst_gi_ms, gi);
            ++round.gis;
            // As a busy master might; back-to-back GIs would slow the write.
            run_until(replied, 10);
        }
    } else {
        while (!replied() && ms_since(start) < reply_timeout_ms) {
            BenchMaster fresh;
            const double connect = fresh.connect(reply_timeout_ms);
            if (connect < 0)
                fail("no new master could connect during the write");
            fresh.close();
            round.worst_connect_ms = std::max(round.worst_connect_ms, connect);
            ++round.connects;
            run_until(replied, 20);
        }
    }
    if (replied()) {
        round.reply_ms = (replies.last_ns() - start) / 1e6;
        const QJsonObject reply = QJsonDocument::fromJson(replies.last()).object();
        round.written = reply.value("data").toObject().value("write_result").toBool();
    }
    return round;
}

} // namespace

int main(int argc, char *argv[])
{
    init_environment();
    QCoreApplication app(argc, argv);
    const int writes = argc > 1 ? std::max(2, atoi(argv[1])) : 10;
    const int meters = argc > 2 ? std::max(1, atoi(argv[2])) : 10000;

    std::vector<double> reply, gi, connect;
    double idle_gi = 0;
    int failed_writes = 0;
    try {
        purge_queues();
        BusClient bus;
        if (!bus.connect())
            fail("broker: " + bus.lastError());
        ReplyListener replies(web_route);
        auto daemon = start_daemon(bench_config(meters));
        BenchMaster bound;
        bind(bound, ca_of(0));
        idle_gi = bound.interrogate(ca_of(0));
        std::printf("%d meters of %d values; write of one meter\n", meters, values_per_reading);
        std::printf("%-6s %8s %9s %14s %4s %19s %8s\n", "write", "result", "reply ms",
                    "slowest GI ms", "GIs", "slowest connect ms", "connects");
        for (int w = 0; w < writes; ++w) {
            const Round round = write_round(bus, replies, bound, w);
            std::printf("%-6d %8s %9.1f", w + 1,
                        round.reply_ms < 0 ? "none" : (round.written ? "true" : "false"),
                        round.reply_ms);
            if (w % 2 == 0)
                std::printf(" %14.1f %4d\n", round.worst_gi_ms, round.gis);
            else
                std::printf(" %14s %4s %19.1f %8d\n", "", "", round.worst_connect_ms,
                            round.connects);
            std::fflush(stdout);
            failed_writes += round.written ? 0 : 1;
            if (round.reply_ms >= 0)
                reply.push_back(round.reply_ms);
            if (w % 2 == 0)
                gi.push_back(round.worst_gi_ms);
            else
                connect.push_back(round.worst_connect_ms);
        }
        daemon->stop();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_settings_write: %s\n", e.what());
        return 1;
    }
    std::printf("median of %d writes: reply %.1f ms (goal < 1000 ms, worst %.1f); slowest GI "
                "during a write %.1f ms (goal < 50 ms, worst %.1f; %.1f ms without a write); "
                "slowest new master's connect during a write %.1f ms (worst %.1f); writes not answered true: %d\n",
                writes, median(reply), percentile(reply, 1), median(gi), percentile(gi, 1),
                idle_gi, median(connect), percentile(connect, 1), failed_writes);
    return 0;
}
