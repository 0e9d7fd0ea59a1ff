#pragma once

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

// The stand-in `sudo` (stand_in_sudo.sh) alone in a directory of its own.
// Clock tests make that directory the whole PATH the clock command is looked
// up in, and IEC_FAKE_SUDO_DIR point at it.
class StandInSudo {
public:
    StandInSudo()
    {
        const QString script =
            qEnvironmentVariable("IEC_SOURCE_DIR") + "/tests/e2e/stand_in_sudo.sh";
        valid_ = QFile::copy(script, dir_.filePath("sudo"))
                 && QFile::setPermissions(dir_.filePath("sudo"), QFile::ReadOwner
                                                                     | QFile::WriteOwner
                                                                     | QFile::ExeOwner);
    }

    bool valid() const { return valid_; }
    QString dir() const { return dir_.path(); }

    // "" succeeds; "stderr", "exit" and "hang" fail as the script says.
    void set_mode(const QByteArray &mode)
    {
        QFile file(dir_.filePath("mode"));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(mode);
    }
    // The arguments of the last run; empty when it has not run.
    QStringList arguments() const
    {
        QFile file(dir_.filePath("args"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    void forget_run() { QFile::remove(dir_.filePath("args")); }

private:
    QTemporaryDir dir_;
    bool valid_ = false;
};
