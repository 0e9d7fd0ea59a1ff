/*
 * Runs the configurator against a real meters_for_scada.xml in a scratch directory and checks the
 * meters, settings and per-meter timer intervals it ends up holding. A registry reads the file in
 * its constructor and writes a default one when none exists. Each setter or change saves the file
 * again, and load_xml_file rereads it on demand, so several tests build a second registry or call
 * load to see what reached the disk. The parsing tests require that a file is applied whole or not
 * at all and that unreadable files are copied aside with a warning. They also pin down which
 * unusual but well-formed encodings still read.
 */
#include <QtTest>

#include <QDomDocument>
#include <QTextCodec>

#include "config_test_helpers.h"

using namespace config_test;

// Each test function and each data row starts from an emptied scratch directory, because init runs
// before every one of them.
class TestMeterConfigFile : public QObject {
    Q_OBJECT

    ConfigDir files;
    // Bound after files in member order, so it refers to the already constructed fixture's path
    // for the whole test.
    const QString &path = files.path;

private Q_SLOTS:
    void init()
    {
        // Stops the test at once if the directory cannot be cleared, so no row sees a file left
        // behind by another.
        QVERIFY(files.reset());
    }

    void default_file_is_created_and_read_back()
    {
        // No file exists yet, so the constructor must write the default configuration and then
        // hold it in memory.
        IEC_Controller_Configurator registry(nullptr, path);
        QVERIFY(QFile::exists(path));
        QDomDocument doc;
        QVERIFY(doc.setContent(read_file(path)));
        QCOMPARE(doc.doctype().name(), QString("meters_params_for_scada"));
        QCOMPARE(doc.documentElement().tagName(), QString("meters_params_for_scada"));
        // 41 meter_param elements, all belonging to the single default meter 8088080 that the next
        // lines check.
        QCOMPARE(doc.documentElement().elementsByTagName("meter_param").size(), 41);

        QCOMPARE(registry.get_meters_for_scada().keys(), QList<uint32_t>{8088080});
        const Meter expected = IEC_Controller_Configurator::create_default_list_parameters_for_meter(8088080, 1000, -1);
        // Comparing the describe text of the whole meter checks every parameter against the
        // factory's list, not just their count.
        QCOMPARE(describe(registry.get_meter_by_meter_number(8088080).value_or(Meter())), describe(expected));
        QCOMPARE(registry.get_common_asdu(), -1);
        QVERIFY(!registry.is_clock_synchronization_enabled());
        // 10800 is a three-hour offset in seconds. The 600000 ms timer is the default
        // meter_timeout of 600 multiplied by 1000, as the timeout tests also show.
        QCOMPARE(registry.get_time_zone_uspd(), 10800);
        QCOMPARE(registry.get_global_meter_params().apertures.size(), 5);
        QCOMPARE(timer_intervals(registry), (QMap<uint, int>{{8088080u, 600000}}));
    }

