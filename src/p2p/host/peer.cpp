#include "p2p/host/peer.h"

namespace p2p::host {

PeerID PeerIDFromKey(const crypto::PublicKey& key) {
  // A marshalled Ed25519 key is always a valid identity multihash payload.
  auto id = PeerID::FromPublicKey(key.Marshal());
  return id ? *id : PeerID();
}

norvex::Result<crypto::PublicKey> KeyFromPeerID(const PeerID& id) {
  auto marshalled = id.PublicKey();
  if (!marshalled) {
    return norvex::Fail(norvex::Errorf("peer id %s does not hold its public key", id.String()));
  }
  return crypto::UnmarshalPublicKey(*marshalled);
}

}  // namespace p2p::host
