/*
 * Exercises Handshake through its public calls, first against another Handshake and then against
 * RawPeer, which speaks Noise directly and can send payloads a Handshake would not build.
 * Identities come from fixed seeds, while static and ephemeral keys are fresh on each run. Payload
 * signs or forges what the peer claims, and AgainstRawPeer walks one exchange up to the point
 * where our side judges it. The tests then inspect the error, the muxer and the bytes sent. The
 * last test damages whole messages and feeds them byte by byte.
 */
#include "p2p/noise/handshake.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace p2p::noise {
namespace {

using Bytes = std::vector<uint8_t>;
using norvex::Fail;
using norvex::Result;

crypto::PrivateKey Identity(uint8_t fill) { return *crypto::PrivateKey::FromSeed(Bytes(32, fill)); }

// Puts a two-byte big-endian length in front: a 300-byte message begins 0x01, 0x2c.
Bytes Framed(Bytes message) {
  Bytes out(2 + message.size());
  out[0] = static_cast<uint8_t>(message.size() >> 8);
  out[1] = static_cast<uint8_t>(message.size());
  std::ranges::copy(message, out.begin() + 2);
  return out;
}

// A peer on the bare Noise core, so that what it sends can be anything at all.
struct RawPeer {
  HandshakeState state;
  // The empty prologue has to match the one Handshake uses, or the second message would not
  // decrypt.
  explicit RawPeer(bool initiator) : state(initiator, {}, *X25519KeyPair::Generate()) {}

