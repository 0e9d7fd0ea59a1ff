#pragma once

#include <QString>

// The build date and time are fixed text, not the compiler's.
namespace app_version {
inline const QString number = QStringLiteral("2.0.0");
inline const QString build_date = QStringLiteral("05.04.2024");
inline const QString build_time = QStringLiteral("12:19");

inline QString full() { return number + " Build: " + build_date + " " + build_time; }
} // namespace app_version
