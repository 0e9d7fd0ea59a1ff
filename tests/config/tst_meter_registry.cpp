/*
 * Exercises IEC_Controller_Configurator as a registry of meters saved to an XML file: lookups by
 * common address and modem number, updating, adding and removing meters or single parameters,
 * which calls write the file and which do not, and the per-meter data-wait timers with their
 * intervals, deadlines, restarts and timeout signal. Before each slot init() resets the ConfigDir,
 * after which a newly built registry holds the default meter 8088080 with 41 parameters and a
 * 600000 ms timer for it. Many slots build a second configurator on the same path to prove that
 * what was written reads back the same.
 */
#include <QtTest>

#include <climits>
#include <functional>

#include "config/addressing.h"
#include "config_test_helpers.h"

using namespace config_test;

class TestMeterRegistry : public QObject {
    Q_OBJECT

    ConfigDir files;
    // Declared after files, so it binds to files.path only once files has been built.
    const QString &path = files.path;

private Q_SLOTS:
    void init()
    {
        // Qt Test calls init() before every slot, so each slot starts from the reset file.
        QVERIFY(files.reset());
    }

    void lookups()
    {
        IEC_Controller_Configurator registry(nullptr, path);
        registry.change_meters({meter(5, 1000, {parameter("1.0.1.7.0.255", 101)}),
                                meter(6, 2, {parameter("1.0.1.7.0.255", 101)})});
        // Meter 5 and the default meter both carry common address 1000, so either may be returned;
        // the address 2 is unique and must give 6.
        const Addressing addresses(registry.configuration());
        QCOMPARE(addresses.meter_with_ca(2).value_or(Meter()).modem_id, 6u);
        const uint32_t shared = addresses.meter_with_ca(1000).value_or(Meter()).modem_id;
        QVERIFY(shared == 5 || shared == 8088080);
        QVERIFY(!addresses.meter_with_ca(3));

        // An unknown modem number gives an empty optional.
        QVERIFY(!registry.get_meter_by_meter_number(77));
    }

    void change_meters_updates_and_adds()
    {
        IEC_Controller_Configurator registry(nullptr, path);
        // The deadline is read before the update to show afterwards that updating a meter does not
        // restart its timer.
        const std::optional<qint64> deadline_before = registry.data_wait_deadlines().deadline(8088080);

        Meter update = meter(8088080, 12, {parameter("1.0.32.7.0.255", 999), parameter("1.0.2.7.0.255", 102)});
        update.time_zone = -5;
        update.power_control_bit = 3;
        // Only the new meter 42 logs its addition and its timer; the updated meter 8088080 logs
        // nothing.
        QTest::ignoreMessage(QtDebugMsg, "Add new meter: 42");
        QTest::ignoreMessage(QtDebugMsg, "Add timer for 42 interval: 600000 ms");
        registry.change_meters({update, meter(42, 4, {parameter("1.0.1.7.0.255", 101)})});

        const Meter changed = registry.get_meter_by_meter_number(8088080).value_or(Meter());
        QCOMPARE(changed.asdu_ca, uint16_t(12));
        QCOMPARE(changed.time_zone, int16_t(-5));
        QCOMPARE(changed.power_control_bit, int16_t(3));
        // 41 default parameters minus the replaced one plus two new entries gives 42; the entries
        // after the replaced one close up, so index 10 now holds 133.
        QCOMPARE(changed.meter_params.size(), 42);
        // The replaced parameter moved to the end, the new one follows it.
        QCOMPARE(changed.meter_params.at(40).iec_address, 999);
        QVERIFY(changed.meter_params.at(40).obis == get_OBIS_from_string("1.0.32.7.0.255"));
        QCOMPARE(changed.meter_params.at(41).iec_address, 102);
        QCOMPARE(changed.meter_params.at(10).iec_address, 133);

        QCOMPARE(registry.get_meter_by_meter_number(42).value_or(Meter()).asdu_ca, uint16_t(4));
        const QMap<uint, int> timers = timer_intervals(registry);
        // QMap keys come sorted, so the list reads 42 then 8088080.
        QCOMPARE(timers.keys(), (QList<uint>{42, 8088080}));
        QCOMPARE(registry.data_wait_deadlines().deadline(8088080), deadline_before);

        IEC_Controller_Configurator reloaded(nullptr, path);
        // describe() flattens a meter for comparison, so every field saved must come back
        // unchanged from the file.
        QCOMPARE(describe(reloaded.get_meter_by_meter_number(8088080).value_or(Meter())), describe(changed));
    }

