// Two application objects on loopback: a direct message to its acknowledgement over a warm and a
// cold connection, a contact request to its decision, and one mailbox route publication with
// 1, 4 and 16 delegates.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/bench_test_util.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::app {
namespace {

using testing::eventually;
using testing::Profile;
using testing::quietLoopback;
using testing::report;
using testing::since;

// A and B open on loopback, each the other's contact, both advertised in the DHT.
struct Pair {
  Profile a{"ann", testing::OfflineNetwork};
  Profile b{"bob", testing::OfflineNetwork};
  // Empty when the pair is ready. A constructor cannot return a failure, so each benchmark checks
  // this before it uses the profiles.
  std::string error;

  Pair() {
    // b is not opened when a fails; joining the two texts saves asking which one it was.
    if (!a.open(quietLoopback(), true) || !b.open(quietLoopback(), true)) {
      error = a.openError + b.openError;
      return;
    }
    // Both invites exist before either is accepted, and each goes to the other side, because
    // AcceptInvite refuses a node's own.
    auto fromA = a.app->CreateInvite("dm");
    auto fromB = b.app->CreateInvite("dm");
    if (!fromA || !fromB) {
      error = "create invites";
      return;
    }
    // The chain stops at the first failure, so neither side is advertised before both have stored
    // the other as a contact.
    if (!b.app->AcceptInvite(kCtx, fromA->InviteString) ||
        !a.app->AcceptInvite(kCtx, fromB->InviteString) || !a.publishSelf() || !b.publishSelf()) {
      error = "introduce the pair";
    }
  }
};

// SendDirectMessage returns once the receiver's acknowledgement is in (or the attempt failed);
// cold drops the connection before each send, so that every message dials anew.
void BM_DirectMessageToAck(benchmark::State& state) {
  const bool cold = state.range(0) == 1;
  Pair pair;
  if (!pair.error.empty()) return state.SkipWithError(pair.error.c_str());
  const std::string bFP = pair.b.fingerprint();
  auto& aHost = pair.a.app->DHT()->Host();
  const auto bID = pair.b.app->DHT()->Host().ID();
  // One message first, so that the warm case has its connection and streams set up.
  if (!pair.a.app->SendDirectMessage(kCtx, bFP, "warm up")) return state.SkipWithError("warm up");
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    // The connection is closed from both ends and the results are ignored: a side that has already
    // lost it is in the wanted state. The pause keeps this out of the library's timing.
    if (cold) {
      state.PauseTiming();
      (void)aHost.ClosePeer(bID);
      (void)pair.b.app->DHT()->Host().ClosePeer(aHost.ID());
      state.ResumeTiming();
    }
    // Each sample has its own clock, started after the connection was dropped, so it covers the
    // send alone.
    const auto start = std::chrono::steady_clock::now();
    auto sent = pair.a.app->SendDirectMessage(kCtx, bFP, Sprintf("message %d", n++));
    ms.push_back(since(start));
    if (!sent) return state.SkipWithError(sent.error().Text().c_str());
    state.PauseTiming();
    // A send whose delivery failed still returns the stored message, so the state is read from A's
    // store. Without this check a quick failure would pass for a quick delivery.
    const bool delivered =
        pair.a.deliveryState(sent->Message.MessageID) == messages::kStateDelivered;
    // The timer runs again before the result is looked at, so both ways out of this step leave it
    // running.
    state.ResumeTiming();
    if (!delivered) return state.SkipWithError("not delivered");
  }
  report(state, std::move(ms));
}
BENCHMARK(BM_DirectMessageToAck)
    ->ArgName("cold")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// From A's send to the message's arrival on B's event queue, which is when B's window can show