    void round_trip()
    {
        // Meter 1 has CA 7, a negative time zone and a set power control bit. Its four parameters
        // cover every field, a hex mask multiplier, a plain value and a non-ASCII multiplier.
        Meter first = meter(1, 7, {});
        first.time_zone = -2;
        first.power_control_bit = 5;
        const MeterParams full = parameter_with_every_field();
        MeterParams mask = parameter("0.0.96.3.8.255", 202);
        mask.multiplier = QStringLiteral("0xFF00");
        MeterParams non_ascii = parameter("1.0.3.7.0.255", 103);
        non_ascii.multiplier = QString::fromUtf8("1,5 \u00d7 \u0434");
        first.meter_params << full << mask << parameter("1.0.1.7.0.255", 101) << non_ascii;
        // 4000000000 is above the signed 32-bit range and 65535 is the largest 16-bit CA, so both
        // must survive as unsigned values.
        const Meter second = meter(4000000000u, 65535, {parameter("1.0.14.7.0.255", 114)});

        GlobalMeterParams global;
        global.voltage_units = 1;
        global.power_units = 2;
        global.coeff_transform_u = 110;
        global.coeff_transform_i = 600;
        int n = 1;
        // Gives each aperture group distinct values (0.5/1.25, then 1.0/2.5, and so on), so a
        // group read back into the wrong slot fails the comparison.
        for (const ApertureGroupName &group : aperture_group_names) {
            global.apertures[group.type] = Apertures{n * 0.5, n * 1.25};
            ++n;
        }
        {
            // The inner scope destroys this registry before the next one reads the file, so only
            // what was saved to disk can reach the reloaded one.
            IEC_Controller_Configurator registry(nullptr, path);
            // Drops the default meter, so the file ends up holding exactly the two meters set
            // here.
            registry.remove_meter(QList<uint32_t>{8088080});
            registry.change_meters({first, second});
            registry.set_common_asdu(3);
            registry.set_clock_synchronization_enabled(true);
            registry.set_time_zone_uspd(-3600);
            registry.set_timeout_wait_data_from_meters(45);
            registry.set_global_meter_params(global);
        }

        IEC_Controller_Configurator reloaded(nullptr, path);
        QCOMPARE(reloaded.get_meters_for_scada().size(), 2);
        // Comparing describe text covers the time zone, power control bit and every field of each
        // parameter, including the non-ASCII multiplier.
        QCOMPARE(describe(reloaded.get_meter_by_meter_number(1).value_or(Meter())), describe(first));
        QCOMPARE(describe(reloaded.get_meter_by_meter_number(4000000000u).value_or(Meter())), describe(second));
        // Multipliers come back as text.
        const Meter loaded = reloaded.get_meter_by_meter_number(1).value_or(Meter());
        // Indexes follow the order the parameters were appended, so the file must also keep
        // parameter order within a meter.
        QCOMPARE(loaded.meter_params.at(0).multiplier.type(), QVariant::String);
        QCOMPARE(loaded.meter_params.at(0).multiplier.toString(), QString("2.5"));
        QCOMPARE(loaded.meter_params.at(1).multiplier.toString(), QString("0xFF00"));
        QCOMPARE(loaded.meter_params.at(2).multiplier.toString(), QString("1"));

        QCOMPARE(reloaded.get_common_asdu(), 3);
        QVERIFY(reloaded.is_clock_synchronization_enabled());
        QCOMPARE(reloaded.get_time_zone_uspd(), -3600);
        // The timeout is visible only through the JSON view, and its timer runs at 45 × 1000 =
        // 45000 ms.
        QCOMPARE(reloaded.get_meters_for_scada_json().object().value("meter_timeout").toInt(), 45);
        QCOMPARE(timer_intervals(reloaded).value(1), 45000);

        const GlobalMeterParams stored = reloaded.get_global_meter_params();
        QCOMPARE(stored.voltage_units, 1);
        QCOMPARE(stored.power_units, 2);
        // The transformer coefficients survive a restart.
        QCOMPARE(stored.coeff_transform_u, uint16_t(110));
        QCOMPARE(stored.coeff_transform_i, uint16_t(600));
        // Every group must come back with both its delta and its percent, checked separately.
        for (const ApertureGroupName &group : aperture_group_names) {
            QCOMPARE(stored.apertures.value(group.type).delta, global.apertures.value(group.type).delta);
            QCOMPARE(stored.apertures.value(group.type).percent, global.apertures.value(group.type).percent);
        }
    }

