#pragma once

#include <QString>

// The build date and time are fixed text, not the compiler's.
namespace app_version {
inline const QString number = QStringLiteral("2.0.0");
inline const QString build_date = QStringLiteral("05.04.2024");
inline const QString build_time = QStringLiteral("12:19");

// Logged at start-up.
inline QString full() { return number + " Build: " + build_date + " " + build_time; }
// Reported to the web interface.
inline QString for_web() { return number + ". Build date: " + build_date + " " + build_time; }
} // namespace app_version
