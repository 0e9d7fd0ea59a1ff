#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// log_level of iec_settings.ini decides which lines a process writes; the
// environment's QT_LOGGING_RULES overrides it.
class TestLogLevel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void levelChoosesTheLines_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("env_rules");
        QTest::addColumn<QStringList>("expected");
        const QStringList by_default{"info line", "warning line"};
        const QStringList all{"iec.trace.child: trace line", "debug line", "info line", "warning line"};
        QTest::newRow("absent: info") << QByteArray() << QString() << by_default;
        QTest::newRow("info") << QByteArray("[log]\nlog_level=info\n") << QString() << by_default;
        QTest::newRow("debug") << QByteArray("[log]\nlog_level=debug\n") << QString() << all;
        QTest::newRow("Debug, any case") << QByteArray("[log]\nlog_level=Debug\n") << QString() << all;
        QTest::newRow("warning") << QByteArray("[log]\nlog_level=warning\n") << QString()
                                 << QStringList{"warning line"};
        QTest::newRow("unknown: logged, info kept")
            << QByteArray("[log]\nlog_level=verbose\n") << QString()
            << (QStringList{"Unknown log_level \"verbose\" (debug, info or warning); info is used"} + by_default);
        QTest::newRow("QT_LOGGING_RULES turns trace on")
            << QByteArray("[log]\nlog_level=info\n") << QString("iec.trace.*.debug=true")
            << QStringList{"iec.trace.child: trace line", "info line", "warning line"};
        QTest::newRow("QT_LOGGING_RULES turns debug lines back on")
            << QByteArray("[log]\nlog_level=warning\n") << QString("default.debug=true")
            << QStringList{"debug line", "warning line"};
        QTest::newRow("QT_LOGGING_RULES turns trace off")
            << QByteArray("[log]\nlog_level=debug\n") << QString("iec.trace.child.debug=false")
            << QStringList{"debug line", "info line", "warning line"};
    }

    void levelChoosesTheLines()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, env_rules);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        if (!ini.isEmpty()) {
            QFile file(dir.filePath("iec_settings.ini"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(ini);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_LOGGING_RULES");
        env.remove("QT_MESSAGE_PATTERN");
        if (!env_rules.isEmpty())
            env.insert("QT_LOGGING_RULES", env_rules);
        QProcess child;
        child.setProcessEnvironment(env);
        child.setWorkingDirectory(dir.path());
        child.start(QCoreApplication::applicationDirPath() + "/log_level_child", QStringList());
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(child.exitCode(), 0);
        const QString out = QString::fromUtf8(child.readAllStandardError());
        QCOMPARE(out.split('\n', Qt::SkipEmptyParts), expected);
    }
};

QTEST_GUILESS_MAIN(TestLogLevel)
#include "test_log_level.moc"