    void meter_zero_gets_no_timer()
    {
        IEC_Controller_Configurator registry(nullptr, path);
        // Modem id 0 is stored and saved but never gets a timer, neither now nor after reloading.
        registry.change_meters({meter(0, 1, {parameter("1.0.1.7.0.255", 101)})});
        QVERIFY(registry.get_meters_for_scada().contains(0));
        QCOMPARE(timer_intervals(registry).keys(), QList<uint>{8088080});
        IEC_Controller_Configurator reloaded(nullptr, path);
        QVERIFY(reloaded.get_meters_for_scada().contains(0));
        QCOMPARE(timer_intervals(reloaded).keys(), QList<uint>{8088080});
    }

    void remove_meters_by_number()
    {
        IEC_Controller_Configurator registry(nullptr, path);
        registry.change_meters({meter(5, 5, {parameter("1.0.1.7.0.255", 101)})});
        // Removing a meter by number also drops its timer.
        registry.remove_meter(QList<uint32_t>{5});
        QVERIFY(!registry.get_meters_for_scada().contains(5));
        QCOMPARE(timer_intervals(registry).keys(), QList<uint>{8088080});

        // An unknown number is ignored, but the file is still written.
        QVERIFY(QFile::remove(path));
        registry.remove_meter(QList<uint32_t>{1234});
        QVERIFY(QFile::exists(path));
        QCOMPARE(registry.get_meters_for_scada().size(), 1);
    }

    void remove_single_parameters()
    {
        IEC_Controller_Configurator registry(nullptr, path);
        registry.change_meters({meter(5, 5, {parameter("1.0.1.7.0.255", 1), parameter("1.0.3.7.0.255", 3)})});
        // The entry is appended through the reference get_meters_for_scada() returns, bypassing
        // change_meters, so the meter now holds the code 1.0.1.7.0.255 twice, at 1 and at 11.
        registry.get_meters_for_scada()[5].meter_params << parameter("1.0.1.7.0.255", 11);

        // Parameters are matched by code alone (the request addresses are 0) and only the first
        // match goes, so 1 is removed and 11 stays; the unknown code and the unknown meter 77 are
        // ignored, and the request's common address 0 does not overwrite 5.
        registry.remove_meter(QList<Meter>{meter(5, 0, {parameter("1.0.1.7.0.255", 0), parameter("9.9.9.9.9.9", 0)}),
                                           meter(77, 0, {parameter("1.0.3.7.0.255", 0)})});
        Meter left = registry.get_meter_by_meter_number(5).value_or(Meter());
        QCOMPARE(left.meter_params.size(), 2);
        QCOMPARE(left.meter_params.at(0).iec_address, 3);
        QCOMPARE(left.meter_params.at(1).iec_address, 11);
        QCOMPARE(left.asdu_ca, uint16_t(5));
        QVERIFY(!registry.get_meters_for_scada().contains(77));

        // Removing every parameter of a meter leaves the meter itself, empty, with its timer.
        registry.remove_meter(QList<Meter>{left});
        QVERIFY(registry.get_meters_for_scada().contains(5));
        QVERIFY(registry.get_meter_by_meter_number(5).value_or(Meter()).meter_params.isEmpty());
        QVERIFY(timer_intervals(registry).contains(5));
    }

    void setters_write_the_file()
    {
        // Each setter is paired with a name that becomes the failure message.
        const QList<QPair<const char *, std::function<void(IEC_Controller_Configurator &)>>> setters{
            {"set_common_asdu", [](IEC_Controller_Configurator &r) { r.set_common_asdu(9); }},
            {"set_clock_synchronization_enabled", [](IEC_Controller_Configurator &r) { r.set_clock_synchronization_enabled(true); }},
            {"set_time_zone_uspd", [](IEC_Controller_Configurator &r) { r.set_time_zone_uspd(0); }},
            {"set_global_meter_params", [](IEC_Controller_Configurator &r) { r.set_global_meter_params(r.get_global_meter_params()); }},
            {"set_timeout_wait_data_from_meters", [](IEC_Controller_Configurator &r) { r.set_timeout_wait_data_from_meters(30); }},
            {"change_meters", [](IEC_Controller_Configurator &r) { r.change_meters({meter(3, 3, {})}); }},
            {"remove_meter numbers", [](IEC_Controller_Configurator &r) { r.remove_meter(QList<uint32_t>{3}); }},
            {"remove_meter parameters", [](IEC_Controller_Configurator &r) { r.remove_meter(QList<Meter>{meter(8088080, 0, {})}); }},
        };
        IEC_Controller_Configurator registry(nullptr, path);
        for (const auto &setter : setters) {
            // Deleting the file first proves that this call wrote it; the values read back at the
            // end show that later writes kept the earlier settings.
            QVERIFY(QFile::remove(path));
            setter.second(registry);
            QVERIFY2(QFile::exists(path), setter.first);
        }
        IEC_Controller_Configurator reloaded(nullptr, path);
        QCOMPARE(reloaded.get_common_asdu(), 9);
        QVERIFY(reloaded.is_clock_synchronization_enabled());
        QCOMPARE(reloaded.get_time_zone_uspd(), 0);
    }

