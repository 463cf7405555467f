#pragma once

#include "norvex/base/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::host {

using PeerID = multiformats::PeerID;
using Multiaddr = multiformats::Multiaddr;

// The id of an Ed25519 key (held inline in the id, as libp2p does for short keys).
PeerID PeerIDFromKey(const crypto::PublicKey& key);
// The key an id holds inline; ids that only hash their key cannot be dialled securely here.
norvex::Result<crypto::PublicKey> KeyFromPeerID(const PeerID& id);

}  // namespace p2p::host
