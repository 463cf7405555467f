/*
 * Checks the transfer key, the request proofs and the chunk sealing from both ends of a transfer,
 * with alice as the file's sender and bob as its recipient. Stored vectors pin the exact bytes,
 * and the same values are computed a second time straight from libsodium and HKDF. Tables then
 * change one input at a time and compare the error text, so the wording of errors is under test
 * too. The last test shows that a kept key and the one-off functions can be mixed freely.
 */
#include "norvex/crypto/file_transfer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/base/test_util.h"
#include "norvex/crypto/file_transfer_internal.h"
#include "norvex/crypto/hkdf.h"
#include "norvex/crypto/test_peers.h"

namespace norvex::crypto {
namespace {

using testing::TestPeer;

// A wrong length and a wrong byte give this same text, so the cases below cannot tell them apart.
const std::string kProofFailed = "file-transfer request proof verification failed";
// The part before the first colon is added by FileTransferChunkKey::Open; the rest is the AEAD's
// own error.
const std::string kChunkFailed =
    "open file-transfer chunk: chacha20poly1305: message authentication failed";
const std::string kTransferID = "0123456789abcdef0123456789abcdef";

// A failed derivation returns its error text, so the comparison in the test prints the reason
// instead of stopping on a missing value.
std::string keyHex(const Result<SecretBytes>& k) {
  return k ? HexEncode(ByteView(k->data(), k->size())) : k.error().Text();
}

// Each peer has a local side with private keys and a contact side as others see it. A call made by
// alice takes alice.local and bob.contact, and one made by bob takes bob.local and alice.contact.
class FileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto all = testing::LoadTestPeers(
        testing::ReadJSONFile(std::string(NORVEX_TESTDATA_DIR) + "/peers.json"));
    // A failed assertion here ends SetUp, and GoogleTest then skips the test body, so no test runs
    // with peers that were not loaded.
    ASSERT_EQ(all.size(), 3u) << "testdata/peers.json does not match the fixture's keys";
    alice = all["alice"];
    bob = all["bob"];
    carol = all["carol"];
  }
  TestPeer alice, bob, carol;  // alice sends the file to bob
};

