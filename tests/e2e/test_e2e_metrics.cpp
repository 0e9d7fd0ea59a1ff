// The metrics file against the real daemon: off by default; with [metrics] the status figures
// in the Prometheus text format, renewed every interval and accepted by a real parser
// (promtool from Debian's prometheus package).
#include "e2e_fixture.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

namespace {

constexpr quint16 iec_port = 2404;
constexpr uint32_t meter_id = 5201;
constexpr uint16_t meter_ca = 21;

// An unreadable or missing file gives an empty array, so the contains checks simply fail and
// qWaitFor keeps polling.
QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestE2eMetrics : public QObject {
    Q_OBJECT

    BusClient bus;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(bus.connect(), qPrintable(bus.lastError()));
        QVERIFY(bus.purge(bus_defaults::scada_queue));
        QVERIFY(bus.purge(bus_defaults::settings_queue));
    }

    void metricsFileReadByPromtool()
    {
        DaemonProcess daemon;
        XmlConfig cfg;
        cfg.meters = {voltage_meter(meter_id, meter_ca)};
        QVERIFY(write_meters_xml(daemon.dir(), cfg));
        // Path of the metrics file; the same name with a suffix would mean a temporary file was
        // left behind.
        const QString metrics = daemon.dir() + "/iec_controller.prom";
        QFile ini(daemon.dir() + "/iec_settings.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // The default bus settings followed by a [metrics] section naming the file and an interval
        // of 1, so the file is renewed often enough for the 20 s waits below.
        ini.write(bus_defaults::settings_ini() + "[metrics]\nfile=" + metrics.toUtf8() + "\ninterval=1\n");
        ini.close();
        QVERIFY(daemon.start());

        TestMaster master;
        QVERIFY(master.connectAndActivate(iec_port));
        // An interrogation makes the master known to the daemon, so the file later shows one
        // master and its queue.
        QVERIFY(!master.interrogate(meter_ca).isEmpty());
        QVERIFY(bus.publish(bus_defaults::exchange, bus_defaults::scada_routing_key,
                            reading_json(meter_id, QDateTime::currentSecsSinceEpoch(), {{"0100200700FF", 230.5}})));

        // The next write after the reading shows it, with the master.
        QVERIFY(QTest::qWaitFor([&] { return read_file(metrics).contains("iec_controller_readings_handled_total 1\n"); },
                                20000));
        // A settings write refused (a meter appended without parameters) is counted.
        const QJsonObject refused_write{
            {"msg_type", "iec_data_write"},
            {"cmd_id", "metrics-1"},
            {"sender", "iec_test.metrics"},
            {"data", QJsonObject{{"meters", QJsonObject{{"3000", QJsonObject{{"action_type", "append"},
                                                                             {"asdu_ca", 7},
                                                                             {"meter_params", QJsonObject()}}}}}}}};
        QVERIFY(bus.publish(bus_defaults::exchange, "cmd.in.iec104",
                            QJsonDocument(refused_write).toJson(QJsonDocument::Compact)));
        // The log line comes first, then the file is polled until the next write carries the
        // count.
        QVERIFY(daemon.waitForLog("Settings write metrics-1 refused with errors: {"));
        QVERIFY(QTest::qWaitFor(
            [&] { return read_file(metrics).contains("iec_controller_settings_writes_total{result=\"refused\"} 1\n"); },
            20000));
        // The refused write must not also be counted as applied.
        QVERIFY(read_file(metrics).contains("iec_controller_settings_writes_total{result=\"applied\"} 0\n"));

        const QByteArray text = read_file(metrics);
        // Each figure must appear as a whole line with its value; the file text is the message on
        // failure.
        for (const char *line : {"iec_controller_masters 1\n", "iec_controller_meters 1\n",
                                 "iec_controller_bus_connected{connection=\"scada_data\"} 1\n",
                                 "iec_controller_readings_rejected_total 0\n",
                                 "iec_controller_event_queue_overflows_total 0\n",
                                 "iec_controller_buffered_events 0\n"})
            QVERIFY2(text.contains(line), text.constData());
        // The address label holds the master's port, which changes each run, so the prefix and the
        // ca label are checked separately.
        QVERIFY2(text.contains(QStringLiteral("iec_controller_master_queued_asdus{address=\"127.0.0.1:").toUtf8())
                     && text.contains(QStringLiteral("\",ca=\"%1\"} ").arg(meter_ca).toUtf8()),
                 text.constData());
        // Only the file itself is left: the temporary one was renamed over it.
        QCOMPARE(QDir(daemon.dir()).entryList({"iec_controller.prom*"}, QDir::Files),
                 QStringList{"iec_controller.prom"});

        QProcess promtool;
        // promtool reads the metrics text from standard input here.
        promtool.start("promtool", {"check", "metrics"});
        QVERIFY2(promtool.waitForStarted(), "promtool missing: apt-get install prometheus");
        promtool.write(text);
        // Closing the write channel gives promtool end of input; without it it would wait until
        // the 30 s timeout.
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(30000));
        // A non-zero exit means promtool rejected the text; its output is the message.
        QVERIFY2(promtool.exitCode() == 0, promtool.readAll().constData());
    }

    void noFileByDefault()
    {
        DaemonProcess daemon;
        QVERIFY(write_meters_xml(daemon.dir(), XmlConfig()));
        QVERIFY(daemon.start());
        // Checked right after start: without a [metrics] section no write is logged.
        QVERIFY(!daemon.log().contains("Metrics written to"));
        // Neither the file nor any temporary file with a .prom prefix is created.
        QCOMPARE(QDir(daemon.dir()).entryList({"*.prom*"}, QDir::Files), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestE2eMetrics)
#include "test_e2e_metrics.moc"
