#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "norvex/base/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/noise/frame_reader.h"
#include "p2p/noise/handshake_payload.h"
#include "p2p/noise/handshake_state.h"
#include "p2p/noise/session.h"

namespace p2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";
// What an identity key signs, followed by the Noise static public key it vouches for.
inline constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";

// The remote proved an identity other than the peer dialled.
inline const norvex::Error ErrUnexpectedPeer =
    norvex::NewError("noise: remote identity is not the peer dialled");

// How the connection picks its stream muxer once the handshake is done.
enum class MuxerSelection {
  kYamux,        // both sides listed Yamux: start it at once, with no negotiation
  kMultistream,  // the remote listed no muxers: negotiate one with multistream-select
};

struct HandshakeResult {
  crypto::PublicKey remoteKey;
  Extensions remoteExtensions;  // empty when the remote sent none
  MuxerSelection muxer;
  Session session;
};

// The libp2p Noise handshake of one connection, for either role, without any I/O: feed it what
// arrives, send what it appends to out, and take the result once it is done. Each handshake
// uses a fresh static Noise key, and it keeps no copy of the identity key.
class Handshake {
 public:
  // The dialler's side; writes the first message to out. When the dialled peer id is known,
  // expectedRemote is the key it stands for, and any other identity fails the handshake.
  static norvex::Result<Handshake> Initiate(const crypto::PrivateKey& identity,
                                            std::optional<crypto::PublicKey> expectedRemote,
                                            std::vector<uint8_t>& out);
  // The listener's side.
  static norvex::Result<Handshake> Respond(const crypto::PrivateKey& identity);

  // Takes received bytes and appends any reply to out. Returns how many bytes it used: it stops
  // at the end of the last handshake message, and what follows belongs to the session. Any
  // failure is final.
  norvex::Result<size_t> Feed(std::span<const uint8_t> received, std::vector<uint8_t>& out);

  bool Done() const { return result_.has_value(); }
  // True while part of a handshake message is held (the stream must not end here).
  bool Partial() const { return reader_.Partial(); }

  // The outcome, once done; hands the session over, so it can be taken once.
  norvex::Result<HandshakeResult> Finish();

 private:
  Handshake(HandshakeState state, std::vector<uint8_t> payload,
            std::optional<crypto::PublicKey> expectedRemote);

  norvex::Result<void> writeMessage(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
  norvex::Result<void> onMessage(std::span<const uint8_t> message, std::vector<uint8_t>& out);
  struct Remote {
    crypto::PublicKey key;
    Extensions extensions;
    MuxerSelection muxer;
  };
  // Checks the remote's payload against the static key it arrived with.
  norvex::Result<Remote> acceptPayload(std::span<const uint8_t> payload);

  HandshakeState state_;
  std::vector<uint8_t> payload_;
  std::optional<crypto::PublicKey> expectedRemote_;
  FrameReader reader_;
  std::optional<norvex::Error> failed_;
  std::optional<HandshakeResult> result_;
  bool taken_ = false;
};

}  // namespace p2p::noise