    void empty_requests_do_not_write_the_file()
    {
        IEC_Controller_Configurator registry(nullptr, path);
        QVERIFY(QFile::remove(path));
        // change_meters with an empty list logs this line and writes nothing; the zero and
        // negative time-outs are refused too, leaving the 600000 ms interval.
        QTest::ignoreMessage(QtDebugMsg, "Nothing to save to XML! meters_for_change size= 0");
        registry.change_meters({});
        registry.remove_meter(QList<uint32_t>{});
        registry.remove_meter(QList<Meter>{});
        registry.set_timeout_wait_data_from_meters(0);
        registry.set_timeout_wait_data_from_meters(-5);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(timer_intervals(registry).value(8088080), 600000);
    }

    // The interval is computed in 64 bits and bounded to what a timer holds.
    void timeout_sets_every_timer_data()
    {
        // 2147483 s × 1000 = 2147483000 ms, within INT_MAX 2147483647; 2147484 s gives 2147484000
        // ms, so that row and every larger one is cut to INT_MAX.
        QTest::addColumn<int>("timeout_sec");
        QTest::addColumn<int>("interval_ms");
        QTest::addColumn<bool>("cut");
        QTest::newRow("30 s") << 30 << 30000 << false;
        QTest::newRow("largest that fits") << 2147483 << 2147483000 << false;
        QTest::newRow("just above") << 2147484 << INT_MAX << true;
        QTest::newRow("3e6 s") << 3000000 << INT_MAX << true;
        QTest::newRow("INT_MAX s") << INT_MAX << INT_MAX << true;
    }
    void timeout_sets_every_timer()
    {
        QFETCH(int, timeout_sec);
        QFETCH(int, interval_ms);
        QFETCH(bool, cut);
        IEC_Controller_Configurator registry(nullptr, path);
        registry.change_meters({meter(5, 5, {parameter("1.0.1.7.0.255", 101)})});
        // The expected message names the uncut 64-bit product, e.g. 2147484000 for 2147484 s.
        if (cut)
            QTest::ignoreMessage(QtDebugMsg,
                                 QRegularExpression(QString("^Meter wait timeout %1 ms cut to 2147483647 ms$")
                                                        .arg(qint64(timeout_sec) * 1000)));
        registry.set_timeout_wait_data_from_meters(timeout_sec);
        QCOMPARE(timer_intervals(registry), (QMap<uint, int>{{5u, interval_ms}, {8088080u, interval_ms}}));
        // The file keeps the seconds as given, not the cut milliseconds.
        QVERIFY(read_file(path).contains(QString("meter_timeout=\"%1\"").arg(timeout_sec).toLatin1()));

        // The same bound applies to a time-out read from the file.
        IEC_Controller_Configurator reloaded(nullptr, path);
        QCOMPARE(timer_intervals(reloaded), (QMap<uint, int>{{5u, interval_ms}, {8088080u, interval_ms}}));
    }

    void start_timer_restarts_known_meters_only()
    {
        IEC_Controller_Configurator registry(nullptr, path);
        // Deadlines are in milliseconds on data_wait_clock().
        const qint64 first_deadline = *registry.data_wait_deadlines().deadline(8088080);
        // A restart a moment later moves the deadline on by that moment.
        QTRY_VERIFY(registry.data_wait_clock().elapsed() + registry.data_wait_interval_ms() > first_deadline);
        QTest::ignoreMessage(QtDebugMsg, "\"Timer for modem id 8088080 restarted\"");
        registry.start_timer(8088080);
        // An unknown id starts no timer, so the map still holds only 8088080.
        registry.start_timer(77);
        QCOMPARE(timer_intervals(registry), (QMap<uint, int>{{8088080u, 600000}}));
        QVERIFY(*registry.data_wait_deadlines().deadline(8088080) > first_deadline);
    }