// Each value is compared with the stored vector twice, once built from primitives and once from
// the library's functions. A mismatch in only one of them tells whether the library or the
// hand-made input has moved.
TEST_F(FileTransferTest, GoldenVectors) {
  auto v = testing::ReadJSONFile(std::string(NORVEX_TESTDATA_DIR) + "/file_transfer_vectors.json");
  ASSERT_EQ(v.value("transfer_id", ""), kTransferID);
  const std::string& a = alice.local.Fingerprint;
  const std::string& b = bob.local.Fingerprint;

  // The key from the bare primitives, and from both ends.
  uint8_t shared[32];
  ASSERT_EQ(crypto_scalarmult(shared, alice.local.Device.PrivateKey.data(),
                              bob.local.Device.PublicKey.data()),
            0);
  // Salt and info are written out here rather than shared with file_transfer.cpp, so a change to
  // the constants there fails this test.
  SecretBytes key = HKDF(shared, AsBytes("velmor-pack-gusts-q9"),
                         AsBytes("norvex-file-v1:" + a + ":" + b + ":" + kTransferID), 32)
                        .value();
  EXPECT_EQ(HexEncode(ByteView(key.data(), key.size())), v["transfer_key"]);
  EXPECT_EQ(keyHex(DeriveFileTransferKey(a, b, kTransferID, alice.local, bob.contact)),
            v["transfer_key"]);
  // Bob's end swaps the identities but keeps the order of the names, sender first.
  EXPECT_EQ(keyHex(DeriveFileTransferKey(a, b, kTransferID, bob.local, alice.contact)),
            v["transfer_key"]);

  // Bob asks for the file from offset 1 MiB.
  const auto& p = v["request_proof"];
  // The requester is b because the recipient is the one who downloads. The text has no spaces and
  // keeps the field order of ToJSON.
  const std::string proofJSON =
      "{\"transfer_id\":\"" + kTransferID + "\",\"sender_fingerprint\":\"" + a +
      "\",\"recipient_fingerprint\":\"" + b + "\",\"requester_fingerprint\":\"" + b +
      "\",\"requested_offset\":1048576,\"requested_at_unix\":1767225601}";
  EXPECT_EQ(proofJSON, p["proof_json"]);
  uint8_t mac[32];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, AsBytes(proofJSON).data(), proofJSON.size());
  crypto_auth_hmacsha256_final(&state, mac);
  EXPECT_EQ(Base64URLEncode(mac), p["proof_mac"]);
  EXPECT_EQ(BuildFileTransferRequestMAC(a, b, kTransferID, b, 1048576, bob.local, alice.contact,
                                        1767225601)
                .value(),
            p["proof_mac"]);
  // Bob built the proof; alice verifies it with her own identity and bob's contact.
  EXPECT_TRUE(VerifyFileTransferRequestMAC(a, b, kTransferID, b, 1048576, alice.local, bob.contact,
                                           1767225601, p["proof_mac"].get<std::string>()));

  // Alice seals chunk 2 at offset 128 KiB.
  const auto& c = v["chunk"];
  const std::string plaintext = c["plaintext"];
  const Bytes nonce = HexDecode(c["nonce_bytes"].get<std::string>()).value();
  const std::string aad =
      "{\"transfer_id\":\"" + kTransferID + "\",\"sender_fingerprint\":\"" + a +
      "\",\"recipient_fingerprint\":\"" + b +
      "\",\"index\":2,\"offset\":131072,\"plaintext_size\":" + std::to_string(plaintext.size()) +
      "}";
  EXPECT_EQ(aad, c["aad"]);
  // The 16 extra bytes hold the Poly1305 tag, which libsodium appends to the ciphertext.
  Bytes sealed(plaintext.size() + 16);
  // The first nullptr declines the output length, which is known to be the plaintext's plus 16.
  // The second is the secret nonce, which this construction does not use.
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, AsBytes(plaintext).data(),
                                             plaintext.size(), AsBytes(aad).data(), aad.size(),
                                             nullptr, nonce.data(), key.data());
  EXPECT_EQ(Base64URLEncode(nonce), c["nonce"]);
  EXPECT_EQ(Base64URLEncode(sealed), c["ciphertext"]);
  // Stands in for the system source so that the ciphertext is the same on each run. The copy has
  // no bounds check; it relies on the vector's nonce being no longer than the buffer seal hands
  // over.
  const NonceSource fixedNonce = [&](std::span<uint8_t> out) {
    std::copy(nonce.begin(), nonce.end(), out.begin());
  };
  auto chunk = sealFileTransferChunk(a, b, kTransferID, 2, 131072, alice.local, bob.contact,
                                     AsBytes(plaintext), fixedNonce);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->Nonce, c["nonce"]);
  EXPECT_EQ(chunk->Ciphertext, c["ciphertext"]);
  // Bob opens the stored strings, not the ones just sealed, so opening is checked against the
  // vectors on its own.
  auto opened = OpenFileTransferChunk(a, b, kTransferID, 2, 131072, plaintext.size(), bob.local,
                                      alice.contact, c["nonce"].get<std::string>(),
                                      c["ciphertext"].get<std::string>());
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(AsText(*opened), plaintext);
}