    void reading_rules_data()
    {
        QTest::addColumn<QByteArray>("elements");
        QTest::addColumn<QString>("expected");

        // Elements sharing a modem_id merge into one meter. The first element sets the CA, and
        // later ones only add parameters, so asdu_ca 9 is dropped. An absent time zone reads as 3
        // and an absent power control bit as -1.
        QTest::newRow("same meter twice keeps the first asdu")
            << QByteArray(R"(<meter_param modem_id="5" asdu_ca="7" obis="1.0.1.7.0.255" iec_address="101" is_send="1" k="1" mode_rw="1"/>
                             <meter_param modem_id="5" asdu_ca="9" obis="1.0.3.7.0.255" iec_address="103" is_send="1" k="1" mode_rw="1"/>)")
            << "meter 5 asdu 7 tz 3 pcb -1\n"
               "1.0.1.7.0.255 ioa 101 send 1 delta 0 percent 0 k 1 b 0 zero 0..0 mult  unit 0 rw 1\n"
               "1.0.3.7.0.255 ioa 103 send 1 delta 0 percent 0 k 1 b 0 zero 0..0 mult  unit 0 rw 1\n";

        // Parameters join their meter by modem_id whatever the element order, and meter 1's later
        // element leaves its CA at 1 rather than 8.
        QTest::newRow("interleaved meters")
            << QByteArray(R"(<meter_param modem_id="1" asdu_ca="1" obis="1.0.1.7.0.255" iec_address="101"/>
                             <meter_param modem_id="2" asdu_ca="2" obis="1.0.1.7.0.255" iec_address="101"/>
                             <meter_param modem_id="1" asdu_ca="8" obis="1.0.3.7.0.255" iec_address="103"/>)")
            << "meter 1 asdu 1 tz 3 pcb -1\n"
               "1.0.1.7.0.255 ioa 101 send 0 delta 0 percent 0 k 0 b 0 zero 0..0 mult  unit 0 rw 0\n"
               "1.0.3.7.0.255 ioa 103 send 0 delta 0 percent 0 k 0 b 0 zero 0..0 mult  unit 0 rw 0\n"
               "meter 2 asdu 2 tz 3 pcb -1\n"
               "1.0.1.7.0.255 ioa 101 send 0 delta 0 percent 0 k 0 b 0 zero 0..0 mult  unit 0 rw 0\n";

        // Meter 2 gives neither time_zone nor power_control_bit, so it takes 5 and 2 from the
        // previous element. Its CA of 70000 wraps to 70000 − 65536 = 4464. Its internal_param
        // children read as child(ioa,send) entries, while the parent itself keeps ioa 0.
        QTest::newRow("absent meter attributes keep earlier values")
            << QByteArray(R"(<meter_param modem_id="1" asdu_ca="1" time_zone="5" power_control_bit="2" obis="1.0.1.7.0.255"/>
                             <meter_param modem_id="2" asdu_ca="70000" obis="1.0.1.7.0.255" unit_ratio="2" multiplier="7"><internal_param iec_address="9" is_send="1"/><internal_param iec_address="10"/></meter_param>)")
            << "meter 1 asdu 1 tz 5 pcb 2\n"
               "1.0.1.7.0.255 ioa 0 send 0 delta 0 percent 0 k 0 b 0 zero 0..0 mult  unit 0 rw 0\n"
               "meter 2 asdu 4464 tz 5 pcb 2\n"
               "1.0.1.7.0.255 ioa 0 send 0 delta 0 percent 0 k 0 b 0 zero 0..0 mult 7 unit 2 rw 0 child(9,1) child(10,0)\n";

        // The two-byte UTF-8 sequence in each multiplier must come back as a single character.
        QTest::newRow("text beyond ASCII")
            << QByteArray("<meter_param modem_id=\"3\" asdu_ca=\"4\" obis=\"1.0.1.7.0.255\" multiplier=\"\xc2\xb5\"/>"
                          "<meter_param modem_id=\"3\" asdu_ca=\"4\" obis=\"1.0.3.7.0.255\" multiplier=\"\xc2\xb5\"/>")
            << QString("meter 3 asdu 4 tz 3 pcb -1\n"
                       "1.0.1.7.0.255 ioa 0 send 0 delta 0 percent 0 k 0 b 0 zero 0..0 mult \u00b5 unit 0 rw 0\n"
                       "1.0.3.7.0.255 ioa 0 send 0 delta 0 percent 0 k 0 b 0 zero 0..0 mult \u00b5 unit 0 rw 0\n");

        // A comment and an element other than meter_param add no meter, even one carrying a
        // modem_id, and a negative time zone is read as given.
        QTest::newRow("other elements and comments are skipped")
            << QByteArray(R"(<!-- note --><unknown modem_id="3"/><meter_param modem_id="3" asdu_ca="4" obis="1.0.1.7.0.255" time_zone="-1"/>)")
            << "meter 3 asdu 4 tz -1 pcb -1\n"
               "1.0.1.7.0.255 ioa 0 send 0 delta 0 percent 0 k 0 b 0 zero 0..0 mult  unit 0 rw 0\n";
    }
    void reading_rules()
    {
        QFETCH(QByteArray, elements);
        QFETCH(QString, expected);
        write_file(path, config_file(elements));
        IEC_Controller_Configurator registry(nullptr, path);
        QList<uint32_t> numbers = registry.get_meters_for_scada().keys();
        // Sorted so the expected text lists meters in ascending number, whatever order keys()
        // returns.
        std::sort(numbers.begin(), numbers.end());
        QString actual;
        for (uint32_t number : numbers)
            actual += describe(registry.get_meter_by_meter_number(number).value_or(Meter())) + '\n';
        QCOMPARE(actual, expected);
    }