    void silent_meter_is_reported_every_interval()
    {
        IEC_Controller_Configurator registry(nullptr, path);
        registry.change_meters({meter(5, 5, {parameter("1.0.1.7.0.255", 101)})});
        // A 1 s time-out makes every timer fire each 1000 ms.
        registry.set_timeout_wait_data_from_meters(1);

        QSignalSpy spy(&registry, &IEC_Controller_Configurator::meter_data_timeout);
        int queued = 0;
        QObject receiver;
        // The queued lambda counts deliveries for meter 5 only when the event loop runs, which the
        // QTRY macros do while they wait.
        connect(&registry, &IEC_Controller_Configurator::meter_data_timeout, &receiver,
                [&queued](const Meter &meter) { queued += meter.modem_id == 5 ? 1 : 0; }, Qt::QueuedConnection);

        const auto reports_of = [&spy](uint32_t modem_id) {
            int count = 0;
            for (const QList<QVariant> &arguments : spy)
                count += arguments.at(0).value<Meter>().modem_id == modem_id ? 1 : 0;
            return count;
        };
        QElapsedTimer clock;
        clock.start();
        // Waits up to 20 s until both meters have been reported at least twice.
        QTRY_VERIFY_WITH_TIMEOUT(reports_of(5) >= 2 && reports_of(8088080) >= 2, 20000);
        // The timer repeats: the second report comes one interval after the first.
        QVERIFY(clock.elapsed() >= 1500);
        // Every emission belongs to one of the two meters.
        QCOMPARE(spy.count(), reports_of(5) + reports_of(8088080));
        // The signal carries the whole meter: one parameter for meter 5, 41 for the default meter.
        QCOMPARE(spy.at(0).at(0).value<Meter>().meter_params.size(), spy.at(0).at(0).value<Meter>().modem_id == 5 ? 1 : 41);
        QTRY_VERIFY_WITH_TIMEOUT(queued >= 2, 20000);

        // A meter that leaves the registry loses its timer.
        registry.remove_meter(QList<uint32_t>{5, 8088080});
        // With both meters removed no timer is left.
        QVERIFY(timer_intervals(registry).isEmpty());
    }

    // A saved change keeps the data-wait timers of meters that stay (their time runs on), and
    // tells the gateway when meters changed.
    void adopted_change_keeps_timers_of_staying_meters()
    {
        IEC_Controller_Configurator registry(nullptr, path);
        registry.change_meters({meter(5, 5, {parameter("1.0.1.7.0.255", 101)})});
        const auto timer_of = [&registry](uint32_t modem_id) {
            return registry.data_wait_deadlines().deadline(modem_id);
        };
        const std::optional<qint64> kept = timer_of(8088080);
        QVERIFY(kept);
        QSignalSpy changed(&registry, &IEC_Controller_Configurator::meters_changed);

        // configuration() yields a copy; the edits reach the registry only through adopt().
        MeterConfiguration next = registry.configuration();
        next.remove_meters({5});
        next.change_meters({meter(6, 6, {parameter("1.0.1.7.0.255", 101)})});
        QString reason;
        // save() writes the file and on failure fills reason; adopt() then swaps the saved
        // configuration in.
        QVERIFY(registry.save(next, &reason));
        registry.adopt(next);
        QCOMPARE(timer_of(8088080), kept);
        QVERIFY(!timer_of(5));
        QVERIFY(timer_of(6));
        // One adopt with changed meters emits meters_changed once.
        QCOMPARE(changed.count(), 1);

        // A change of global settings alone leaves the meters and their timers.
        next = registry.configuration();
        next.time_zone_uspd = 0;
        // Only the time zone changes here, so no meters_changed is emitted and the timer stays as
        // it was.
        registry.adopt(next);
        QCOMPARE(timer_of(8088080), kept);
        QCOMPARE(changed.count(), 1);
    }
};

// The moc include is needed because the Q_OBJECT class lives in this .cpp file.
QTEST_GUILESS_MAIN(TestMeterRegistry)
#include "tst_meter_registry.moc"