// Bob's proof for a request, checked by alice with one input changed at a time.
TEST_F(FileTransferTest, RequestProofTampering) {
  const std::string& a = alice.local.Fingerprint;
  const std::string& b = bob.local.Fingerprint;
  const std::string proof =
      BuildFileTransferRequestMAC(a, b, kTransferID, b, 4096, bob.local, alice.contact, 1000)
          .value();
  ASSERT_EQ(proof.size(), 43u);
  // A copy, so that the fixture's bob keeps his key. It must outlive the table below, whose rows
  // hold the peer by reference.
  records::Contact noDeviceKey = bob.contact;
  noDeviceKey.DevicePublicKey.clear();
  // The fields follow the arguments of the verifying call. want is the expected error text, and an
  // empty one means that the proof must be accepted, as in the first row.
  struct Case {
    const char* name;
    std::string sender, recipient, transferID, requester;
    int64_t offset;
    const records::Contact& peer;
    int64_t at;
    std::string proof;
    std::string want;
  } cases[] = {
      {"as built", a, b, kTransferID, b, 4096, bob.contact, 1000, proof, ""},
      {"transfer id", a, b, kTransferID + "0", b, 4096, bob.contact, 1000, proof, kProofFailed},
      {"sender", carol.local.Fingerprint, b, kTransferID, b, 4096, bob.contact, 1000, proof,
       kProofFailed},
      {"recipient", a, carol.local.Fingerprint, kTransferID, b, 4096, bob.contact, 1000, proof,
       kProofFailed},
      {"sender and recipient swapped", b, a, kTransferID, b, 4096, bob.contact, 1000, proof,
       kProofFailed},
      {"requester", a, b, kTransferID, a, 4096, bob.contact, 1000, proof, kProofFailed},
      {"offset", a, b, kTransferID, b, 4097, bob.contact, 1000, proof, kProofFailed},
      {"request time", a, b, kTransferID, b, 4096, bob.contact, 999, proof, kProofFailed},
      {"another peer's keys", a, b, kTransferID, b, 4096, carol.contact, 1000, proof, kProofFailed},
      {"shorter, still base64", a, b, kTransferID, b, 4096, bob.contact, 1000, proof.substr(0, 42),
       kProofFailed},
      {"empty", a, b, kTransferID, b, 4096, bob.contact, 1000, "", kProofFailed},
      {"outside the URL-safe alphabet", a, b, kTransferID, b, 4096, bob.contact, 1000,
       "+" + proof.substr(1), "decode file-transfer proof: illegal base64 data at input byte 0"},
      {"padded", a, b, kTransferID, b, 4096, bob.contact, 1000, proof + "=",
       "decode file-transfer proof: illegal base64 data at input byte 43"},
      {"contact without a device key", a, b, kTransferID, b, 4096, noDeviceKey, 1000, proof,
       "load public key: crypto/ecdh: invalid public key"},
  };
  // Alice is the verifier in each row, so the peer column is whose proof she believes she is
  // checking.
  for (const auto& c : cases) {
    auto r = VerifyFileTransferRequestMAC(c.sender, c.recipient, c.transferID, c.requester,
                                          c.offset, alice.local, c.peer, c.at, c.proof);
    EXPECT_EQ(errorOrEmpty(r), c.want) << c.name;
  }
}

// An empty chunk is valid too: it seals to the 16-byte tag alone and opens to no bytes.
TEST_F(FileTransferTest, ChunksRoundTrip) {
  const std::string& a = alice.local.Fingerprint;
  const std::string& b = bob.local.Fingerprint;
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}}) {
    Bytes data(size);
    // The cast keeps the low 8 bits, so the pattern wraps: i = 36 gives 252 and i = 37 gives 259,
    // stored as 3.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
    auto sealed =
        SealFileTransferChunk(a, b, kTransferID, 5, 5 * 65536, alice.local, bob.contact, data);
    ASSERT_TRUE(sealed) << size;
    EXPECT_EQ(Base64URLDecode(sealed->Nonce).value().size(), 24u) << size;
    EXPECT_EQ(Base64URLDecode(sealed->Ciphertext).value().size(), size + 16) << size;
    auto opened = OpenFileTransferChunk(a, b, kTransferID, 5, 5 * 65536, size, bob.local,
                                        alice.contact, sealed->Nonce, sealed->Ciphertext);
    ASSERT_TRUE(opened) << size << ": " << opened.error().Text();
    EXPECT_EQ(*opened, data) << size;
  }
  // The same chunk sealed twice under the same key must still differ in both strings, since only
  // the nonce sets them apart.
  auto one = SealFileTransferChunk(a, b, kTransferID, 0, 0, alice.local, bob.contact, AsBytes("x"));
  auto two = SealFileTransferChunk(a, b, kTransferID, 0, 0, alice.local, bob.contact, AsBytes("x"));
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->Nonce, two->Nonce);
  EXPECT_NE(one->Ciphertext, two->Ciphertext);
}

