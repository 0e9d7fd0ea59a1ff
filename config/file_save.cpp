#include "config/file_save.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

QString system_error(int error)
{
    return qt_error_string(error);
}

// Empty when every byte reached the file and the file reached the disk.
// Written with the system call itself: Qt reports a write that a full disk
// cuts short as "Unknown error".
std::optional<QString> write_and_sync(QFileDevice &file, const QByteArray &text)
{
    const char *data = text.constData();
    qint64 left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(file.handle(), data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return system_error(written < 0 ? errno : ENOSPC);
        data += written;
        left -= written;
    }
    if (::fsync(file.handle()) != 0)
        return system_error(errno);
    return std::nullopt;
}

// The rename itself reaches the disk only with its directory.
void sync_directory(const QString &path)
{
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

std::optional<QString> save_atomically(const QString &path, const QByteArray &text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (const std::optional<QString> error = write_and_sync(file, text)) {
        file.cancelWriting();
        return error;
    }
    if (!file.commit())
        return file.errorString();
    sync_directory(path);
    return std::nullopt;
}

std::optional<QString> save_in_place(const QString &path, const QByteArray &text)
{
    QFile file(path);
    // No truncation on open: the old content stays until the new one has its space.
    if (!file.open(QIODevice::ReadWrite))
        return file.errorString();
    const int reserved = ::posix_fallocate(file.handle(), 0, text.size());
    if (reserved != 0)
        return system_error(reserved);
    if (const std::optional<QString> error = write_and_sync(file, text))
        return error;
    if (!file.resize(text.size()))
        return file.errorString();
    if (::fsync(file.handle()) != 0)
        return system_error(errno);
    return std::nullopt;
}

} // namespace

std::optional<QString> save_file_completely(const QString &path, const QByteArray &text)
{
    const std::optional<QString> atomic_error = save_atomically(path, text);
    if (!atomic_error)
        return std::nullopt;
    // Only a directory that refuses the new file leaves the in-place write; a file that could
    // be created but not completed means a full or failing disk.
    if (QFile::exists(path) && !QFileInfo(QFileInfo(path).absolutePath()).isWritable()) {
        if (const std::optional<QString> error = save_in_place(path, text))
            return *atomic_error + QStringLiteral("; in place: ") + *error;
        return std::nullopt;
    }
    return atomic_error;
}
