// Three application objects on loopback, A and C each B's contact, C serving B's mailbox: one
// deposit from A at C, and B's fetch of 32 from C with their import and acknowledgement; and the
// delegate's search for a revocation over a 10,000-message conversation with the owner.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/bench_test_util.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/crypto/direct_messages.h"

namespace norvex::app {
namespace {

using testing::Profile;
using testing::quietLoopback;
using testing::report;
using testing::since;

std::string listenAddress(const Profile& p) {
  const auto& host = p.app->DHT()->Host();
  return host.ListenAddrs().front().String() + "/p2p/" + host.ID().String();
}

// A, B and C on loopback; A–B and C–B contacts; C serves B. network false opens them without
// DHT discovery and connectivity.
struct Trio {
  Profile a{"ann", testing::OfflineNetwork};
  Profile b{"bob", testing::OfflineNetwork};
  Profile c{"cat", testing::OfflineNetwork};
  std::string error;

  explicit Trio(bool network = true) {
    for (Profile* p : {&a, &b, &c}) {
      if (!p->open(quietLoopback(), network)) {
        error = p->name + ": " + p->openError;
        return;
      }
    }
    if (!testing::Introduce(a, b) || !testing::Introduce(c, b)) {
      error = "introduce the profiles";
      return;
    }
    if (network && (!a.publishSelf() || !b.publishSelf() || !c.publishSelf())) {
      error = "publish the profiles";
      return;
    }
    if (auto served = c.app->AddMailboxServedOwner(kCtx, b.fingerprint()); !served) {
      error = served.error().Text();
    }
  }

  // n messages from `from` to `to`, sealed outside any timing.
  static Result<std::vector<protocol::DirectMessageEnvelope>> seal(const Profile& from,
                                                                   const Profile& to, int n,
                                                                   std::string_view text) {
    auto contact = messages::GetConversationContact(kCtx, from.app->Store(), from.storageKey(),
                                                    to.fingerprint());
    if (!contact) return Fail(contact.error());
    std::vector<protocol::DirectMessageEnvelope> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
      auto e =
          crypto::SealDirect(from.app->Identity(), *contact,
                             AsBytes(Sprintf("%s %d, as long as a short message is", text, i)));
      if (!e) return Fail(e.error());
      out.push_back(std::move(*e));
    }
    return out;
  }
};

constexpr int kDeposits = 200;

// A's deposit of one new sealed message for B at C, to C's "stored", over a warm connection.
void BM_MailboxDeposit(benchmark::State& state) {
  Trio t;
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  auto envelopes = Trio::seal(t.a, t.b, kDeposits + 1, "deposit");
  if (!envelopes) return state.SkipWithError(envelopes.error().Text().c_str());
  auto client = t.a.app->MailboxClient();
  if (!client) return state.SkipWithError("no mailbox client");
  const std::string bFP = t.b.fingerprint();
  const std::string cFP = t.c.fingerprint();
  const std::vector<std::string> hints{listenAddress(t.c)};
  // The first one sets up the connection.
  if (!client->DepositEnvelopeViaMailbox(kCtx, bFP, cFP, hints, envelopes->back())) {
    return state.SkipWithError("warm up");
  }
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto stored = client->DepositEnvelopeViaMailbox(kCtx, bFP, cFP, hints, (*envelopes)[i++]);
    ms.push_back(since(start));
    if (!stored) return state.SkipWithError(stored.error().Text().c_str());
  }
  report(state, std::move(ms));
}
BENCHMARK(BM_MailboxDeposit)->Iterations(kDeposits)->Unit(benchmark::kMillisecond);

constexpr int kFetchBatch = 32;
constexpr int kFetches = 20;