// Chunk 3 of alice's transfer, opened by bob with one input changed at a time.
TEST_F(FileTransferTest, ChunkTampering) {
  const std::string& a = alice.local.Fingerprint;
  const std::string& b = bob.local.Fingerprint;
  const std::string data = "twelve bytes";
  auto sealed =
      SealFileTransferChunk(a, b, kTransferID, 3, 300, alice.local, bob.contact, AsBytes(data));
  ASSERT_TRUE(sealed);
  // n and ct refer into sealed, and the rows below copy them.
  const std::string& n = sealed->Nonce;
  const std::string& ct = sealed->Ciphertext;

  // A sealer that claims 5 bytes in the associated data but encrypts 12.
  SecretBytes key = DeriveFileTransferKey(a, b, kTransferID, alice.local, bob.contact).value();
  const std::string lyingAAD =
      "{\"transfer_id\":\"" + kTransferID + "\",\"sender_fingerprint\":\"" + a +
      "\",\"recipient_fingerprint\":\"" + b + "\",\"index\":3,\"offset\":300,\"plaintext_size\":5}";
  // The false chunk reuses the honest chunk's nonce, so its row can pass n like the others.
  const Bytes nonce = Base64URLDecode(n).value();
  Bytes lying(data.size() + 16);
  crypto_aead_xchacha20poly1305_ietf_encrypt(lying.data(), nullptr, AsBytes(data).data(),
                                             data.size(), AsBytes(lyingAAD).data(), lyingAAD.size(),
                                             nullptr, nonce.data(), key.data());
  // Dropping the last byte leaves 27 of the 28 bytes (12 of data and 16 of tag), so the part taken
  // as the tag shifts by one byte.
  Bytes shortened = Base64URLDecode(ct).value();
  shortened.pop_back();
  Bytes flipped = Base64URLDecode(ct).value();
  // A single changed bit in the first ciphertext byte is enough for the tag to fail.
  flipped[0] ^= 0x80;
  // size is the length the packet claims. A claim of 11 fails on the tag, because the sealer wrote
  // 12, while the last row's claim of 5 agrees with the false additional data and gets as far as
  // the size check. The 28 sealed bytes make 38 base64 characters, which is why the added padding
  // is reported at byte 38.
  struct Case {
    const char* name;
    std::string sender, recipient, transferID;
    int64_t index, offset, size;
    const records::Contact& peer;
    std::string nonce, ciphertext;
    std::string want;
  } cases[] = {
      {"as sealed", a, b, kTransferID, 3, 300, 12, alice.contact, n, ct, ""},
      {"index", a, b, kTransferID, 4, 300, 12, alice.contact, n, ct, kChunkFailed},
      {"offset", a, b, kTransferID, 3, 301, 12, alice.contact, n, ct, kChunkFailed},
      {"transfer id", a, b, "ffff", 3, 300, 12, alice.contact, n, ct, kChunkFailed},
      {"claimed size", a, b, kTransferID, 3, 300, 11, alice.contact, n, ct, kChunkFailed},
      {"other direction", b, a, kTransferID, 3, 300, 12, alice.contact, n, ct, kChunkFailed},
      {"another peer", a, b, kTransferID, 3, 300, 12, carol.contact, n, ct, kChunkFailed},
      {"another nonce", a, b, kTransferID, 3, 300, 12, alice.contact, Base64URLEncode(Bytes(24, 9)),
       ct, kChunkFailed},
      {"ciphertext changed", a, b, kTransferID, 3, 300, 12, alice.contact, n,
       Base64URLEncode(flipped), kChunkFailed},
      {"ciphertext truncated", a, b, kTransferID, 3, 300, 12, alice.contact, n,
       Base64URLEncode(shortened), kChunkFailed},
      {"ciphertext shorter than the tag", a, b, kTransferID, 3, 300, 12, alice.contact, n,
       Base64URLEncode(Bytes(15)), kChunkFailed},
      {"nonce not base64", a, b, kTransferID, 3, 300, 12, alice.contact, "*" + n.substr(1), ct,
       "decode file-transfer nonce: illegal base64 data at input byte 0"},
      {"nonce of 25 bytes", a, b, kTransferID, 3, 300, 12, alice.contact,
       Base64URLEncode(Bytes(25, 1)), ct, "invalid file-transfer nonce length 25"},
      {"ciphertext not base64", a, b, kTransferID, 3, 300, 12, alice.contact, n, ct + "=",
       "decode file-transfer ciphertext: illegal base64 data at input byte 38"},
      {"size that the sealer lied about", a, b, kTransferID, 3, 300, 5, alice.contact, n,
       Base64URLEncode(lying), "file-transfer plaintext size mismatch"},
  };
  // Bob opens each row with his own identity, so another peer in the row means another shared
  // secret.
  for (const auto& c : cases) {
    auto r = OpenFileTransferChunk(c.sender, c.recipient, c.transferID, c.index, c.offset, c.size,
                                   bob.local, c.peer, c.nonce, c.ciphertext);
    EXPECT_EQ(errorOrEmpty(r), c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(AsText(r.value()), data) << c.name;
    }
    // A stream's kept key judges each chunk as the one-off opening does.
    auto key = FileTransferChunkKey::Derive(c.sender, c.recipient, c.transferID, bob.local, c.peer);
    // Derivation succeeds even in the rows with wrong names or the wrong peer, since these only
    // lead to a different key. The error has to come from Open.
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(errorOrEmpty(key->Open(c.index, c.offset, c.size, c.nonce, c.ciphertext)), c.want)
        << c.name;
  }
}

