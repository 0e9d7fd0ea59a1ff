#include "app/settings_app.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class TestSettingsApp : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString previous_dir;

    static void write_file(const QByteArray &text)
    {
        QFile f(SettingsApp::file_name);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

private Q_SLOTS:
    void init()
    {
        QVERIFY(dir.isValid());
        previous_dir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        QFile::remove(SettingsApp::file_name);
    }
    void cleanup() { QDir::setCurrent(previous_dir); }

    void emptyDirectoryGetsCompleteDefaultFileOwnerOnly()
    {
        SettingsApp app;

        struct stat st {};
        QCOMPARE(::stat(SettingsApp::file_name, &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);

        QSettings file(SettingsApp::file_name, QSettings::IniFormat);
        QCOMPARE(file.childGroups().size(), 2);
        const QStringList keys{"conn_path", "exchange_name", "queue_name", "routing_key", "vhost"};
        for (const char *group : {SettingsApp::group_scada, SettingsApp::group_settings}) {
            file.beginGroup(group);
            QStringList found = file.childKeys();
            found.sort();
            QCOMPARE(found, keys);
            file.endGroup();
        }

        const auto scada = app.get_rabbit_settings_scada();
        QCOMPARE(scada.value("conn_path").toString(), QString("amqp://guest:guest@localhost/"));
        QCOMPARE(scada.value("queue_name").toString(), QString("rofa_test_ul_roll"));
        QCOMPARE(scada.value("vhost").toString(), QString("/api"));
        QCOMPARE(scada.value("exchange_name").toString(), QString("tavik.api"));
        QCOMPARE(scada.value("routing_key").toString(), QString("*.0.ul_roll.*.*.*.*.#"));
        QCOMPARE(scada.size(), 5);

        const auto settings = app.get_rabbit_settings_for_setting_data_for_send();
        QCOMPARE(settings.value("queue_name").toString(), QString("rofa_test_ul_eav"));
        QCOMPARE(settings.value("routing_key").toString(), QString("*.0.ul_eav.*.*.*.*.#"));
        QCOMPARE(settings.value("conn_path"), scada.value("conn_path"));
        QCOMPARE(settings.size(), 5);
    }

    void statusLogInterval_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("expected");
        QTest::newRow("absent: the default") << QByteArray("[log]\nlog_level=info\n")
                                             << SettingsApp::default_status_log_interval;
        QTest::newRow("seconds") << QByteArray("[log]\nstatus_log_interval=60\n") << 60;
        QTest::newRow("0 switches the line off") << QByteArray("[log]\nstatus_log_interval=0\n") << 0;
        QTest::newRow("a day at most") << QByteArray("[log]\nstatus_log_interval=86400\n") << 86400;
        QTest::newRow("beyond a day: the default") << QByteArray("[log]\nstatus_log_interval=86401\n")
                                                   << SettingsApp::default_status_log_interval;
        QTest::newRow("negative: the default") << QByteArray("[log]\nstatus_log_interval=-5\n")
                                               << SettingsApp::default_status_log_interval;
        QTest::newRow("not a number: the default") << QByteArray("[log]\nstatus_log_interval=often\n")
                                                   << SettingsApp::default_status_log_interval;
    }
    void statusLogInterval()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, expected);
        // A directory of its own: the settings cache would take a rewrite of the same size
        // within the same second for the file read before.
        QTemporaryDir own;
        QVERIFY(QDir::setCurrent(own.path()));
        write_file(text);
        if (expected == SettingsApp::default_status_log_interval && text.contains("status_log_interval"))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^status_log_interval in .* is not a number"));
        QCOMPARE(SettingsApp().get_status_log_interval(), expected);
    }

    void existingFileIsReadNotCompleted_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        const QByteArray settings_without_routing_key =
            "[rabbit_events_to_scada_and_app_send_settings]\nconn_path=amqp://u:p@broker/\n"
            "queue_name=q\nvhost=/v\nexchange_name=x\n";
        QTest::newRow("missing routing_key takes the group's default")
            << settings_without_routing_key << SettingsApp::group_settings << "routing_key"
            << "*.0.ul_eav.*.*.*.*.#";
        QTest::newRow("missing conn_path is empty, not the default")
            << QByteArray("[rabbit_data_to_scada]\nqueue_name=q\n") << SettingsApp::group_scada
            << "conn_path" << "";
        QTest::newRow("missing exchange_name is tavik.api")
            << QByteArray("[rabbit_data_to_scada]\nqueue_name=q\n") << SettingsApp::group_scada
            << "exchange_name" << "tavik.api";
        QTest::newRow("missing vhost is empty")
            << settings_without_routing_key << SettingsApp::group_scada << "vhost" << "";
        QTest::newRow("optional ca_cert_file is read when present")
            << QByteArray("[rabbit_data_to_scada]\nca_cert_file=/etc/ssl/broker-ca.pem\n")
            << SettingsApp::group_scada << "ca_cert_file" << "/etc/ssl/broker-ca.pem";
        QTest::newRow("optional tls_verify is read when present")
            << QByteArray("[rabbit_data_to_scada]\ntls_verify=false\n") << SettingsApp::group_scada
            << "tls_verify" << "false";
        QTest::newRow("optional queue_type is read when present")
            << QByteArray("[rabbit_data_to_scada]\nqueue_type=quorum\n") << SettingsApp::group_scada
            << "queue_type" << "quorum";
        QTest::newRow("conn_path with several URLs keeps them all")
            << QByteArray("[rabbit_data_to_scada]\nconn_path=amqp://u:p@n1/, amqp://u:p@n2/\n")
            << SettingsApp::group_scada << "conn_path" << "amqp://u:p@n1/,amqp://u:p@n2/";
        QTest::newRow("present value is read")
            << settings_without_routing_key << SettingsApp::group_settings << "conn_path"
            << "amqp://u:p@broker/";
    }
    void existingFileIsReadNotCompleted()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, group);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        write_file(text);

        SettingsApp app;
        const auto map = group == SettingsApp::group_scada
                             ? app.get_rabbit_settings_scada()
                             : app.get_rabbit_settings_for_setting_data_for_send();
        QCOMPARE(map.value(key).toString(), expected);

        QFile f(SettingsApp::file_name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), text);
    }

    void mapsAreCopies()
    {
        SettingsApp app;
        auto map = app.get_rabbit_settings_for_setting_data_for_send();
        map["additional_routing_keys"] = QStringList{"cmd.in.iec104"};
        map["queue_name"] = "changed";
        const auto again = app.get_rabbit_settings_for_setting_data_for_send();
        QVERIFY(!again.contains("additional_routing_keys"));
        QCOMPARE(again.value("queue_name").toString(), QString("rofa_test_ul_eav"));
    }

    void allowedMastersAreAList_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("absent") << QByteArray("[iec104]\n") << QStringList{};
        QTest::newRow("one") << QByteArray("[iec104]\nallowed_masters=10.0.0.5\n") << QStringList{"10.0.0.5"};
        QTest::newRow("several") << QByteArray("[iec104]\nallowed_masters=10.0.0.5, 192.168.4.0/24\n")
                                 << QStringList{"10.0.0.5", "192.168.4.0/24"};
    }

    void allowedMastersAreAList()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, expected);
        write_file(text);
        SettingsApp app;
        QCOMPARE(app.get_allowed_masters(), expected);
    }
};

QTEST_GUILESS_MAIN(TestSettingsApp)
#include "test_settings_app.moc"
