/*
 * Stores buffered events in an append-only file of records. Each record is an 8-byte little-endian
 * header (body length, then the CRC-32 of the body), followed by a body of kind byte, 16-bit CA,
 * 64-bit serial and, for an addition, the ASDU bytes. load replays the records per CA, stops at
 * the first damaged one and cuts the file there. added and removed append one record each, and
 * rewrite replaces the file with additions only. size_ follows the file length, both for
 * EventBuffer's rewrite decision and so that a failed append can be cut back.
 */
#include "iec104/event_journal.h"

#include "config/file_save.h"
#include "iec60870/asdu.h"

#include <QDebug>
#include <QFileInfo>
#include <QtEndian>

#include <array>
#include <deque>
#include <map>

namespace {

enum Kind : char { Added = 1, Removed = 2 };
constexpr int header_size = 8;      // length, CRC-32
constexpr int removed_body_size = 11; // kind, CA, serial
constexpr int max_body_size = removed_body_size + iec60870::Asdu::MaxSize;

// Table-driven reflected CRC-32; the table is built once, on first use, by the static local's
// initializer.
quint32 crc32(const QByteArray &data)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (char byte : data)
        crc = table[(crc ^ quint8(byte)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// A removal record is 8 + 11 = 19 bytes; an addition with a 20-byte ASDU has a body of 31 bytes
// and takes 39. The length and the CRC cover the body only.
QByteArray record(Kind kind, int ca, quint64 serial, const QByteArray &asdu = QByteArray())
{
    QByteArray body(removed_body_size, Qt::Uninitialized);
    body[0] = kind;
    // The CA is kept in 16 bits, so only its low 16 bits reach the file.
    qToLittleEndian(quint16(ca), body.data() + 1);
    qToLittleEndian(serial, body.data() + 3);
    body += asdu;
    QByteArray out(header_size, Qt::Uninitialized);
    qToLittleEndian(quint32(body.size()), out.data());
    qToLittleEndian(crc32(body), out.data() + 4);
    return out + body;
}

} // namespace

EventJournal::EventJournal(QString path) : path_(std::move(path)), file_(path_) {}

QList<EventJournal::Event> EventJournal::load()
{
    QFile in(path_);
    QByteArray data;
    if (in.exists()) {
        if (!in.open(QIODevice::ReadOnly))
            qWarning().noquote() << QStringLiteral("Event journal %1 not read: %2").arg(path_, in.errorString());
        data = in.readAll();
        in.close();
    }
    // Per CA in order of serial: events are removed from the oldest on.
    std::map<int, std::deque<Event>> by_ca;
    qint64 pos = 0;
    QString fault;
    while (pos < data.size()) {
        if (data.size() - pos < header_size) {
            fault = QStringLiteral("torn record");
            break;
        }
        const quint32 length = qFromLittleEndian<quint32>(data.constData() + pos);
        const quint32 crc = qFromLittleEndian<quint32>(data.constData() + pos + 4);
        // A length outside these bounds stops the replay before it is used to slice the data.
        if (length < quint32(removed_body_size) || length > quint32(max_body_size)) {
            fault = QStringLiteral("record length %1").arg(length);
            break;
        }
        if (data.size() - pos - header_size < qint64(length)) {
            fault = QStringLiteral("torn record");
            break;
        }
        const QByteArray body = data.mid(int(pos + header_size), int(length));
        if (crc32(body) != crc) {
            fault = QStringLiteral("checksum mismatch");
            break;
        }
        const char kind = body[0];
        const int ca = qFromLittleEndian<quint16>(body.constData() + 1);
        const quint64 serial = qFromLittleEndian<quint64>(body.constData() + 3);
        // An addition must carry at least one ASDU byte and a removal none; any other combination
        // counts as damage.
        if (kind == Added && length > quint32(removed_body_size)) {
            by_ca[ca].push_back(Event{ca, serial, body.mid(removed_body_size)});
        } else if (kind == Removed && length == quint32(removed_body_size)) {
            // Pops from the front only, so a removal takes every event of its CA up to the serial;
            // this relies on additions having been written in serial order.
            std::deque<Event> &events = by_ca[ca];
            while (!events.empty() && events.front().serial <= serial)
                events.pop_front();
        } else {
            fault = QStringLiteral("record of unknown kind %1").arg(int(kind));
            break;
        }
        pos += header_size + length;
    }
    // Only the intact prefix counts, so once the file is cut to pos, later appends continue right
    // after the last good record.
    size_ = pos;
    if (!fault.isEmpty()) {
        qWarning().noquote() << QStringLiteral("Event journal %1: %2 at offset %3; the %4 bytes from there cut")
                                    .arg(path_, fault)
                                    .arg(pos)
                                    .arg(data.size() - pos);
        if (!in.resize(pos))
            qWarning().noquote() << QStringLiteral("Event journal %1 not cut: %2").arg(path_, in.errorString());
    }
    // Merges the CAs back into one serial order; a repeated serial keeps the first event emplaced.
    std::map<quint64, Event> in_order;
    for (auto &[ca, events] : by_ca) {
        for (Event &event : events)
            in_order.emplace(event.serial, std::move(event));
    }
    QList<Event> live;
    for (auto &[serial, event] : in_order)
        live.append(std::move(event));
    return live;
}

void EventJournal::added(const Event &event)
{
    append(record(Added, event.ca, event.serial, event.asdu));
}

void EventJournal::removed(int ca, quint64 serial)
{
    append(record(Removed, ca, serial));
}

void EventJournal::rewrite(const QList<Event> &events)
{
    QByteArray content;
    for (const Event &event : events)
        content += record(Added, event.ca, event.serial, event.asdu);
    // The file is closed first so that the append handle reopens on the new file at its next
    // write.
    file_.close();
    if (const std::optional<QString> error = save_file_completely(path_, content)) {
        qWarning().noquote() << QStringLiteral("Event journal %1 not rewritten: %2").arg(path_, *error);
        // After a failed rewrite, the size is taken from the file as it was left.
        size_ = QFileInfo(path_).size();
        return;
    }
    size_ = content.size();
}

bool EventJournal::open_for_append()
{
    if (file_.isOpen())
        return true;
    // Unbuffered: each record reaches the system at once, so a crash of the daemon keeps it.
    return file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
}

void EventJournal::append(const QByteArray &record)
{
    const bool ok = open_for_append() && file_.write(record) == record.size();
    if (ok) {
        size_ += record.size();
        if (failing_)
            qInfo().noquote() << "Event journal" << path_ << "written again";
        failing_ = false;
        return;
    }
    if (!failing_)
        qWarning().noquote() << QStringLiteral("Event journal %1 not written: %2; buffered events "
                                               "are kept in memory only (logged once until it is)")
                                    .arg(path_, file_.errorString());
    // The flag stays set until an append succeeds, so the warning appears once per run of
    // failures.
    failing_ = true;
    // A record cut short by a full disk would hide every later one: take it back.
    file_.close();
    // Cuts the file back by path to its length before this record; the next append reopens the
    // closed file_.
    QFile::resize(path_, size_);
}
