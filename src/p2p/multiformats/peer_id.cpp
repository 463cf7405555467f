/*
 * Builds peer ids from public keys, multihash bytes or text, and prints them as base58 or as a
 * CID. Whatever the source, a PeerID ends up holding just the multihash bytes, so ids read from
 * different text forms compare equal. Bytes from outside pass through checkMultihash before an id
 * is made from them.
 */
#include "p2p/multiformats/peer_id.h"

#include "norvex/base/encoding.h"
#include "p2p/multiformats/multibase.h"
#include "p2p/multiformats/multihash.h"
#include "p2p/multiformats/varint.h"

namespace p2p::multiformats {
namespace {

// Far above the longest valid form (a CIDv1 of an inline key is 75 characters); checked first
// because base58 decoding costs the square of the length.
constexpr size_t kMaxPeerIDText = 128;

constexpr uint64_t kCIDVersion1 = 1;

// Adds the peer id limits on top of DecodeMultihash. An inline key over 42 bytes is refused
// because FromPublicKey would hash such a key, and the same key would then have two different ids.
norvex::Result<void> checkMultihash(norvex::ByteView multihash) {
  auto mh = DecodeMultihash(multihash);
  if (!mh) return norvex::Fail(mh.error());
  if (mh->code == kMultihashIdentity) {
    if (mh->digest.empty()) return norvex::Fail(norvex::NewError("empty inline key"));
    if (mh->digest.size() > kMaxInlineKeySize) {
      return norvex::Fail(norvex::Errorf("inline key of %d bytes, at most %d", mh->digest.size(),
                                         kMaxInlineKeySize));
    }
  }
  return {};
}

// The multihash inside a CIDv1 of a libp2p key.
norvex::Result<norvex::ByteView> cidMultihash(norvex::ByteView cid) {
  auto version = DecodeUvarint(cid);
  // The two tests cover a malformed varint and one cut short; the whole CID is already here, so
  // waiting for more bytes makes no sense.
  if (!version || !*version) return norvex::Fail(norvex::NewError("bad CID version"));
  if ((*version)->value != kCIDVersion1) {
    return norvex::Fail(norvex::Errorf("CID version %d, want 1", (*version)->value));
  }
  cid = cid.subspan((*version)->length);
  auto codec = DecodeUvarint(cid);
  if (!codec || !*codec) return norvex::Fail(norvex::NewError("bad CID content type"));
  if ((*codec)->value != kCodecLibp2pKey) {
    return norvex::Fail(
        norvex::Errorf("CID content type 0x%x, want libp2p-key (0x72)", (*codec)->value));
  }
  return cid.subspan((*codec)->length);
}

}  // namespace

norvex::Result<PeerID> PeerID::FromPublicKey(norvex::ByteView marshalledKey) {
  if (marshalledKey.empty()) return norvex::Fail(norvex::NewError("peer id: empty public key"));
  // A 36-byte Ed25519 message is stored whole, giving a 38-byte multihash, while a 95-byte ECDSA
  // message is replaced by its SHA-256 digest.
  auto mh = SumMultihash(
      marshalledKey.size() <= kMaxInlineKeySize ? kMultihashIdentity : kMultihashSha2_256,
      marshalledKey);
  if (!mh) return norvex::Fail(norvex::Errorf("peer id: %w", mh.error()));
  return PeerID(std::move(*mh));
}

norvex::Result<PeerID> PeerID::FromBytes(norvex::ByteView multihash) {
  if (auto ok = checkMultihash(multihash); !ok) {
    return norvex::Fail(norvex::Errorf("invalid peer id: %w", ok.error()));
  }
  return PeerID(norvex::Bytes(multihash.begin(), multihash.end()));
}

norvex::Result<PeerID> PeerID::Parse(std::string_view text) {
  if (text.empty()) return norvex::Fail(norvex::NewError("invalid peer id: empty text"));
  if (text.size() > kMaxPeerIDText) {
    return norvex::Fail(
        norvex::Errorf("invalid peer id: %d characters, at most %d", text.size(), kMaxPeerIDText));
  }
  // Used only after the length check, so an error quotes at most 128 characters of input.
  auto fail = [&](const norvex::Error& err) {
    return norvex::Fail(norvex::Errorf("invalid peer id %q: %w", text, err));
  };
  // A bare multihash: sha2-256 ones start "Qm", identity ones "1" (a leading zero byte).
  const bool bare = text.starts_with("Qm") || text.starts_with("1");
  auto decoded = bare ? norvex::Base58Decode(text) : MultibaseDecode(text);
  if (!decoded) return fail(decoded.error());
  // This view points into decoded, which must stay alive until the bytes are copied into the id at
  // the end.
  norvex::ByteView multihash(*decoded);
  if (!bare) {
    auto inner = cidMultihash(multihash);
    if (!inner) return fail(inner.error());
    multihash = *inner;
  }
  if (auto ok = checkMultihash(multihash); !ok) return fail(ok.error());
  return PeerID(norvex::Bytes(multihash.begin(), multihash.end()));
}

std::string PeerID::ToString() const { return norvex::Base58Encode(multihash_); }

std::string PeerID::ToCID() const {
  // Both values are below 0x80, so each cast byte is already a complete one-byte varint.
  norvex::Bytes cid{static_cast<uint8_t>(kCIDVersion1), static_cast<uint8_t>(kCodecLibp2pKey)};
  cid.insert(cid.end(), multihash_.begin(), multihash_.end());
  return MultibaseEncode(Multibase::kBase32, cid);
}

std::optional<norvex::Bytes> PeerID::PublicKey() const {
  auto mh = DecodeMultihash(multihash_);
  // A default-constructed id also ends here, since empty bytes do not decode as a multihash.
  if (!mh || mh->code != kMultihashIdentity) return std::nullopt;
  return norvex::Bytes(mh->digest.begin(), mh->digest.end());
}

}  // namespace p2p::multiformats