  Bytes Write(std::span<const uint8_t> payload) {
    Bytes msg;
    // ASSERT macros return without a value, so only the void Read can use them; here a failure is
    // recorded and the run goes on.
    EXPECT_TRUE(state.WriteMessage(payload, msg));
    return Framed(msg);
  }
  void Read(std::span<const uint8_t> framed) {
    Bytes payload;
    ASSERT_GE(framed.size(), 2u);
    ASSERT_TRUE(state.ReadMessage(framed.subspan(2), payload));
  }
};

// Builds a payload whose signature covers the prefix and then signedKey. A valid one takes the
// peer's own static key and leaves signer null; another key or signer gives a well-formed payload
// with a signature that must not verify.
Bytes Payload(const crypto::PrivateKey& identity, std::span<const uint8_t> signedKey,
              std::optional<Extensions> ext, const crypto::PrivateKey* signer = nullptr) {
  Bytes msg(kStaticKeySignaturePrefix.size() + signedKey.size());
  std::ranges::copy(signedKey, std::ranges::copy(kStaticKeySignaturePrefix, msg.begin()).out);
  const crypto::Signature sig = (signer ? *signer : identity).Sign(msg);
  return MarshalHandshakePayload({.identityKey = identity.Public().Marshal(),
                                  .identitySig = Bytes(sig.begin(), sig.end()),
                                  .extensions = std::move(ext)});
}

const Extensions kYamuxOnly{.webtransportCerthashes = {}, .streamMuxers = {"/yamux/1.0.0"}};

using PayloadFor = std::function<Bytes(std::span<const uint8_t> staticKey)>;

// Runs our side in the given role against a raw peer whose payload is made for its static key,
// and returns how our side ended. sent receives what our side sent after the peer's payload.
Result<HandshakeResult> AgainstRawPeer(bool weInitiate, const PayloadFor& payloadFor,
                                       std::optional<crypto::PublicKey> expected = std::nullopt,
                                       Bytes* sent = nullptr) {
  const crypto::PrivateKey us = Identity(1);
  RawPeer peer(!weInitiate);
  const Bytes payload = payloadFor(peer.state.LocalStatic().Public());
  Bytes out;
  auto h = weInitiate ? Handshake::Initiate(us, expected, out) : Handshake::Respond(us);
  if (!h) return Fail(h.error());
  // As listener we need a first message, with an empty payload, before we answer; as dialler,
  // Initiate has already filled out. Either way out then holds our message for the peer to read.
  if (!weInitiate) {
    if (auto fed = h->Feed(peer.Write({}), out); !fed) return Fail(fed.error());
  }
  peer.Read(out);
  // Cleared so that sent shows only what our side wrote after seeing the payload: on success,
  // message three when dialling and nothing when listening.
  out.clear();
  auto fed = h->Feed(peer.Write(payload), out);
  if (sent) *sent = out;
  if (!fed) {
    // A single byte cannot complete a frame, so a live handshake would take it; the refusal shows
    // that the failure sticks.
    EXPECT_FALSE(h->Feed(Bytes{0}, out)) << "a failed handshake must stay failed";
    return Fail(fed.error());
  }
  return h->Finish();
}

TEST(HandshakeTest, BothSidesLearnEachOtherAndTalk) {
  const crypto::PrivateKey alice = Identity(1);
  const crypto::PrivateKey bob = Identity(2);
  Bytes toBob, toAlice;
  auto init = Handshake::Initiate(alice, bob.Public(), toBob);
  auto resp = Handshake::Respond(bob);
  ASSERT_TRUE(init && resp);

  // Bob gets the first message a byte at a time.
  for (uint8_t b : Bytes(toBob)) ASSERT_EQ(*resp->Feed(std::span(&b, 1), toAlice), 1u);
  toBob.clear();
  // Reading message two makes the dialler write message three, so it is done before Bob has read
  // that.
  ASSERT_TRUE(init->Feed(toAlice, toBob));
  ASSERT_TRUE(init->Done());
  auto a = init->Finish();
  ASSERT_TRUE(a) << a.error().Text();
  // Alice's first transport bytes ride in the same segment as her last handshake message.
  const size_t handshakeBytes = toBob.size();
  ASSERT_TRUE(a->session.Encrypt(Bytes{'h', 'i'}, toBob));
  toAlice.clear();
  auto used = resp->Feed(toBob, toAlice);
  ASSERT_TRUE(used) << used.error().Text();
  // Feed stops at the frame's end, leaving the transport bytes for Bob's session to decrypt below.
  EXPECT_EQ(*used, handshakeBytes);
  EXPECT_TRUE(toAlice.empty());
  auto b = resp->Finish();
  ASSERT_TRUE(b) << b.error().Text();

  EXPECT_EQ(a->remoteKey, bob.Public());
  EXPECT_EQ(b->remoteKey, alice.Public());
  EXPECT_EQ(a->remoteExtensions, kYamuxOnly);
  EXPECT_EQ(b->remoteExtensions, kYamuxOnly);
  EXPECT_EQ(a->muxer, MuxerSelection::kYamux);
  EXPECT_EQ(b->muxer, MuxerSelection::kYamux);

  Bytes plain;
  ASSERT_TRUE(b->session.Decrypt(std::span(toBob).subspan(handshakeBytes), plain));
  EXPECT_EQ(plain, (Bytes{'h', 'i'}));
  Bytes back;
  plain.clear();
  ASSERT_TRUE(b->session.Encrypt(Bytes{'y', 'o'}, back));
  ASSERT_TRUE(a->session.Decrypt(back, plain));
  EXPECT_EQ(plain, (Bytes{'y', 'o'}));
  EXPECT_FALSE(resp->Finish());  // the session went to the first taker
}

TEST(HandshakeTest, ChecksTheRemotePayload) {
  const crypto::PrivateKey mallory = Identity(3);
  const crypto::PrivateKey other = Identity(4);
  const Bytes rsaKey = [] {
    Bytes k = {0x08, 0x00, 0x12, 0x20};
    k.resize(36, 7);
    return k;
  }();
  struct Case {
    const char* name;
    std::function<Bytes(std::span<const uint8_t> staticKey)> payload;
    const char* error;  // what the refusal says; none when the payload is good
    MuxerSelection muxer = MuxerSelection::kYamux;
  } cases[] = {
      {"valid", [&](auto s) { return Payload(mallory, s, kYamuxOnly); }, nullptr},
      {"muxers among others",
       [&](auto s) {
         return Payload(mallory, s, Extensions{{{1, 2}}, {"/mplex/6.7.0", "/yamux/1.0.0"}});
       },
       nullptr},
      {"no extensions: negotiate", [&](auto s) { return Payload(mallory, s, std::nullopt); },
       nullptr, MuxerSelection::kMultistream},
      {"no muxers: negotiate", [&](auto s) { return Payload(mallory, s, Extensions{}); }, nullptr,
       MuxerSelection::kMultistream},
      {"no common muxer",
       [&](auto s) {
         // A list without Yamux is an error, whereas an absent or empty list falls back to
         // negotiation.
         return Payload(mallory, s, Extensions{{}, {"/mplex/6.7.0"}});
       },
       "share none"},
      {"signature over another static key",
       [&](auto) { return Payload(mallory, Bytes(32, 9), kYamuxOnly); }, "signature"},
      {"signature by another identity",
       [&](auto s) { return Payload(mallory, s, kYamuxOnly, &other); }, "signature"},
      {"no signature",
       [&](auto) {
         return MarshalHandshakePayload({.identityKey = mallory.Public().Marshal(),
                                         .identitySig = {},
                                         .extensions = kYamuxOnly});
       },
       "signature"},
      {"RSA identity key",
       [&](auto) {
         // The signature is filler; the expected text shows that the key type is refused first.
         return MarshalHandshakePayload(
             {.identityKey = rsaKey, .identitySig = Bytes(64, 1), .extensions = std::nullopt});
       },
       "unsupported key type: RSA"},
      {"empty payload", [](auto) { return Bytes{}; }, "lacks an identity key"},
      {"garbage payload",
       [](auto) {
         return Bytes{0xff, 0xff, 0xff, 0x01};
       },
       "malformed"},
      {"truncated payload",
       [&](auto s) {
         Bytes p = Payload(mallory, s, kYamuxOnly);
         // The last field is length-delimited, so its length now runs one byte past the end and
         // parsing fails.
         p.pop_back();
         return p;
       },
       "malformed"},
  };
  // A dialler meets the payload in message two and a listener in message three, so each case runs
  // both ways.
  for (bool weInitiate : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (weInitiate ? " (we dial)" : " (we listen)"));
      auto got = AgainstRawPeer(weInitiate, c.payload);
      if (c.error) {
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
      } else {
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(got->remoteKey, mallory.Public());
        EXPECT_EQ(got->muxer, c.muxer);
      }
    }
  }
}