// One key for a whole stream: its chunks open one-off and the one-off ones open with it, in
// any order, and its nonces are fresh.
TEST_F(FileTransferTest, AKeptKeySealsAndOpensAsTheOneOffFunctions) {
  const std::string& a = alice.local.Fingerprint;
  const std::string& b = bob.local.Fingerprint;
  // Both ends derive once, each with its own identity, and use that key for the rest of the test.
  auto sender = FileTransferChunkKey::Derive(a, b, kTransferID, alice.local, bob.contact);
  auto recipient = FileTransferChunkKey::Derive(a, b, kTransferID, bob.local, alice.contact);
  ASSERT_TRUE(sender && recipient);
  std::vector<SealedFileTransferChunk> sealed;
  for (int64_t i = 0; i < 4; ++i) {
    // The chunks are 100 to 103 bytes long and filled with their own index, so mixing up two of
    // them would show in size and content.
    const Bytes data(static_cast<size_t>(100 + i), static_cast<uint8_t>(i));
    auto kept = sender->Seal(i, i * 65536, data);
    ASSERT_TRUE(kept);
    auto oneOff = OpenFileTransferChunk(a, b, kTransferID, i, i * 65536, 100 + i, bob.local,
                                        alice.contact, kept->Nonce, kept->Ciphertext);
    ASSERT_TRUE(oneOff) << oneOff.error().Text();
    EXPECT_EQ(*oneOff, data);
    sealed.push_back(std::move(*kept));
  }
  EXPECT_NE(sealed[0].Nonce, sealed[1].Nonce);
  // Opening from the last chunk to the first shows that the key keeps no count of chunks; the
  // place of each comes only from the arguments.
  for (int64_t i = 3; i >= 0; --i) {
    auto opened = recipient->Open(i, i * 65536, 100 + i, sealed[static_cast<size_t>(i)].Nonce,
                                  sealed[static_cast<size_t>(i)].Ciphertext);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(opened->size(), static_cast<size_t>(100 + i));
  }
  // The other direction: a chunk sealed by the one-off function, opened with bob's kept key.
  auto oneOff = SealFileTransferChunk(a, b, kTransferID, 7, 7 * 65536, alice.local, bob.contact,
                                      AsBytes("x"));
  ASSERT_TRUE(oneOff);
  auto opened = recipient->Open(7, 7 * 65536, 1, oneOff->Nonce, oneOff->Ciphertext);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(AsText(*opened), "x");
  // Index 6 with the offset of chunk 7 fails although the offset is right, because the index is
  // authenticated separately and not worked out from the offset.
  EXPECT_EQ(errorOrEmpty(recipient->Open(6, 7 * 65536, 1, oneOff->Nonce, oneOff->Ciphertext)),
            kChunkFailed);
}

}  // namespace
}  // namespace norvex::crypto
