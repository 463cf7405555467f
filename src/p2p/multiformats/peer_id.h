#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"

namespace p2p::multiformats {

// The CID content type of a public key, the only one a peer id may carry.
inline constexpr uint64_t kCodecLibp2pKey = 0x72;

// Marshalled keys up to this size are carried whole in the peer id; larger ones are hashed.
inline constexpr size_t kMaxInlineKeySize = 42;

// A peer's identity: the multihash of its marshalled libp2p PublicKey message.
class PeerID {
 public:
  // The empty id; no constructor or parser below ever returns it.
  PeerID() = default;

  // The id of a public key given as its protobuf PublicKey bytes.
  static norvex::Result<PeerID> FromPublicKey(norvex::ByteView marshalledKey);
  // From the multihash bytes, as the /p2p/ component of a binary address holds them.
  static norvex::Result<PeerID> FromBytes(norvex::ByteView multihash);
  // From text: a bare base58btc multihash ("Qm…", "12D3KooW…", "1…") or a multibase CIDv1 with
  // the libp2p-key content type ("bafz…").
  static norvex::Result<PeerID> Parse(std::string_view text);

  // The base58btc multihash, the form every implementation prints.
  std::string ToString() const;
  // Lets Sprintf's %s and %v print the id.
  std::string String() const { return ToString(); }
  // The CIDv1 form in base32.
  std::string ToCID() const;
  // The multihash bytes.
  const norvex::Bytes& ToBytes() const { return multihash_; }

  // The marshalled PublicKey message carried inline; nullopt when the id is a hash of the key.
  std::optional<norvex::Bytes> PublicKey() const;

  friend bool operator==(const PeerID&, const PeerID&) = default;
  friend std::strong_ordering operator<=>(const PeerID&, const PeerID&) = default;

 private:
  explicit PeerID(norvex::Bytes multihash) : multihash_(std::move(multihash)) {}

  norvex::Bytes multihash_;
};

}  // namespace p2p::multiformats

template <>
struct std::hash<p2p::multiformats::PeerID> {
  size_t operator()(const p2p::multiformats::PeerID& id) const noexcept {
    return std::hash<std::string_view>{}(norvex::AsText(id.ToBytes()));
  }
};
