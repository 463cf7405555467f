/*
 * Tests the Noise core on its own, pairing an initiator and a responder in memory with no framing
 * or identity layer. The vectors fix all four key pairs, so each message, the handshake hash and
 * the transport messages that follow can be compared byte for byte. The other tests cover turn
 * order, truncation and the end of the nonce range.
 */
#include "p2p/noise/handshake_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace p2p::noise {
namespace {

// Turns two digits at a time into a byte, so "0aff" gives 0x0a, 0xff; a lone last digit is
// dropped.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

X25519KeyPair Key(const nlohmann::json& v, const char* field) {
  return *X25519KeyPair::FromPrivate(FromHex(v.at(field).get<std::string>()));
}

TEST(HandshakeStateTest, PassesPublishedVectors) {
  std::ifstream in(NORVEX_TESTDATA_DIR "/noise-xx-25519-chachapoly-sha256.json");
  ASSERT_TRUE(in) << "missing vector file";
  const auto doc = nlohmann::json::parse(in);
  const auto& vectors = doc.at("vectors");
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    ASSERT_EQ(v.at("protocol_name"), kProtocolName);
    const auto initPrologue = FromHex(v.at("init_prologue"));
    const auto respPrologue = FromHex(v.at("resp_prologue"));
    // Fixed ephemeral keys make the output repeatable; drawn ones would change it on each run.
    HandshakeState init(true, initPrologue, Key(v, "init_static"), Key(v, "init_ephemeral"));
    HandshakeState resp(false, respPrologue, Key(v, "resp_static"), Key(v, "resp_ephemeral"));
    std::optional<CipherPair> initCiphers, respCiphers;
    const auto& messages = v.at("messages");
    for (size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      const auto payload = FromHex(messages[i].at("payload"));
      const auto ciphertext = FromHex(messages[i].at("ciphertext"));
      // Messages alternate, the initiator first, through the handshake and after it.
      const bool fromInitiator = i % 2 == 0;
      std::vector<uint8_t> sent, received;
      if (i < 3) {
        HandshakeState& writer = fromInitiator ? init : resp;
        HandshakeState& reader = fromInitiator ? resp : init;
        ASSERT_TRUE(writer.WriteMessage(payload, sent));
        ASSERT_TRUE(reader.ReadMessage(sent, received));
        if (i == 2) {
          ASSERT_TRUE(init.Finished() && resp.Finished());
          const auto hash = FromHex(v.at("handshake_hash"));
          EXPECT_TRUE(std::ranges::equal(init.HandshakeHash(), hash));
          EXPECT_TRUE(std::ranges::equal(resp.HandshakeHash(), hash));
          // From the fourth vector message onwards these ciphers are used, so the split has to
          // happen while i is 2.
          initCiphers = *init.Split();
          respCiphers = *resp.Split();
        }
      } else {
        CipherState& sender = fromInitiator ? initCiphers->send : respCiphers->send;
        CipherState& receiver = fromInitiator ? respCiphers->receive : initCiphers->receive;
        sent.resize(sender.CiphertextSize(payload.size()));
        ASSERT_TRUE(sender.EncryptWithAd({}, payload, sent));
        received.resize(payload.size());
        ASSERT_TRUE(receiver.DecryptWithAd({}, sent, received));
      }
      EXPECT_EQ(sent, ciphertext);
      EXPECT_EQ(received, payload);
    }
  }
}

TEST(HandshakeStateTest, RefusesOutOfTurnAndShortMessages) {
  HandshakeState init(true, {}, *X25519KeyPair::Generate());
  HandshakeState resp(false, {}, *X25519KeyPair::Generate());
  std::vector<uint8_t> msg, payload;
  // At step 0 the responder must read; the refusal leaves it able to do so below.
  EXPECT_FALSE(resp.WriteMessage({}, msg));
  ASSERT_TRUE(init.WriteMessage({}, msg));
  EXPECT_FALSE(init.WriteMessage({}, msg));
  std::vector<uint8_t> msg1 = msg;
  msg.clear();
  ASSERT_TRUE(resp.ReadMessage(msg1, payload));
  ASSERT_TRUE(resp.WriteMessage({}, msg));
  // The second message cut anywhere inside its keys or tag is refused, and the state with it.
  for (size_t cut : {size_t{0}, size_t{31}, size_t{32}, size_t{79}, size_t{95}}) {
    // Message two is 32 bytes of ephemeral key, 48 of sealed static key and, with no payload, a
    // 16-byte tag: 96 in all. So 79 stops one byte short of the static key's end and 95 one short
    // of the whole. Each cut gets its own copy because a failed read is final.
    HandshakeState copy = init;
    auto got = copy.ReadMessage(std::span(msg).first(cut), payload);
    EXPECT_FALSE(got) << cut;
    EXPECT_FALSE(copy.WriteMessage({}, payload)) << cut;
  }
  // Only the copies tried to read message two, so init is still at step 1.
  EXPECT_FALSE(init.Split());
}

TEST(HandshakeStateTest, NonceExhaustionIsAnError) {
  std::array<uint8_t, CipherState::kKeySize> key{};
  CipherState c(key);
  // Noise reserves the nonce 2^64 - 1, so the 2^64 - 2 set here is the last usable one: the first
  // encryption succeeds and the second must fail.
  c.SetNonce(~uint64_t{0} - 1);
  std::vector<uint8_t> out(CipherState::kTagSize);
  ASSERT_TRUE(c.EncryptWithAd({}, {}, out));
  auto last = c.EncryptWithAd({}, {}, out);
  ASSERT_FALSE(last);
  EXPECT_TRUE(IsError(last.error(), ErrNonceExhausted));
  EXPECT_FALSE(c.DecryptWithAd({}, out, out));
}

}  // namespace
}  // namespace p2p::noise