    void absent_settings_keep_their_values()
    {
        // Each attribute present overrides its setting, and every absent one keeps the default a
        // fresh registry would have.
        write_file(path, config_file(R"(<common_params meter_timeout="20" clock_synchronization="1"/>
                                        <global_meter_params voltage_units="4" GrU_percent="3.5"/>)"));
        IEC_Controller_Configurator registry(nullptr, path);
        QVERIFY(registry.get_meters_for_scada().isEmpty());
        QCOMPARE(registry.get_common_asdu(), -1);
        QCOMPARE(registry.get_time_zone_uspd(), 10800);
        QVERIFY(registry.is_clock_synchronization_enabled());
        QCOMPARE(registry.get_meters_for_scada_json().object().value("meter_timeout").toInt(), 20);
        const GlobalMeterParams global = registry.get_global_meter_params();
        QCOMPARE(global.voltage_units, 4);
        QCOMPARE(global.power_units, 0);
        // The transformer coefficient stays at its default of 1, and all five aperture groups
        // remain, with GR_U getting only its percent.
        QCOMPARE(global.coeff_transform_u, uint16_t(1));
        QCOMPARE(global.apertures.value(GR_U).percent, 3.5);
        QCOMPARE(global.apertures.value(GR_U).delta, 0.0);
        QCOMPARE(global.apertures.size(), 5);
    }

    void timeout_below_one_second_in_file_is_ignored_data()
    {
        QTest::addColumn<QString>("value");
        // Each value fails to read as at least one second: zero, a negative count, and text that
        // is not a number.
        QTest::newRow("zero") << "0";
        QTest::newRow("negative") << "-5";
        QTest::newRow("not a number") << "soon";
    }
    void timeout_below_one_second_in_file_is_ignored()
    {
        QFETCH(QString, value);
        write_file(path, config_file(QString(R"(<meter_param modem_id="5" asdu_ca="7" obis="1.0.1.7.0.255"/>
                                                 <common_params meter_timeout="%1"/>)").arg(value).toUtf8()));
        // The warning quotes the attribute text as written, so the pattern is built from the raw
        // value.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QString("^Ignored meter_timeout \"%1\" below 1 sec in ").arg(value)));
        IEC_Controller_Configurator registry(nullptr, path);
        QCOMPARE(registry.get_meters_for_scada_json().object().value("meter_timeout").toInt(), 600);
        // With the default kept, meter 5's timer runs at 600 × 1000 ms.
        QCOMPARE(timer_intervals(registry), (QMap<uint, int>{{5u, 600000}}));
    }

    void load_rebuilds_registry_and_timers()
    {
        IEC_Controller_Configurator registry(nullptr, path);
        // Meter 9 joins the default meter, and the change is saved to the file.
        registry.change_meters({meter(9, 9, {parameter("1.0.1.7.0.255", 1)})});

        // A meter whose list was emptied is left out of the file.
        const Meter whole = registry.get_meter_by_meter_number(9).value_or(Meter());
        // Removing the meter's full parameter list empties it, yet the in-memory registry keeps
        // key 9 until the file is read again.
        registry.remove_meter(QList<Meter>{whole});
        QVERIFY(registry.get_meters_for_scada().contains(9));
        // Reloading rebuilds both the registry and the timers from the file, which no longer holds
        // meter 9.
        QVERIFY(registry.load_xml_file());
        QCOMPARE(registry.get_meters_for_scada().keys(), QList<uint32_t>{8088080});
        const Meter reloaded = registry.get_meter_by_meter_number(8088080).value_or(Meter());
        QCOMPARE(timer_intervals(registry).keys(), QList<uint>{8088080});

        // A load without a file changes nothing.
        QVERIFY(QFile::remove(path));
        // load_xml_file returns false when the file is gone, and it leaves the meters and timers
        // as they were.
        QVERIFY(!registry.load_xml_file());
        QCOMPARE(registry.get_meters_for_scada().size(), 1);
        QCOMPARE(timer_intervals(registry).size(), 1);
    }

    // A crash during a save must never leave a truncated file: the new content
    // goes to a temporary file that replaces the old one whole.
    void save_replaces_file_whole()
    {
        IEC_Controller_Configurator registry(nullptr, path);
        const QByteArray before = read_file(path);
        // Opened before the save, so the test can still read through this handle afterwards.
        QFile old_file(path);
        QVERIFY(old_file.open(QIODevice::ReadOnly));

        registry.set_common_asdu(77);

        // The open handle still reads the old bytes. That holds only if the save put a new file in
        // place rather than truncating and rewriting this one.
        QCOMPARE(old_file.readAll(), before);
        const QByteArray after = read_file(path);
        QVERIFY(after != before);
        QVERIFY(after.contains("common_asdu=\"77\""));
        // No temporary or leftover file remains beside the config after the save.
        QCOMPARE(QDir(files.dir.path()).entryList(QDir::Files), QStringList{"meters_for_scada.xml"});
    }

    void unwritable_file_is_logged()
    {
        // The parent directory does not exist, so the default file cannot be written.
        const QString missing_dir_path = files.dir.filePath("missing/meters_for_scada.xml");
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^Can't save file \".*missing/meters_for_scada.xml\" Error: \".+\"$"));
        IEC_Controller_Configurator registry(nullptr, missing_dir_path);
        // The failed save leaves no file behind, and the constructor still keeps the default meter
        // in memory.
        QVERIFY(!QFile::exists(missing_dir_path));
        QCOMPARE(registry.get_meters_for_scada().keys(), QList<uint32_t>{8088080});
    }

    // An unreadable file is kept beside the original before a save can overwrite it.
    void malformed_file_is_kept()
    {
        // The first 80 bytes of a valid file, cut off mid-document.
        const QByteArray broken = config_file(R"(<meter_param modem_id="5" asdu_ca="7" obis="1.0.1.7.0.255"/>)")
                                      .left(80);
        write_file(path, broken);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Can't parse file "));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^Unreadable file \".*meters_for_scada.xml\" kept as "
                                                "\".*meters_for_scada.xml.bad-\\d{8}-\\d{6}\"$"));
        IEC_Controller_Configurator registry(nullptr, path);
        // A file that cannot be parsed leaves the registry empty, with no default meter and no
        // timers.
        QVERIFY(registry.get_meters_for_scada().isEmpty());
        QVERIFY(timer_intervals(registry).isEmpty());
        // Reading the same broken file again fails again and copies it aside a second time.
        QVERIFY(!registry.load_xml_file());

        // This save writes a well-formed file over the broken one, while the copies keep the
        // broken bytes unchanged.
        registry.set_common_asdu(4);
        QDomDocument doc;
        QVERIFY(doc.setContent(read_file(path)));
        const QStringList backups = QDir(files.dir.path()).entryList({"meters_for_scada.xml.bad-*"}, QDir::Files);
        QCOMPARE(backups.size(), 2); // one from the constructor, one from the explicit load
        for (const QString &backup : backups)
            QCOMPARE(read_file(files.dir.filePath(backup)), broken);
    }

    // A file that is no well-formed XML in its encoding is refused whole, with the reason
    // and a copy of it; it never stops the daemon.
    void malformed_files_data()
    {
        QTest::addColumn<QByteArray>("file");
        // Each reason is a fragment of the parser's error text that the warning must contain.
        QTest::addColumn<QString>("reason");
        const QByteArray meter = "<meter_param modem_id=\"5\" asdu_ca=\"7\" obis=\"1.0.1.7.0.255\"/>";
        const QByteArray whole = config_file(meter);
        QTest::newRow("truncated in an attribute") << whole.left(whole.indexOf("obis=") + 8) << "line 3";
        QTest::newRow("truncated after an element") << whole.left(whole.indexOf("</meters")) << "Start-end tags mismatch";
        QTest::newRow("mismatched end tag") << config_file("<meter_param></common_params>") << "mismatch";
        // An empty file has no root element at all.
        QTest::newRow("empty") << QByteArray() << "0 root elements";
        QTest::newRow("two root elements") << whole + "<meters_params_for_scada/>" << "2 root elements";
        QTest::newRow("text after the root") << whole + "tail" << "text outside";
        // A byte that is not valid UTF-8, in a file that declares no encoding, makes the whole
        // file unreadable.
        QTest::newRow("not UTF-8") << config_file("<meter_param modem_id=\"5\" multiplier=\"\xb5\"/>")
                                   << "not UTF-8 text";
        QTest::newRow("unknown encoding")
            << "<?xml version=\"1.0\" encoding=\"x-no-such\"?>\n" + whole << "unknown encoding x-no-such";
        // Control characters such as 0x01 are not allowed in XML 1.0, even inside an attribute.
        QTest::newRow("control character") << config_file("<meter_param multiplier=\"a\x01\"/>")
                                           << "character not allowed in XML at line 3";
        // Naming the same forbidden character through a numeric reference is refused as well.
        QTest::newRow("character reference XML does not allow")
            << config_file("<meter_param modem_id=\"5\" multiplier=\"&#1;\"/>") << "unknown reference";
        QTest::newRow("undeclared entity")
            << config_file("<meter_param modem_id=\"5\" multiplier=\"&nbsp;\"/>") << "unknown reference";
        // These entities would nest to 10 × 6 × 7 × 4 = 1680 characters. The reader refuses the
        // reference instead of expanding it.
        QTest::newRow("entity expansion")
            << QByteArray("<!DOCTYPE meters_params_for_scada [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">"
                          "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;\">]>\n<meters_params_for_scada>"
                          "<meter_param modem_id=\"5\" multiplier=\"&c;&c;&c;&c;\"/></meters_params_for_scada>")
            << "unknown reference";
        // A raw '<' inside an attribute value is not well-formed.
        QTest::newRow("'<' in a value") << config_file("<meter_param modem_id=\"5\" k=\"1<2\"/>") << "'<' in";
    }
    void malformed_files()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, reason);
        write_file(path, file);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Can't parse file \".*meters_for_scada.xml\" Error: \".*"
                                                            + QRegularExpression::escape(reason)));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Unreadable file .* kept as \".*\\.bad-\\d{8}-\\d{6}\"$"));
        IEC_Controller_Configurator registry(nullptr, path);
        QVERIFY(registry.get_meters_for_scada().isEmpty());
        const QStringList backups = QDir(files.dir.path()).entryList({"meters_for_scada.xml.bad-*"}, QDir::Files);
        // Exactly one copy per failed read, holding the file's exact bytes, even when the file is
        // empty.
        QCOMPARE(backups.size(), 1);
        QCOMPARE(read_file(files.dir.filePath(backups.front())), file);
    }

    // Unusual but well-formed files read as any other.
    void unusual_files_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("multiplier");
        const QByteArray doctype = "<!DOCTYPE meters_params_for_scada>\n<meters_params_for_scada>";
        const QByteArray end = "</meters_params_for_scada>\n";
        const QByteArray element = "<meter_param modem_id=\"5\" asdu_ca=\"7\" obis=\"1.0.1.7.0.255\" multiplier=\"";
        // The declared encoding decides: the same byte that fails as undeclared UTF-8 reads as µ
        // under Latin-1.
        QTest::newRow("declared Latin-1")
            << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + doctype + element + "\xb5\"/>" + end
            << QString("\u00b5");
        QTest::newRow("UTF-16 with a byte order mark")
            << QTextCodec::codecForName("UTF-16")->fromUnicode(QString::fromUtf8(doctype + element + "\xc2\xb5\"/>" + end))
            << QString("\u00b5");
        // A UTF-8 byte order mark before the doctype must not be taken as content.
        QTest::newRow("UTF-8 with a byte order mark") << "\xEF\xBB\xBF" + doctype + element + "x\"/>" + end << "x";
        // Predefined entities and decimal and hex character references are resolved: &lt; gives <,
        // &#65; gives A and &#x3bc; gives μ.
        QTest::newRow("references") << doctype + element + "&lt;&#65;&#x3bc;&amp;&quot;\"/>" + end
                                    << QString("<A\u03bc&\"");
        // A DTD may declare entities as long as none of them is referenced.
        QTest::newRow("declared entities that are not used")
            << "<!DOCTYPE meters_params_for_scada [<!ENTITY a \"b\">]>\n<meters_params_for_scada>" + element + "1\"/>"
                   + end
            << "1";
        // 16 << 20 = 16777216 characters in one attribute must still be read whole.
        QTest::newRow("huge attribute") << doctype + element + QByteArray(16 << 20, 'x') + "\"/>" + end
                                        << QString(16 << 20, 'x');
        QByteArray deep = doctype + element + "2\">";
        // 100000 nested unknown elements inside a meter_param must not stop the read or change the
        // multiplier.
        for (int i = 0; i < 100000; ++i)
            deep += "<n>";
        for (int i = 0; i < 100000; ++i)
            deep += "</n>";
        QTest::newRow("deep nesting") << deep + "</meter_param>" + end << "2";
    }
    void unusual_files()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, multiplier);
        write_file(path, file);
        IEC_Controller_Configurator registry(nullptr, path);
        // Each well-formed variant yields the same single meter 5, with CA 7 and one parameter.
        QCOMPARE(registry.get_meters_for_scada().keys(), QList<uint32_t>{5});
        const Meter read = registry.get_meter_by_meter_number(5).value_or(Meter());
        QCOMPARE(read.asdu_ca, uint16_t(7));
        QCOMPARE(read.meter_params.size(), 1);
        QCOMPARE(read.meter_params.front().multiplier.toString(), multiplier);
    }

    // The file is applied whole or not at all, even when it breaks only after
    // meters and settings that parsed.
    void file_broken_at_its_end_applies_nothing()
    {
        const QByteArray whole = config_file(R"(<meter_param modem_id="5" asdu_ca="7" obis="1.0.1.7.0.255"/>
                                                <common_params common_asdu="9" meter_timeout="20"/>)");
        // Cut just before the closing root tag, after the meter and common_params elements are
        // already complete.
        write_file(path, whole.left(whole.indexOf("</meters_params_for_scada>")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Can't parse file "));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Unreadable file "));
        IEC_Controller_Configurator registry(nullptr, path);
        // Nothing that parsed before the break is applied: no meter, no timer, a common ASDU of -1
        // and the timeout still at 600.
        QVERIFY(registry.get_meters_for_scada().isEmpty());
        QVERIFY(timer_intervals(registry).isEmpty());
        QCOMPARE(registry.get_common_asdu(), -1);
        QCOMPARE(registry.get_meters_for_scada_json().object().value("meter_timeout").toInt(), 600);
    }

    // A text that XML cannot hold would make the next start lose every meter:
    // such a save is refused and the file stays as it was.
    void text_xml_cannot_hold_is_not_saved()
    {
        IEC_Controller_Configurator registry(nullptr, path);
        const QByteArray before = read_file(path);
        MeterParams param = parameter("1.0.1.7.0.255", 1);
        // U+0001 cannot appear in XML, so saving it would make the file unreadable at the next
        // load.
        param.multiplier = QString("2") + QChar(1);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^Can't save file \".*meters_for_scada.xml\" Error: "
                                                "\"text not representable in XML\"$"));
        registry.change_meters({meter(9, 9, {param})});
        // The refused save leaves the file's bytes exactly as they were.
        QCOMPARE(read_file(path), before);
        // Reloading finds only the default meter, which shows that meter 9 never reached the file.
        QVERIFY(registry.load_xml_file());
        QCOMPARE(registry.get_meters_for_scada().keys(), QList<uint32_t>{8088080});
    }
};

// Runs the tests under a QCoreApplication without a GUI.
QTEST_GUILESS_MAIN(TestMeterConfigFile)
#include "tst_meter_config_file.moc"