// it: the wake is what the window posts its drain from.
void BM_DirectMessageToReceiverEvent(benchmark::State& state) {
  Pair pair;
  if (!pair.error.empty()) return state.SkipWithError(pair.error.c_str());
  const std::string bFP = pair.b.fingerprint();
  if (!pair.a.app->SendDirectMessage(kCtx, bFP, "warm up")) return state.SkipWithError("warm up");
  EventQueue& events = pair.b.app->Events();
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  // The flag is what keeps a wake from getting lost: one that comes between a drain and the wait
  // finds nobody waiting, but the wait then sees woken set and returns at once.
  events.SetWake([&] {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  });
  // True once B's queue told of the message with this id, within 10 s.
  auto arrived = [&](const std::string& id) {
    // Fixed once for the call, so wakes for other events do not extend the 10 seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // Drains before waiting, because the event may already be queued when the send returns.
      // Events that do not match are dropped, among them what setup and the warm-up message left
      // behind.
      for (const auto& event : events.Drain().Events) {
        const auto* stored = std::get_if<MessageStored>(&event);
        if (stored != nullptr && stored->Message.MessageID == id) return true;
      }
      std::unique_lock lock(mu);
      if (!cv.wait_until(lock, until, [&] { return woken; })) return false;
      // Cleared under the lock and before the next drain. A wake after this point sets it again,
      // so an event that misses that drain still ends the next wait.
      woken = false;
    }
  };
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto sent = pair.a.app->SendDirectMessage(kCtx, bFP, Sprintf("message %d", n++));
    if (!sent) return state.SkipWithError(sent.error().Text().c_str());
    if (!arrived(sent->Message.MessageID)) return state.SkipWithError("no event at B");
    // The send includes the delivery attempt, so the sample ends at the later of two moments: the
    // send's return and the event's being found in B's queue.
    ms.push_back(since(start));
  }
  // The wake refers to mu, cv and woken, which are destroyed before pair, so it is taken off the
  // queue while they still exist.
  events.SetWake({});
  report(state, std::move(ms));
}
BENCHMARK(BM_DirectMessageToReceiverEvent)->Iterations(200)->Unit(benchmark::kMillisecond);

// From B's send of a request to B's seeing A's acceptance, A accepting as soon as it sees it.
void BM_ContactRequestToDecision(benchmark::State& state) {
  Pair pair;
  if (!pair.error.empty()) return state.SkipWithError(pair.error.c_str());
  const std::string aFP = pair.a.fingerprint();
  const auto aRequests = pair.a.requests();
  const auto bRequests = pair.b.requests();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto sent = pair.b.app->SendContactRequest(kCtx, aFP, "");
    if (!sent) return state.SkipWithError(sent.error().Text().c_str());
    // Both sides keep the request under the same id, so this one serves for A's lookup, A's
    // acceptance and B's lookup.
    const std::string id = sent->Request.RequestID;
    if (!eventually([&] { return aRequests.Lookup(kCtx, id).has_value(); })) {
      return state.SkipWithError("request not received");
    }
    // Success here means that A stored its decision; a failed delivery is merely logged. That is
    // why B's own record is awaited next.
    if (!pair.a.app->AcceptContactRequest(kCtx, id)) return state.SkipWithError("accept");
    // B has had the request since it sent it, so finding it proves nothing; the state has to have
    // become accepted.
    if (!eventually([&] {
          auto r = bRequests.Lookup(kCtx, id);
          return r && r->State == contactrequests::kStateAccepted;
        })) {
      return state.SkipWithError("decision not received");
    }
    ms.push_back(since(start));
  }
  report(state, std::move(ms));
}
BENCHMARK(BM_ContactRequestToDecision)->Iterations(50)->Unit(benchmark::kMillisecond);

// The running DHT service, counting the records put, with the delegates' peer advertisements
// answered from memory: the delegates are identities, not running peers.
class CountingDHT final : public ServiceDHT {
 public:
  using ServiceDHT::ServiceDHT;
  std::atomic<int> puts = 0;
  std::vector<std::string> delegates;

  Result<dht::VerifiedPeerAdvertisement> ResolvePeer(const Context& ctx,
                                                     std::string_view fingerprint) override {
    // Fingerprints are compared as given. One that is not in the list, such as that of the running
    // peer, goes to the real service.
    if (std::ranges::find(delegates, fingerprint) == delegates.end()) {
      return ServiceDHT::ResolvePeer(ctx, fingerprint);
    }
    // Filled in by hand with the fingerprint and one address; the other fields keep their
    // defaults, and no record is fetched.
    dht::VerifiedPeerAdvertisement ad;
    ad.Fingerprint = std::string(fingerprint);
    ad.Signed.Payload.AddressHints = {"/ip4/127.0.0.1/tcp/4001"};
    return ad;
  }
  Result<dht::VerifiedMailboxAdvertisement> PublishMailbox(const Context& ctx) override {
    // Counted before the call, here and in the two methods below, so a put that fails counts as
    // well.
    ++puts;
    return ServiceDHT::PublishMailbox(ctx);
  }
  Result<dht::VerifiedMailboxAdvertisement> PublishMailboxAdvertisement(
      const Context& ctx, const protocol::SignedMailboxAdvertisement& record) override {
    ++puts;
    return ServiceDHT::PublishMailboxAdvertisement(ctx, record);
  }
  Result<dht::VerifiedMailboxIndexAdvertisement> PublishMailboxIndex(
      const Context& ctx, const protocol::SignedMailboxIndexAdvertisement& record) override {
    ++puts;
    return ServiceDHT::PublishMailboxIndex(ctx, record);
  }
};

