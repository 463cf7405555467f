/*
 * Measures the two ends of an invite's life: making a contact invite with its QR forms, and
 * checking a large channel invite from its text. Setup such as identities, roster and directory
 * stays outside the timed loops, so the figures cover the generator or Parse alone.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "norvex/invites/invites.h"
#include "norvex/invites/invites_internal.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::invites {
namespace {

using namespace std::chrono_literals;

// Makes a new directory on each call; the caller has to remove it.
std::string tempDir() {
  char tmpl[] = "/tmp/invites_bench.XXXXXX";
  return mkdtemp(tmpl);
}

// A contact invite as the user makes one: signed, drawn as ASCII and written as a PNG image.
void BM_GenerateContactInviteWithPNG(benchmark::State& state) {
  const auto alice = testing::MakeIdentity("Alice", 1);
  const std::string dir = tempDir();
  const std::vector<std::string> peers = {std::string(testing::kPeerA)};
  for (auto _ : state) {
    auto b = GenerateDirectMessageWithBootstrap(dir, 24h, peers, alice);
    if (!b) state.SkipWithError(b.error().Text().c_str());
    benchmark::DoNotOptimize(b);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GenerateContactInviteWithPNG);

// The heaviest invite a receiver checks: a channel invite with a signed roster of 20 members.
void BM_ParseChannelInvite20Members(benchmark::State& state) {
  const auto alice = testing::MakeIdentity("Alice", 1);
  std::vector<ChannelInviteMember> roster;
  for (int i = 0; i < 20; ++i) {
    roster.push_back(testing::MemberOf(
        testing::MakeIdentity(std::string(1, static_cast<char>('a' + i)), 20 + i)));
  }
  // The hash must cover the same roster that goes into the invite, or Parse would refuse the text
  // with a hash mismatch.
  const std::string hash = channelInviteMemberHash(alice.Fingerprint, alice.IdentityPublicKey,
                                                   alice.Device.PublicKey, roster);
  const std::string dir = tempDir();
  auto b =
      GenerateChannel(dir, 24h, alice, "0123456789abcdef0123456789abcdef", "general", "pw", true,
                      "0011223344556677", 3, 2, hash, "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc",
                      roster, roster[0].Fingerprint, "", "", 0, 0, {});
  // Parsing needs only the text, so the directory can go before the result is checked, which also
  // cleans up when generation failed.
  std::filesystem::remove_all(dir);
  if (!b) {
    state.SkipWithError(b.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto v = Parse(b->InviteString);
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
  // Throughput is counted in bytes of invite text: iterations times the length of the one string
  // that is parsed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b->InviteString.size()));
}
BENCHMARK(BM_ParseChannelInvite20Members);

}  // namespace
}  // namespace norvex::invites
