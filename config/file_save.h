#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Writes text as the whole content of path: complete (every write checked, flushed and synced)
// or not at all. Atomic (a new file renamed over the old one) where the directory takes a new
// file; otherwise in place, after reserving the space, so that a full disk leaves the old
// content whole. Empty on success, else the reason.
std::optional<QString> save_file_completely(const QString &path, const QByteArray &text);
