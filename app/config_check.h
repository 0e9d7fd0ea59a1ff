#pragma once

#include <QString>
#include <QTextStream>

// --check-config: reads iec_settings.ini and meters_for_scada.xml of dir (which
// exists) with
// the daemon's own readers and writes to out every problem, with its file, key
// or meter and what the daemon would do about it. Writes no file, takes no
// guard, binds no port and dials no broker. exit_code::ok when the daemon
// would start cleanly, exit_code::problems when not.
int check_config(const QString &dir, QTextStream &out);
