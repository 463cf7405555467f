/*
 * Times four costs of the connectivity layer: decoding a packet, copying a full State, refreshing
 * one entry of a full peer hint cache, and opening a stream on a live connection until the peer's
 * first byte. The costly setup comes before each timed loop, so that mainly the repeated step is
 * measured. The last two use real resources: a temporary directory, and two loopback hosts in this
 * process.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "norvex/base/json.h"
#include "norvex/connectivity/codec.h"
#include "norvex/connectivity/service.h"

namespace norvex::connectivity {
namespace {

// A direct-message packet of about size bytes on the wire.
std::string packetText(size_t size) {
  protocol::TransportPacket p;
  p.Version = 1;
  p.Kind = "direct_message";
  p.DirectMessage.emplace();
  p.DirectMessage->Version = 1;
  p.DirectMessage->Type = "direct_message";
  p.DirectMessage->SenderFingerprint = std::string(32, 'a');
  p.DirectMessage->RecipientFingerprint = std::string(32, 'b');
  const size_t base = CanonicalJSON(ToJSON(p))->size();
  // One byte is kept back for the newline, so the result is exactly size bytes whenever size
  // exceeds base: with a base of 300, 2048 takes 1747 letters, and 300 + 1747 + 1 is 2048. Smaller
  // sizes get an empty ciphertext.
  p.DirectMessage->Ciphertext = std::string(size > base ? size - base - 1 : 0, 'C');
  return *CanonicalJSON(ToJSON(p)) + "\n";
}

void BM_DecodeTransportPacket(benchmark::State& state) {
  const std::string text = packetText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto reader = PacketReader::OverText(text);
    auto p = decodeTransportPacket(reader, kPacketReadBound);
    if (!p) state.SkipWithError(p.error().Text().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeTransportPacket)->Arg(2 << 10)->Arg(1 << 20);

// The copy an interface refresh takes, with every list at its cap.
void BM_StateCopy(benchmark::State& state) {
  auto svc = Service::Start(nullptr, nullptr, nullptr, nullptr, records::LocalIdentity{});
  State full = svc->State();
  AttemptOutcome outcome;
  outcome.Kind = "dm";
  // Strings of 32 characters and more do not fit the inline buffer of the usual standard
  // libraries, so copying them allocates.
  outcome.Target = std::string(32, 'f');
  outcome.PeerID = std::string(52, 'p');
  outcome.Result = "direct";
  full.RecentOutcomes.assign(kRecentOutcomesCap, outcome);
  FileProgressEvent progress;
  progress.TransferID = std::string(32, 't');
  progress.Stage = "downloading";
  progress.Path = "/home/user/Downloads/some file.bin";
  full.RecentFileProgress.assign(kRecentFileProgressCap, progress);
  SharedLibraryActivityEvent activity;
  activity.Kind = "browse";
  activity.PeerLabel = "Alice";
  full.RecentSharedLibraryActivity.assign(kRecentSharedLibraryActivityCap, activity);
  for (auto _ : state) {
    State copy = full;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StateCopy);

// One remember with the cache at its 128 entries: update, trim, snapshot and the file rewrite.
void BM_RememberPeerHintsAt128(benchmark::State& state) {
  // mkdtemp replaces the XXXXXX in place, so after the call pattern is the path of the new
  // directory.
  std::string pattern = (std::filesystem::temp_directory_path() / "norvex-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return state.SkipWithError("mkdtemp");
  auto svc = Service::Start(nullptr, nullptr, nullptr, nullptr, records::LocalIdentity{});
  svc->ConfigureFileDataDir(pattern);
  const std::string hint =
      "/ip4/192.0.2.1/tcp/4001/p2p/12D3KooWJWoaqZhDaoEFshF7Rh1bpY9ohihFhzcW6d69Lr2NASuq";
  // Filled outside the timed loop, which then cycles through the same 128 keys, so each timed call
  // updates a known entry and adds no new one.
  for (int i = 0; i < 128; ++i) svc->RememberPeerHints("fp-" + std::to_string(i), {hint});
  int n = 0;
  for (auto _ : state) svc->RememberPeerHints("fp-" + std::to_string(n++ % 128), {hint});
  std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_RememberPeerHintsAt128)->Unit(benchmark::kMicrosecond);

// The seed is the byte n repeated, so different n give different peer ids. Port 0 lets the system
// pick a free port; the real address has to be read from ListenAddrs.
std::unique_ptr<p2p::host::Host> benchHost(uint8_t n) {
  std::vector<uint8_t> seed(p2p::crypto::PrivateKey::kSeedSize, n);
  auto h = p2p::host::Host::Create(
      {.identity = *p2p::crypto::PrivateKey::FromSeed(seed),
       .listenAddrs = {*p2p::host::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")},
       .dialFromListenPort = false});
  return h ? std::move(*h) : nullptr;
}

// From asking for a stream on an open connection to the first byte of the peer's answer.
void BM_OpenLimitedStreamToFirstByte(benchmark::State& state) {
  auto a = benchHost(1);
  auto b = benchHost(2);
  (void)b->SetStreamHandler("/bench/hello", [](p2p::host::Stream s) {
    const uint8_t hello = 'h';
    (void)s.Write(std::span(&hello, 1));
    (void)s.Close();
  });
  auto svc = Service::Start(nullptr, nullptr, a.get(), nullptr, records::LocalIdentity{});
  // Connected before timing starts, so the loop measures the stream and not the dial.
  if (!a->Connect(Context::Background(), b->ID(), b->ListenAddrs())) {
    return state.SkipWithError("connect");
  }
  for (auto _ : state) {
    auto opened = svc->openLimitedStream(Context::Background(), b->ID(), "/bench/hello", "bench",
                                         std::chrono::seconds(10));
    if (!opened) return state.SkipWithError(opened.error().Text().c_str());
    uint8_t byte = 0;
    auto n = opened->Stream.Read(std::span(&byte, 1));
    if (!n || *n != 1) return state.SkipWithError("read");
    (void)opened->Stream.Close();
  }
  svc->Close();
}
BENCHMARK(BM_OpenLimitedStreamToFirstByte)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvex::connectivity
