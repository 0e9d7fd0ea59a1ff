#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <functional>
#include <optional>

#include "config/meter_configuration.h"

// Writes meters_for_scada.xml from a snapshot on a thread of its own, so that the main
// thread never waits for the disk. Saves run one after another in the order given.
class ConfigWriter : public QObject {
    Q_OBJECT
public:
    // Called on the writer's owner thread: empty on success, else the reason.
    using Done = std::function<void(const std::optional<QString> &reason)>;

    explicit ConfigWriter(QObject *parent = nullptr);
    ~ConfigWriter() override;

    void save(const QString &path, const MeterConfiguration &config, Done done);

    // The same save on the calling thread.
    static std::optional<QString> save_now(const QString &path, const MeterConfiguration &config);

private:
    QThread thread_;
    QObject *worker_;
};