TEST(HandshakeTest, RefusesAnIdentityOtherThanTheDialledOne) {
  const crypto::PrivateKey mallory = Identity(3);
  auto byMallory = [&](auto s) { return Payload(mallory, s, kYamuxOnly); };
  Bytes sent;
  // We dial Identity(2) but Identity(3) answers, with a payload that is valid in itself, so only
  // the comparison with the expected key can fail.
  auto got = AgainstRawPeer(true, byMallory, Identity(2).Public(), &sent);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsError(got.error(), ErrUnexpectedPeer));
  EXPECT_TRUE(sent.empty());  // nothing of ours goes to the wrong peer
  // The same payload passes when its signer is the peer expected, which rules out another cause
  // above.
  EXPECT_TRUE(AgainstRawPeer(true, byMallory, mallory.Public()));
}

TEST(HandshakeTest, RefusesCutAndTamperedMessages) {
  const crypto::PrivateKey us = Identity(1);
  const crypto::PrivateKey peerId = Identity(2);
  // A valid second message from a raw responder, to be damaged.
  Bytes first;
  auto fresh = [&](RawPeer& peer) {
    // Initiate appends, so what an earlier case left in first must go. The peer has to read this
    // message before it may write the second.
    first.clear();
    auto h = Handshake::Initiate(us, std::nullopt, first);
    peer.Read(first);
    return h;
  };
  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> damage;  // takes and returns the unframed message
  } cases[] = {
      {"empty", [](Bytes) { return Bytes{}; }},
      {"cut in the ephemeral key", [](Bytes m) { return Bytes(m.begin(), m.begin() + 31); }},
      {"cut in the static key", [](Bytes m) { return Bytes(m.begin(), m.begin() + 60); }},
      {"cut in the payload", [](Bytes m) { return Bytes(m.begin(), m.end() - 1); }},
      {"ephemeral key changed",
       [](Bytes m) {
         // In message two, bytes 0 to 31 are the ephemeral key, 32 to 79 the sealed static key and
         // the rest the sealed payload, so indexes 3, 40 and 100 hit one part each. The ephemeral
         // key has no tag of its own: a flipped bit shows when the static key fails to decrypt.
         m[3] ^= 1;
         return m;
       }},
      {"static key changed",
       [](Bytes m) {
         m[40] ^= 1;
         return m;
       }},
      {"payload changed",
       [](Bytes m) {
         m[100] ^= 1;
         return m;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(false);
    auto h = fresh(peer);
    ASSERT_TRUE(h);
    Bytes msg = peer.Write(Payload(peerId, peer.state.LocalStatic().Public(), kYamuxOnly));
    // Framed again after the damage so that the length prefix fits, and the failure comes from the
    // Noise layer and not from a frame still waiting for bytes.
    Bytes damaged = Framed(c.damage(Bytes(msg.begin() + 2, msg.end())));
    // Fed a byte at a time, nothing happens until the frame is whole, then it fails.
    Bytes out;
    for (size_t i = 0; i + 1 < damaged.size(); ++i) {
      ASSERT_TRUE(h->Feed(std::span(damaged).subspan(i, 1), out));
      EXPECT_TRUE(h->Partial());
    }
    EXPECT_FALSE(h->Feed(std::span(damaged).last(1), out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(h->Finish());
  }

  // A frame that never completes leaves the handshake waiting, holding no more than the frame.
  RawPeer peer(false);
  auto h = fresh(peer);
  Bytes msg = peer.Write(Payload(peerId, peer.state.LocalStatic().Public(), kYamuxOnly));
  Bytes out;
  for (size_t i = 0; i + 1 < msg.size(); ++i) {
    ASSERT_EQ(*h->Feed(std::span(msg).subspan(i, 1), out), 1u);
  }
  EXPECT_FALSE(h->Done());
  EXPECT_TRUE(h->Partial());
  EXPECT_TRUE(out.empty());
  // The withheld byte completes message two, and the dialler finishes at once.
  ASSERT_TRUE(h->Feed(std::span(msg).last(1), out));
  EXPECT_TRUE(h->Done());
}

}  // namespace
}  // namespace p2p::noise
