/*
 * Runs saves of a meter configuration on a dedicated thread and reports each result back on the
 * thread that owns the writer. A plain worker object lives on that thread. `save` queues a task
 * there that calls `save_now` and then queues `done` back to the writer. Because there is one
 * thread and queued delivery, saves run in the order `save` was called. `save_now` turns the
 * configuration into file bytes and hands them to `save_file_completely`.
 */
#include "config/config_writer.h"

#include "config/file_save.h"
#include "config/meters_file_writer.h"

#include <QDebug>

ConfigWriter::ConfigWriter(QObject *parent) : QObject(parent), worker_(new QObject)
{
    thread_.setObjectName(QStringLiteral("config writer"));
    worker_->moveToThread(&thread_);
    // The worker is deleted on its own thread once the thread's event loop has ended.
    connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
}

ConfigWriter::~ConfigWriter()
{
    // A save under way is finished: the file is never left half written.
    thread_.quit();
    thread_.wait();
}

void ConfigWriter::save(const QString &path, const MeterConfiguration &config, Done done)
{
    QMetaObject::invokeMethod(
        worker_,
        [this, path, config, done = std::move(done)] {
            const std::optional<QString> reason = save_now(path, config);
            // The result is posted to this object rather than called here, so `done` runs on the
            // owner's thread and not on the writer's.
            QMetaObject::invokeMethod(this, [done, reason] { done(reason); },
                                      Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

std::optional<QString> ConfigWriter::save_now(const QString &path, const MeterConfiguration &config)
{
    const std::optional<QByteArray> text = meters_file_text(config);
    const std::optional<QString> reason =
        text ? save_file_completely(path, *text) : QStringLiteral("text not representable in XML");
    if (reason)
        qWarning() << "Can't save file" << path << "Error:" << *reason;
    return reason;
}
