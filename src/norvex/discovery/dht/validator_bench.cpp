/*
 * Measures what it costs to validate a peer record and a mailbox record, and to select among eight
 * peer records. Identities, key and signed value are built before the timed loop, so signing is
 * not part of the figures. The manual clock stands still at the time of signing, which keeps the
 * records valid however long a run takes.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "norvex/base/json.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/discovery/dht/advertisements_test_util.h"
#include "norvex/discovery/dht/keys.h"
#include "norvex/discovery/dht/validator.h"

namespace norvex::dht {
namespace {

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A peer advertisement as the DHT service publishes it: four address hints, five capabilities.
Bytes publishedPeerValue(const identity::LocalIdentity& who, const Clock& clock) {
  std::vector<std::string> caps(kBaseCapabilities.begin(), kBaseCapabilities.end());
  caps.emplace_back(kCapabilityKadDHT);
  const std::string id = "/p2p/12D3KooWLr1cFy3c5ysZzvRxx8GQGkWpUEnbM5sTZyx3DBcHTN4B";
  auto signedRecord = signPeerAdvertisement(
      who,
      {"/ip4/203.0.113.7/tcp/4001" + id, "/ip4/203.0.113.7/udp/4001/quic-v1" + id,
       "/ip6/2001:db8::7/tcp/4001" + id,
       "/ip4/198.51.100.1/tcp/4001/p2p/12D3KooWRelayRelayRelayRelayRelayRelayRelayRelayRel/"
       "p2p-circuit" +
           id},
      caps, kAdvertisementTTL, clock);
  return bytesOf(CanonicalJSON(ToJSON(signedRecord.value())).value());
}

// One Validate of each kind: a JSON decode, one Ed25519 verification, the key binding.
void BM_ValidatePeer(benchmark::State& state) {
  const auto alice = testing::MakeIdentity("Alice", 1);
  const ManualClock clock(Time::FromUnix(testing::kNowUnix));
  const advertisementValidator validator(clock);
  const std::string key = PeerKey("norvex/v1", alice.Fingerprint);
  const Bytes value = publishedPeerValue(alice, clock);
  for (auto _ : state) {
    auto r = validator.Validate(key, value);
    // A failed validation can return early, so its time would say little; the run is marked as an
    // error instead of reporting it.
    if (!r) state.SkipWithError(r.error().Text().c_str());
    // Keeps the optimiser from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidatePeer);

// Alice signs as owner and Bob's public key names the mailbox, so the key must list the
// fingerprints in that order. This kind compares two fingerprints where the peer kind compares
// one.
void BM_ValidateMailbox(benchmark::State& state) {
  const auto alice = testing::MakeIdentity("Alice", 1);
  const auto bob = testing::MakeIdentity("Bob", 2);
  const ManualClock clock(Time::FromUnix(testing::kNowUnix));
  const advertisementValidator validator(clock);
  const std::string key = MailboxKey("norvex/v1", alice.Fingerprint, bob.Fingerprint);
  auto signedRecord = SignMailboxAdvertisement(
      alice, bob.IdentityPublicKey,
      {"/ip4/198.51.100.9/tcp/4002/p2p/12D3KooWLr1cFy3c5ysZzvRxx8GQGkWpUEnbM5sTZyx3DBcHTN4B"},
      kAdvertisementTTL, clock);
  const Bytes value = bytesOf(CanonicalJSON(ToJSON(signedRecord.value())).value());
  for (auto _ : state) {
    auto r = validator.Validate(key, value);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateMailbox);

// The router's choice among the records a get gathered: one full validation per value.
void BM_SelectAmongEight(benchmark::State& state) {
  const auto alice = testing::MakeIdentity("Alice", 1);
  const ManualClock clock(Time::FromUnix(testing::kNowUnix));
  const advertisementValidator validator(clock);
  const std::string key = PeerKey("norvex/v1", alice.Fingerprint);
  // Eight copies of one record: each later value ties on the issue time and is compared with the
  // chosen one to its last byte, the longest path through the tie-break. Index 0 stays chosen.
  const std::vector<Bytes> values(8, publishedPeerValue(alice, clock));
  for (auto _ : state) {
    auto r = validator.Select(key, values);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Counts records, not calls: ten iterations are 80 items, so the rate can be set beside those of
  // the single validations.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_SelectAmongEight);

}  // namespace
}  // namespace norvex::dht