void BM_PublishMailboxToDHT(benchmark::State& state) {
  const int delegates = static_cast<int>(state.range(0));
  Profile peer{"bob", testing::OfflineNetwork};
  if (!peer.open(quietLoopback(), true)) return state.SkipWithError(peer.openError.c_str());
  // Empty until startDHT runs inside owner.open. Declared before owner, so it outlives the
  // application that uses the same object.
  std::shared_ptr<CountingDHT> counting;
  Options o = quietLoopback();
  o.startDHT = [&counting](
                   const Context& ctx, const config::Config& cfg,
                   const identity::LocalIdentity& local) -> Result<std::shared_ptr<DHTHandle>> {
    // Port 0 lets the system choose a free port, so the service does not collide with the peer's.
    auto service = dht::Service::Start(ctx, cfg, local,
                                       dht::StartOptions{.listenAddrs = {"/ip4/127.0.0.1/tcp/0"}});
    if (!service) return Fail(service.error());
    // The started service is moved into the counting class through the inherited constructor, and
    // application and benchmark then share that one object.
    counting = std::make_shared<CountingDHT>(std::move(*service));
    return std::shared_ptr<DHTHandle>(counting);
  };
  Profile owner{"ann", testing::OfflineNetwork};
  if (!owner.open(std::move(o), true)) return state.SkipWithError(owner.openError.c_str());
  const auto peerState = peer.app->DHT()->State();
  std::string address;
  for (const auto& a : peerState.ListenAddresses) {
    if (a.find("/p2p/") != std::string::npos) address = a;
  }
  if (address.empty()) address = peerState.ListenAddresses.front() + "/p2p/" + peerState.PeerID;
  if (!owner.app->AddDHTBootstrapPeer(kCtx, address)) return state.SkipWithError("bootstrap");
  for (int i = 0; i < delegates; ++i) {
    // Each delegate gets its own seed: with 16 of them, 0x60 to 0x6f, which fits the byte. The
    // owner learns of them as contacts through an invite, without any of them running.
    auto who = invites::testing::MakeIdentity(Sprintf("d%d", i), static_cast<uint8_t>(0x60 + i));
    auto text = invites::GenerateDirectMessageStringWithBootstrap(Duration(0), {}, who);
    if (!text || !owner.app->AcceptInvite(kCtx, *text)) return state.SkipWithError("contact");
    counting->delegates.push_back(who.Fingerprint);
  }
  // A copy is changed and handed to UpdateConfig; the configuration in use is not edited in place.
  auto cfg = *owner.app->Config();
  cfg.Mailbox.Delegates = counting->delegates;
  if (!owner.app->UpdateConfig(cfg)) return state.SkipWithError("configure delegates");
  // Repeated until a publication succeeds, so that setup still settling does not end up in the
  // samples.
  if (!eventually([&] { return owner.app->PublishMailboxToDHT(kCtx).has_value(); })) {
    return state.SkipWithError("first publish");
  }
  std::vector<double> ms;
  int runs = 0;
  // Drops the puts of the setup and of the first publication, which would raise the average per
  // run.
  counting->puts = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto published = owner.app->PublishMailboxToDHT(kCtx);
    ms.push_back(since(start));
    if (!published) return state.SkipWithError(published.error().Text().c_str());
    ++runs;
  }
  // 20 runs with 60 puts would give 3. The lower bound of 1 avoids a division by zero when the
  // loop has not run.
  state.counters["puts_per_run"] = static_cast<double>(counting->puts) / std::max(runs, 1);
  report(state, std::move(ms));
}
BENCHMARK(BM_PublishMailboxToDHT)
    ->ArgName("delegates")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex::app
