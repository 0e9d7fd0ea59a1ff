// Clock synchronisation from SCADA: sets the device clock with `sudo date`, without a shell and
// without blocking the event loop; the master gets its confirmation when the command has ended.
#include "iec104/iec104_controller.h"

#include <QDateTime>
#include <QDebug>
#include <QProcess>
#include <QTimer>

#include <memory>

namespace {

// Default limit for the date command to end.
constexpr int clock_command_timeout_ms = 10000;

// Tests shorten the limit; the product keeps 10 s.
int clock_command_timeout()
{
    bool ok = false;
    // ok is false when the variable is unset or not a number; zero or less also falls back.
    const int ms = qEnvironmentVariableIntValue("IEC_TEST_CLOCK_TIMEOUT_MS", &ok);
    return ok && ms > 0 ? ms : clock_command_timeout_ms;
}

// Runs "sudo date +%s -s @<secs>" and calls done(ok) exactly once when it has ended.
void run_set_clock_command(QObject *owner, qint64 new_secs,
                           const iec60870::Server::ClockSyncReply &done)
{
    auto *process = new QProcess(owner);
    // A child of the process, so the timer is deleted with it.
    auto *limit = new QTimer(process);
    // The shared flag lets the three paths (start failure, end, timeout) call done once: a kill
    // after a timeout still ends in finished, which then reports nothing.
    auto finished = std::make_shared<bool>(false);
    auto finish = [process, limit, finished, done](bool ok, const QString &reason) {
        if (*finished)
            return;
        *finished = true;
        limit->stop();
        if (ok)
            qInfo() << "USPD date time set succsessful!";
        else
            qWarning() << "Error on set USPD date:" << reason;
        done(ok);
    };

    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, finish](QProcess::ProcessError error) {
                         // Other errors are left to the finished handler.
                         if (error != QProcess::FailedToStart)
                             return;
                         finish(false, "could not start sudo: " + process->errorString());
                         // A process that never started emits no finished, so it is deleted here.
                         process->deleteLater();
                     });
    QObject::connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                     process, [process, finish](int code, QProcess::ExitStatus status) {
                         const QString error =
                             QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
                         // Abnormal exit covers a crash and the kill from the timer.
                         if (status != QProcess::NormalExit)
                             finish(false, "sudo ended abnormally");
                         else if (code != 0)
                             finish(false, error.isEmpty() ? QString("exit status %1").arg(code)
                                                           : error);
                         else if (!error.isEmpty())
                             finish(false, error);
                         else
                             finish(true, QString());
                         process->deleteLater();
                     });
    const int timeout = clock_command_timeout();
    limit->setSingleShot(true);
    QObject::connect(limit, &QTimer::timeout, process, [process, finish, timeout] {
        finish(false, QString("no result within %1 ms").arg(timeout));
        process->kill();
    });

    // Standard output is discarded; only standard error is read for the reason.
    process->setStandardOutputFile(QProcess::nullDevice());
    // The limit runs from before the start, so a hang anywhere counts.
    limit->start(timeout);
    // Arguments go straight to sudo with no shell; "@" gives date seconds since the epoch.
    process->start("sudo", {"date", "+%s", "-s", QString("@%1").arg(new_secs)});
    // A read from standard input gets end of file instead of waiting.
    process->closeWriteChannel();
}

} // namespace

void IEC104_Controller::clockSyncHandler(Connection *connection, const Asdu &asdu,
                                         const CP56Time2a &new_time,
                                         iec60870::Server::ClockSyncReply reply)
{
    qDebug() << "Process time synchronization command";
    // An invalid time is refused with a negative reply before any other check.
    if (new_time.invalid) {
        reply(false);
        return;
    }
    iec104_ctrlr->handle_clock_synchronize_from_scada(connection, asdu, new_time.toMsTimestamp(),
                                                      std::move(reply));
}

void IEC104_Controller::handle_clock_synchronize_from_scada(Connection *connection,
                                                            const Asdu &asdu, uint64_t time_ms,
                                                            iec60870::Server::ClockSyncReply reply)
{
    // The station IOA is taken from the first object.
    const uint32_t ioa = asdu.objects().front().ioa;
    // With default rules an IOA other than 0 gets cause 47.
    if (answers.refuses_station_ioa(ioa)) {
        qDebug() << "Error on USPD clock synchronize. IOA is not 0:" << ioa;
        connection->sendRefusal(asdu, iec60870::Cot::UnknownIoa);
        return;
    }
    const int ca = asdu.ca();
    if (!addressing().serves_station(ca)) {
        qDebug() << "Error on USPD clock synchronize. No meter with asdu ca:" << ca;
        // The cause comes from AnswerRules: 46 by default, a negative confirmation with legacy
        // answers.
        connection->sendRefusal(asdu, answers.station_request_unknown_ca());
        return;
    }
    if (!configurator.is_clock_synchronization_enabled()) {
        qDebug() << "USPD set date time not allowed!";
        // Disabled synchronisation gets a negative confirmation, not a refusal cause.
        reply(false);
        return;
    }
    const int time_zone = configurator.get_time_zone_uspd();
    qDebug() << "USPD time zone sec:" << time_zone;
    // The master sends the device's local time; take the zone off in 64 bits.
    const qint64 new_secs = (qint64(time_ms) - qint64(time_zone) * 1000) / 1000;
    qDebug() << "Time from SCADA:" << QDateTime::fromMSecsSinceEpoch(qint64(time_ms))
             << "USPD new time sec:" << new_secs
             << "New Date Time:" << QDateTime::fromSecsSinceEpoch(new_secs);
    // A test command is confirmed positively without touching the clock.
    if (asdu.isTest()) {
        qInfo() << "Test clock synchronisation checked, clock not set";
        reply(true);
        return;
    }
    // The process is owned by the controller; reply is called once when the command ends or the
    // limit passes.
    run_set_clock_command(this, new_secs, reply);
}
