/*
 * Measures how long direct messages take between peers on one machine, how many a receiver takes
 * in from concurrent senders, and what the service spends on a counter write, a restore and an
 * idle receipt pass. A BenchPeer ties a profile, a host and a running service together. For the
 * delivery runs, two profiles are introduced, the sender is given the receiver's hint, envelopes
 * are made with the clock paused, and DeliverDirect is then timed. The later benchmarks start a
 * service directly and need no second peer.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/connectivity/service.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/messages/messages.h"
#include "norvex/messages/messages_test_util.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/host.h"

namespace norvex::connectivity {
namespace {

// Advertises nothing: every peer is reached over the live hints its host gives.
class NoResolver final : public Resolver {
 public:
  // A failed lookup does not end a delivery for which live hints exist, so a sender using this
  // resolver needs BenchPeer::knows called before its first delivery.
  Result<dht::VerifiedMailboxAdvertisement> ResolveMailbox(const Context&, std::string_view,
                                                           std::string_view) override {
    return Fail(NewError("none"));
  }
  Result<dht::VerifiedPeerAdvertisement> ResolvePeer(const Context&, std::string_view) override {
    return Fail(NewError("none"));
  }
};

// Members are destroyed in reverse order, so the service goes first, then the host, then the
// profile whose store the service was started on.
struct BenchPeer {
  std::unique_ptr<messages::testing::Profile> profile;
  std::unique_ptr<p2p::host::Host> host;
  std::shared_ptr<Service> svc;

  // The profile and host come first because Service::Start takes raw pointers to both. Every key
  // byte is the seed, so 0x11 gives the same peer identity on each run, and peers that meet need
  // different seeds. Port 0 lets the system choose a free port, so several peers can listen at
  // once.
  BenchPeer(const std::string& name, uint8_t seed, Resolver* resolver) {
    profile = std::move(*messages::testing::OpenProfile(name, seed));
    std::vector<uint8_t> key(p2p::crypto::PrivateKey::kSeedSize, seed);
    host = std::move(*p2p::host::Host::Create(
        {.identity = *p2p::crypto::PrivateKey::FromSeed(key),
         .listenAddrs = {*p2p::host::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}}));
    svc = Service::Start(profile->Store.get(), nullptr, host.get(), resolver, profile->Identity);
    svc->ConfigureStorageKey(profile->StorageKey);
  }
  // The service works on the host through a raw pointer, so it is closed while the host is still
  // open.
  ~BenchPeer() {
    svc->Close();
    host->Close();
  }
  std::string hint() const {
    return host->ListenAddrs().front().ToString() + "/p2p/" + host->ID().String();
  }
  // Creates the message in this peer's store and returns its envelope without delivering it. The
  // recipient must already be a contact, so Introduce has to come first.
  protocol::DirectMessageEnvelope envelopeTo(const BenchPeer& to, int i) const {
    auto contact = messages::GetConversationContact(kCtx, *profile->Store, profile->StorageKey,
                                                    to.profile->Identity.Fingerprint);
    auto sent = messages::Service(*profile->Store, profile->StorageKey)
                    .SendDirect(kCtx, profile->Identity, *contact, Sprintf("message %d", i));
    return sent->Envelope;
  }
  // The lambda holds copies of the fingerprint and address, so it does not depend on the lifetime
  // of peer. Any other fingerprint gets an empty list.
  void knows(const BenchPeer& peer) {
    const std::string fp = peer.profile->Identity.Fingerprint;
    const std::string h = peer.hint();
    svc->ConfigureLocalPeerHintsProvider([fp, h](std::string_view f) -> std::vector<std::string> {
      if (f == fp) return {h};
      return {};
    });
  }
};

// Takes a copy because nth_element reorders its input. With an even count the upper middle value
// is returned: 4, 1, 3, 2 gives index 2 and so 3.
double medianMicros(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Send to acknowledgement of one message, over the connection left open by the last one
// (cold = 0) or after closing every connection to the peer first (cold = 1).
void BM_SendToAck(benchmark::State& state) {
  const bool cold = state.range(0) == 1;
  // Declared before the peers so that it outlives the service holding a pointer to it.
  NoResolver resolver;
  BenchPeer a("ann", 0x11, &resolver);
  BenchPeer b("bob", 0x22, nullptr);
  if (!messages::testing::Introduce(*a.profile, *b.profile)) {
    state.SkipWithError("introduce");
    return;
  }
  a.knows(b);
  std::vector<double> micros;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto envelope = a.envelopeTo(b, i++);
    // The result is dropped because on the first iteration there may be no connection to close.
    if (cold) (void)a.host->ClosePeer(b.host->ID());
    state.ResumeTiming();
    // Each delivery is also timed by hand because the benchmark reports a mean, which a few slow
    // deliveries can pull far from the median.
    const auto started = std::chrono::steady_clock::now();
    auto r = a.svc->DeliverDirect(kCtx, b.profile->Identity.Fingerprint, envelope);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
            .count());
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
  state.counters["median_us"] = medianMicros(micros);
}
// The fixed count bounds the messages stored per run, as every iteration creates one.
BENCHMARK(BM_SendToAck)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond);

// Eight senders deliver to one receiver at once, each over its open connection.
void BM_InboundFromEightSenders(benchmark::State& state) {
  constexpr int kSenders = 8;
  constexpr int kPerSender = 50;
  BenchPeer b("bob", 0x22, nullptr);
  NoResolver resolver;
  std::vector<std::unique_ptr<BenchPeer>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(
        std::make_unique<BenchPeer>(Sprintf("s%d", s), static_cast<uint8_t>(0x40 + s), &resolver));
    if (!messages::testing::Introduce(*senders.back()->profile, *b.profile)) {
      state.SkipWithError("introduce");
      return;
    }
    senders.back()->knows(b);
  }
  int round = 0;
  int64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<protocol::DirectMessageEnvelope>> envelopes(kSenders);
    for (int s = 0; s < kSenders; ++s) {
      for (int i = 0; i < kPerSender; ++i) {
        // Numbering goes on across rounds: round 2 with i = 3 gives 103, so no sender repeats a
        // text.
        envelopes[s].push_back(senders[s]->envelopeTo(b, round * kPerSender + i));
      }
    }
    ++round;
    state.ResumeTiming();
    std::atomic<int64_t> ok = 0;
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
      // s is copied because the loop changes it while threads run. The rest is captured by
      // reference and stays alive until the joins below.
      threads.emplace_back([&, s] {
        for (const auto& e : envelopes[s]) {
          if (senders[s]->svc->DeliverDirect(kCtx, b.profile->Identity.Fingerprint, e)) ++ok;
        }
      });
    }
    for (auto& t : threads) t.join();
    delivered += ok.load();
  }
  // kIsRate divides the total by the elapsed time. A full round adds 8 * 50 = 400 messages, and
  // failed deliveries are left out.
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}
// Wall time is used because the sending happens on other threads, which the main thread's CPU time
// would not include.
BENCHMARK(BM_InboundFromEightSenders)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The runtime account's writes and restore, and the receipt pass.

std::unique_ptr<messages::testing::Profile> benchProfile(uint8_t seed) {
  return std::move(*messages::testing::OpenProfile("bench", seed));
}

// One counter note: the in-memory change and the upsert of the whole counter row.
void BM_CounterNoteWithUpsert(benchmark::State& state) {
  auto profile = benchProfile(0x51);
  auto svc = Service::Start(profile->Store.get(), nullptr, nullptr, nullptr, profile->Identity);
  for (auto _ : state) svc->noteHolePunchPriming(1);
  svc->Close();
}
BENCHMARK(BM_CounterNoteWithUpsert)->Unit(benchmark::kMicrosecond);

// The restore at Start from full tables: the counter row, 16 outcomes and 24 progress rows.
void BM_RestoreAtStart(benchmark::State& state) {
  auto profile = benchProfile(0x52);
  {
    auto svc = Service::Start(profile->Store.get(), nullptr, nullptr, nullptr, profile->Identity);
    // Twenty outcomes and, below, thirty progress rows are more than the 16 and 24 restored, so
    // both tables are full.
    for (int i = 0; i < 20; ++i) {
      svc->noteDeliveryAttempt("fp-" + std::to_string(i));
      svc->noteDeliveryFailure(NewError("unreachable"));
    }
    for (int i = 0; i < 30; ++i) {
      svc->appendFileProgress({.At = Time::Now(),
                               .TransferID = "t-" + std::to_string(i),
                               .Direction = "inbound",
                               .Stage = "receiving",
                               .PeerID = "peer",
                               .Bytes = i,
                               .FileSize = 100,
                               .ChunkIndex = i,
                               .ResumeOffset = i,
                               .Path = "/downloads/file.bin",
                               .Error = ""});
    }
    // The filling service is closed before the timed loop opens others on the same store.
    svc->Close();
  }
  for (auto _ : state) {
    auto svc = Service::Start(profile->Store.get(), nullptr, nullptr, nullptr, profile->Identity);
    benchmark::DoNotOptimize(svc);
    // Close is inside the timed region, so the figure covers a start and a shutdown.
    svc->Close();
  }
}
BENCHMARK(BM_RestoreAtStart)->Unit(benchmark::kMicrosecond);

// The one-second receipt pass when nothing is queued.
void BM_ReceiptTickEmptyQueue(benchmark::State& state) {
  auto profile = benchProfile(0x53);
  std::vector<uint8_t> key(p2p::crypto::PrivateKey::kSeedSize, 0x53);
  auto host = std::move(*p2p::host::Host::Create(
      {.identity = *p2p::crypto::PrivateKey::FromSeed(key),
       .listenAddrs = {*p2p::host::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}}));
  NoResolver resolver;
  auto svc =
      Service::Start(profile->Store.get(), nullptr, host.get(), &resolver, profile->Identity);
  svc->ConfigureStorageKey(profile->StorageKey);
  for (auto _ : state) {
    auto pass = svc->RetryQueuedReceipts(kCtx, Time::Now(), std::chrono::seconds(10), 8, 16);
    if (pass.Err) state.SkipWithError(pass.Err->Text().c_str());
    benchmark::DoNotOptimize(pass);
  }
  svc->Close();
  host->Close();
}
BENCHMARK(BM_ReceiptTickEmptyQueue)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvex::connectivity
