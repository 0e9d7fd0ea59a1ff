#pragma once

#include "raw_peer.h"

#include <memory>

// Waits shared by the tests of the IEC 104 layer. Data handed to a
// connection before STARTDT con is queued, and replies then go before
// spontaneous data, so tests that compare what arrives wait for activation.

constexpr int PeerWaitMs = 15000;

// A raw peer that has sent STARTDT act and received STARTDT con; null when
// the confirmation did not come.
std::unique_ptr<RawPeer> startedPeer(quint16 port);

// Sends STARTDT act on an open peer and waits for STARTDT con.
bool startAndWait(RawPeer &peer);