// B's fetch of 32 messages from A held at C: the exchange, each one opened and stored, and C
// told to delete them; with followups, also each one's follow-up (the "mailbox_imported"
// receipt to A, the event).
void BM_MailboxFetch32(benchmark::State& state) {
  const bool followUps = state.range(0) == 1;
  Trio t;
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  auto envelopes = Trio::seal(t.a, t.b, kFetchBatch * (kFetches + 1), "fetched");
  if (!envelopes) return state.SkipWithError(envelopes.error().Text().c_str());
  auto client = t.b.app->MailboxClient();
  if (!client) return state.SkipWithError("no mailbox client");
  if (!followUps) client->ConfigureFollowUp({});
  const std::string aPeer = t.a.app->DHT()->Host().ID().String();
  const std::string bFP = t.b.fingerprint();
  const std::string cFP = t.c.fingerprint();
  const std::vector<std::string> hints{listenAddress(t.c)};
  mailbox::Service& delegate = t.c.app->MailboxService();
  size_t next = 0;
  auto fill = [&]() -> bool {
    for (int i = 0; i < kFetchBatch; ++i) {
      if (!delegate.StoreIncoming(kCtx, aPeer, (*envelopes)[next++])) return false;
    }
    return true;
  };
  // The first one sets up the connection.
  if (!fill() || client->FetchMailbox(kCtx, bFP, cFP, hints, kFetchBatch).Err) {
    return state.SkipWithError("warm up");
  }
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    const bool filled = fill();
    state.ResumeTiming();
    if (!filled) return state.SkipWithError("store at the delegate");
    const auto start = std::chrono::steady_clock::now();
    mailbox::FetchOutcome fetched = client->FetchMailbox(kCtx, bFP, cFP, hints, kFetchBatch);
    ms.push_back(since(start));
    if (fetched.Err) return state.SkipWithError(fetched.Err->Text().c_str());
    if (fetched.Processed.size() != kFetchBatch || fetched.Acknowledged != kFetchBatch) {
      return state.SkipWithError("not all fetched");
    }
  }
  report(state, std::move(ms));
}
BENCHMARK(BM_MailboxFetch32)
    ->ArgName("followups")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kFetches)
    ->Unit(benchmark::kMillisecond);

constexpr int kConversation = 10000;

// C's pass over its accepted lease from B: the search of the 10,000 messages with B for a
// revocation, which finds none (every hundredth message is another invite of B's).
void BM_AcceptPendingMailboxLeaseRevokes10000(benchmark::State& state) {
  Trio t(false);
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  auto offer = t.c.app->CreateMailboxServiceOfferInvite(Duration::zero());
  if (!offer) return state.SkipWithError(offer.error().Text().c_str());
  if (!t.b.app->AcceptMailboxServiceOfferInvite(kCtx, offer->InviteString)) {
    return state.SkipWithError("accept the offer");
  }
  auto lease = t.b.app->CreateMailboxLeaseInvite(kCtx, t.c.fingerprint(), Duration::zero());
  if (!lease) return state.SkipWithError(lease.error().Text().c_str());
  if (!t.c.app->AcceptMailboxLeaseInvite(kCtx, lease->InviteString)) {
    return state.SkipWithError("accept the lease");
  }
  auto invite = t.b.app->CreateInvite("dm");
  if (!invite) return state.SkipWithError(invite.error().Text().c_str());
  auto contact =
      messages::GetConversationContact(kCtx, t.b.app->Store(), t.b.storageKey(), t.c.fingerprint());
  if (!contact) return state.SkipWithError(contact.error().Text().c_str());
  const messages::Service inbox = t.c.messages();
  for (int i = 0; i < kConversation; ++i) {
    const std::string body =
        i % 100 == 0 ? invite->InviteString : Sprintf("message %d of a long conversation", i);
    auto e = crypto::SealDirect(t.b.app->Identity(), *contact, AsBytes(body));
    if (!e) return state.SkipWithError(e.error().Text().c_str());
    if (!inbox.ReceiveDirect(kCtx, t.c.app->Identity(), *e)) {
      return state.SkipWithError("receive");
    }
  }
  for (auto _ : state) {
    auto applied = t.c.app->AcceptPendingMailboxLeaseRevokes(kCtx);
    if (!applied) return state.SkipWithError(applied.error().Text().c_str());
    if (!applied->empty()) return state.SkipWithError("a revocation was applied");
  }
}
BENCHMARK(BM_AcceptPendingMailboxLeaseRevokes10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex::app
