#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/channels/exchange/body_sealing.h"
#include "norvex/crypto/test_peers.h"
#include "norvex/protocol/channel_transport_message.h"

// A channel transport message as a peer hands it over: whatever decodes must re-encode to text
// that decodes to the same record, and the receiving checks (signature, proof, body opening)
// must fail cleanly, never crash, on whatever the record holds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvex;
  // The keys of the sealing vectors' sender and first recipient, so that the sealed seed input
  // opens all the way through.
  auto peer = [](std::string_view seed, std::string_view device) {
    return crypto::testing::MakeTestPeer("peer", *HexDecode(seed), *HexDecode(device));
  };
  static const crypto::testing::TestPeer sender =
      peer("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
           "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
  static const crypto::testing::TestPeer reader =
      peer("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f",
           "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f");

  protocol::ChannelTransportMessage m;
  if (!DecodeJSON(std::string_view(reinterpret_cast<const char*>(data), size), m)) return 0;
  auto text = CanonicalJSON(protocol::ToJSON(m));
  if (!text) std::abort();
  protocol::ChannelTransportMessage again;
  if (!DecodeJSON(*text, again) || !(again == m)) std::abort();

  channels::Member member;
  member.Fingerprint = sender.local.Fingerprint;
  member.IdentityPublicKey = sender.local.IdentityPublicKey;
  member.DevicePublicKey = sender.local.Device.PublicKey;
  (void)exchange::verifyTransportPayloadSignature(member, m);
  (void)exchange::validateTransportMembershipProof("QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI",
                                                   m);
  (void)exchange::decryptTransportBody(reader.local, member, m);
  return 0;
}
