// The registry and its file: saving a configuration, loading the file, keeping a bad one.
#include "config/iec_controller_configurator.h"

#include "config/config_writer.h"
#include "config/meters_file.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>

bool IEC_Controller_Configurator::save(const MeterConfiguration &config, QString *reason) const
{
    // The save runs synchronously on the calling thread, not through the writer thread.
    const std::optional<QString> error = ConfigWriter::save_now(file_path, config);
    if (error)
        *reason = *error;
    return !error;
}

bool IEC_Controller_Configurator::save_xml(QString *reason) const
{
    QString ignored;
    // A local string stands in when the caller passes no pointer, because `save` writes through it
    // on failure.
    return save(config, reason ? reason : &ignored);
}

bool IEC_Controller_Configurator::file_can_hold(const QString &text)
{
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A surrogate is accepted only as a high one followed by a low one; both are skipped
        // together.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        const ushort u = c.unicode();
        const bool allowed = u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u < 0xD800)
                             || (u >= 0xE000 && u <= 0xFFFD);
        if (!allowed)
            return false;
    }
    return true;
}

bool IEC_Controller_Configurator::load_xml_file()
{
    // A missing file is not an error to keep aside; the current configuration stays as it is.
    if (!QFile::exists(file_path))
        return false;
    // Nothing is applied unless the whole file parses.
    QString reason;
    const std::optional<MeterConfiguration> loaded = read_meters_file(file_path, config, &reason);
    if (!loaded) {
        qWarning() << "Can't parse file" << file_path << "Error:" << reason;
        // The bad file is copied aside before returning, and the configuration in memory is left
        // untouched.
        keep_unreadable_file();
        return false;
    }
    adopt(*loaded);
    return true;
}

void IEC_Controller_Configurator::keep_unreadable_file() const
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString backup = QStringLiteral("%1.bad-%2").arg(file_path, stamp);
    // The stamp is to the second; when that name is taken, -1, -2 and so on are appended until the
    // name is free.
    for (int n = 1; QFile::exists(backup); ++n)
        backup = QStringLiteral("%1.bad-%2-%3").arg(file_path, stamp).arg(n);
    // A copy, not a rename: the unreadable file stays at its path.
    if (QFile::copy(file_path, backup))
        qWarning() << "Unreadable file" << file_path << "kept as" << backup;
    else
        qWarning() << "Can't keep unreadable file" << file_path << "as" << backup;
}

void IEC_Controller_Configurator::create_default_xml()
{
    // An existing file, readable or not, is never replaced by the defaults.
    if (QFile::exists(file_path))
        return;
    MeterConfiguration defaults;
    // One default meter: modem 8088080, ASDU 1000, power-control bit -1.
    defaults.meters.insert(8088080, create_default_list_parameters_for_meter(8088080, 1000, -1));
    // Served even when it cannot be saved: there is no file it could contradict.
    QString reason;
    save(defaults, &reason);
    adopt(defaults);
}
