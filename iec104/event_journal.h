#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

// The event buffer on disk: a record per event added and per run of events removed, appended as
// it happens, so that a restart of the daemon loses none. A record is the length and the CRC-32
// of its body (4 octets each, little-endian) and the body: kind (1 added, 2 removed), CA
// (2 octets), serial (8 octets) and, for an event added, its ASDU. A torn or corrupt tail, as a
// crash or a full disk leaves it, is cut when the file is loaded.
class EventJournal {
public:
    // In the working directory.
    static constexpr const char *file_name = "iec_events.journal";

    struct Event {
        int ca = 0;
        quint64 serial = 0;
        QByteArray asdu;
    };

    explicit EventJournal(QString path);

    // The events the file holds in the order they were added, the removed ones left out. The
    // first record that cannot be read ends the file: it and all after it are cut, logged.
    QList<Event> load();
    void added(const Event &event);
    // Every event of ca up to serial is gone.
    void removed(int ca, quint64 serial);
    // The file comes to hold exactly these events.
    void rewrite(const QList<Event> &events);
    qint64 size() const { return size_; }
    const QString &path() const { return path_; }

private:
    void append(const QByteArray &record);
    bool open_for_append();

    QString path_;
    QFile file_;
    qint64 size_ = 0;
    bool failing_ = false;
};
