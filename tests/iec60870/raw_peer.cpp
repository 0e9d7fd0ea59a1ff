#include "raw_peer.h"

#include <QStringList>

RawPeer::RawPeer(quint16 port, QObject *parent) : QObject(parent)
{
    connect(&socket, &QTcpSocket::readyRead, this, &RawPeer::onReadyRead);
    connect(&socket, &QTcpSocket::disconnected, this, [this] { closed = true; });
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
}

QByteArray iFrame(int ns, const char *asduHex)
{
    const QByteArray asdu = RawPeer::hex(asduHex);
    QByteArray frame;
    frame.append(char(0x68)).append(char(4 + asdu.size()));
    // The send number is shifted left one bit across the two control octets, so ns = 130 gives
    // 0x04 then 0x01; the receive number octets stay zero.
    frame.append(char((ns << 1) & 0xfe)).append(char(ns >> 7)).append(2, '\0');
    return frame + asdu;
}

QByteArray RawPeer::hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

void RawPeer::acknowledge()
{
    const uint16_t nr = uint16_t(iFrames % 32768);
    const char frame[] = {0x68, 0x04, 0x01, 0x00, char((nr << 1) & 0xfe), char(nr >> 7)};
    send(QByteArray(frame, sizeof frame));
    unacknowledged = 0;
}

QStringList RawPeer::asdus() const
{
    QStringList out;
    for (const QByteArray &f : frames)
        if ((f[2] & 0x01) == 0)
            out << QString::fromLatin1(f.mid(6).toHex(' '));
    return out;
}

void RawPeer::onReadyRead()
{
    buffer.append(socket.readAll());
    while (buffer.size() >= 2) {
        // A stream that does not begin with the start octet sets streamError and stops parsing;
        // the buffer is left as it is, so every later read stops at the same place.
        if (uchar(buffer[0]) != 0x68) {
            streamError = true;
            return;
        }
        const int length = uchar(buffer[1]);
        // Only part of a frame is here: wait for more octets.
        if (buffer.size() < 2 + length)
            return;
        const QByteArray frame = buffer.left(2 + length);
        buffer.remove(0, 2 + length);
        if (keepFrames || (frame[2] & 0x01))
            frames.append(frame);
        if (answerTestFrames && frame == hex("68 04 43 00 00 00"))
            sendHex("68 04 83 00 00 00");
        if ((frame[2] & 0x01) == 0) {
            ++iFrames;
            ++unacknowledged;
            if (autoAcknowledgeEvery > 0 && unacknowledged >= autoAcknowledgeEvery)
                acknowledge();
        }
    }
}
