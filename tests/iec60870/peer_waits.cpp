/*
 * Sends STARTDT act on a raw peer and waits until one more STARTDT con frame has arrived than
 * before, so tests start from an activated link.
 */
#include "peer_waits.h"

#include <QTest>

namespace {
const char *StartDtCon = "68 04 0b 00 00 00";
}

bool startAndWait(RawPeer &peer)
{
    const int before = int(peer.frames.count(RawPeer::hex(StartDtCon)));
    peer.startDataTransfer();
    return QTest::qWaitFor(
        [&] { return int(peer.frames.count(RawPeer::hex(StartDtCon))) > before; }, PeerWaitMs);
}

std::unique_ptr<RawPeer> startedPeer(quint16 port)
{
    auto peer = std::make_unique<RawPeer>(port);
    if (!startAndWait(*peer))
        return nullptr;
    return peer;
}
