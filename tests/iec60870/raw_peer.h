#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpSocket>

// A master that speaks in octets written by hand: it keeps every frame it
// receives and sends nothing on its own unless told to acknowledge.
// I frame with N(S) ns and N(R) 0 around an ASDU written in hex.
QByteArray iFrame(int ns, const char *asduHex);

class RawPeer : public QObject {
    Q_OBJECT
public:
    explicit RawPeer(quint16 port, QObject *parent = nullptr);

    static QByteArray hex(const char *text);
    void send(const QByteArray &octets) { socket.write(octets); }
    void sendHex(const char *text) { send(hex(text)); }
    // S frame acknowledging every I frame received so far.
    void acknowledge();
    void startDataTransfer() { sendHex("68 04 07 00 00 00"); }

    bool isOpen() const { return socket.state() == QAbstractSocket::ConnectedState; }
    bool wasClosed() const { return closed; }
    int iFrameCount() const { return iFrames; }
    bool hasFrame(const char *hexText) const { return frames.contains(hex(hexText)); }
    // ASDUs of the I frames received, in hex with spaces.
    QStringList asdus() const;

    // Acknowledge automatically once `every` I frames are unacknowledged.
    int autoAcknowledgeEvery = 0;
    // Keep received I frames in `frames` (counting goes on without).
    bool keepFrames = true;
    // Answer TESTFR act with TESTFR con.
    bool answerTestFrames = false;

    QTcpSocket socket;
    QList<QByteArray> frames;
    bool streamError = false;

private:
    void onReadyRead();

    QByteArray buffer;
    int iFrames = 0;
    int unacknowledged = 0;
    bool closed = false;
};
