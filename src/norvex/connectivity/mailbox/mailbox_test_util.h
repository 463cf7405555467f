#pragma once

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/test_util.h"
#include "norvex/connectivity/mailbox/mailbox_internal.h"
#include "norvex/connectivity/mailbox/resolver.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/identity/identity.h"
#include "norvex/messages/messages.h"
#include "norvex/messages/messages_test_util.h"

namespace norvex::mailbox {

// The package's own steps, for its tests.
class ServiceInternals {
 public:
  static Result<void> refreshCounts(Service& s, const Context& ctx) { return s.refreshCounts(ctx); }
  static std::string fileDataDir(const Service& s) { return s.fileDataDir(); }
  static void recordResolution(Service& s, std::string_view owner, std::string_view mailbox,
                               const std::optional<Error>& err) {
    s.recordResolution(owner, mailbox, err);
  }
  static void recordError(Service& s, const std::optional<Error>& err) { s.recordError(err); }
  static void noteAccepted(Service& s, std::string_view id, Time at) { s.noteAccepted(id, at); }
  static void noteDuplicate(Service& s, std::string_view id) { s.noteDuplicate(id); }
  static void noteProcessed(Service& s, std::string_view id) { s.noteProcessed(id); }
  static void noteDeleted(Service& s, int64_t n) { s.noteDeleted(n); }
  static Result<void> persistDelegateFetchAttempt(Service& s, const DelegateFetchAttempt& a) {
    return s.persistDelegateFetchAttempt(Context::Background(), a);
  }
  static Result<void> upsertLease(Service& s, const Lease& l) { return s.upsertLease(kCtx, l); }
  static Result<std::optional<Lease>> lookupLease(Service& s, std::string_view offer) {
    return s.lookupLeaseByServiceOffer(kCtx, offer);
  }
  static Duration failureDelay(Service& s, int64_t n) {
    std::shared_lock lock(s.mu_);
    return s.failureDelay(n);
  }
};

// gtest prints the records as their JSON, so a failed comparison reads.
inline void PrintTo(const State& s, std::ostream* os) { *os << ToJSON(s).dump(); }
inline void PrintTo(const QueueItem& item, std::ostream* os) { *os << ToJSON(item).dump(); }
inline void PrintTo(const DelegateFetchAttempt& a, std::ostream* os) { *os << ToJSON(a).dump(); }
inline void PrintTo(const DelegatePublishAttempt& a, std::ostream* os) { *os << ToJSON(a).dump(); }
inline void PrintTo(const AutoPruneAttempt& a, std::ostream* os) { *os << ToJSON(a).dump(); }
inline void PrintTo(const Lease& l, std::ostream* os) { *os << ToJSON(l).dump(); }
inline void PrintTo(const ServedOwner& o, std::ostream* os) { *os << ToJSON(o).dump(); }
inline void PrintTo(const DelegateFetchState& s, std::ostream* os) { *os << ToJSON(s).dump(); }

namespace testing {

// A resolver that answers from a script, in order, and remembers what it was asked. With the
// script used up it answers with fallback, when one is set, else fails.
class ScriptedResolver final : public Resolver {
 public:
  void Push(Result<ResolvedMailbox> answer) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(answer));
  }
  void SetFallback(ResolvedMailbox answer) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(answer);
  }
  std::vector<std::pair<std::string, std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<ResolvedMailbox> ResolveMailbox(const Context&, std::string_view owner,
                                         std::string_view mailbox) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(std::string(owner), std::string(mailbox));
    if (!script_.empty()) {
      auto next = std::move(script_.front());
      script_.pop_front();
      return next;
    }
    if (fallback_) return *fallback_;
    return Fail(NewError("no mailbox advertisement found"));
  }

 private:
  mutable std::mutex mu_;
  std::deque<Result<ResolvedMailbox>> script_;
  std::optional<ResolvedMailbox> fallback_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// Ann, who sends, and Bob, her contact, each with a store of their own, on one manual clock;
// Ann's mailbox service runs over her store.
struct Peers {
  ManualClock clock;
  std::unique_ptr<messages::testing::Profile> ann;
  std::unique_ptr<messages::testing::Profile> bob;
  contacts::Contact bobForAnn;
  std::unique_ptr<Service> mailbox;

  messages::Service annMessages() { return messages::Service(*ann->Store, ann->StorageKey, clock); }

  Result<std::unique_ptr<Service>> start() {
    return Service::Start(kCtx, *ann->Store, ann->StorageKey, ann->Identity, clock);
  }

  Result<messages::StoredMessage> send(std::string_view text) {
    return annMessages().SendDirect(kCtx, ann->Identity, bobForAnn, text);
  }
};

inline Result<std::unique_ptr<Peers>> OpenPeers() {
  auto p = std::make_unique<Peers>();
  auto ann = messages::testing::OpenProfile("ann", 0x11);
  if (!ann) return Fail(ann.error());
  p->ann = std::move(*ann);
  auto bob = messages::testing::OpenProfile("bob", 0x22);
  if (!bob) return Fail(bob.error());
  p->bob = std::move(*bob);
  if (auto r = messages::testing::Introduce(*p->ann, *p->bob); !r) return Fail(r.error());
  auto contact = messages::GetConversationContact(kCtx, *p->ann->Store, p->ann->StorageKey,
                                                  p->bob->Identity.Fingerprint);
  if (!contact) return Fail(contact.error());
  p->bobForAnn = std::move(*contact);
  auto mailbox = p->start();
  if (!mailbox) return Fail(mailbox.error());
  p->mailbox = std::move(*mailbox);
  return p;
}

// Owner O, delegate D and sender S, each with a store of its own, all mutual contacts, on one
// manual clock; O and D run mailbox services over their stores (with opts), O's with the
// direct-message handler.
struct Trio {
  ManualClock clock{Time::FromUnix(1'800'000'000)};
  std::unique_ptr<messages::testing::Profile> o;
  std::unique_ptr<messages::testing::Profile> d;
  std::unique_ptr<messages::testing::Profile> s;
  std::unique_ptr<Service> owner;
  std::unique_ptr<Service> delegate;
  Options opts;

  Result<std::unique_ptr<Service>> start(messages::testing::Profile& p) {
    auto started = Service::Start(kCtx, *p.Store, p.StorageKey, p.Identity, clock, opts);
    if (!started) return Fail(started.error());
    EnvelopeHandlers handlers;
    handlers.ByType[std::string(protocol::kEnvelopeTypeDirectMessage)] =
        NewDirectMessageHandler(*p.Store, p.StorageKey, clock);
    (*started)->ConfigureEnvelopeHandlers(std::move(handlers));
    return started;
  }

  // A real sealed message from S to O.
  Result<protocol::DirectMessageEnvelope> sendToOwner(std::string_view text) {
    auto contact =
        messages::GetConversationContact(kCtx, *s->Store, s->StorageKey, o->Identity.Fingerprint);
    if (!contact) return Fail(contact.error());
    auto sent = messages::Service(*s->Store, s->StorageKey, clock)
                    .SendDirect(kCtx, s->Identity, *contact, text);
    if (!sent) return Fail(sent.error());
    return sent->Envelope;
  }
};

inline Result<std::unique_ptr<Trio>> OpenTrio(Options opts = {}) {
  auto t = std::make_unique<Trio>();
  t->opts = opts;
  for (auto [slot, name, seed] :
       {std::tuple{&t->o, "owner", 0x31}, std::tuple{&t->d, "delegate", 0x32},
        std::tuple{&t->s, "sender", 0x33}}) {
    auto p = messages::testing::OpenProfile(name, static_cast<uint8_t>(seed));
    if (!p) return Fail(p.error());
    *slot = std::move(*p);
  }
  for (auto [a, b] : {std::pair{t->o.get(), t->s.get()}, std::pair{t->o.get(), t->d.get()},
                      std::pair{t->d.get(), t->s.get()}}) {
    if (auto r = messages::testing::Introduce(*a, *b); !r) return Fail(r.error());
  }
  auto owner = t->start(*t->o);
  if (!owner) return Fail(owner.error());
  t->owner = std::move(*owner);
  auto delegate = t->start(*t->d);
  if (!delegate) return Fail(delegate.error());
  t->delegate = std::move(*delegate);
  return t;
}

// For tests: the trio, or the test stops at the first failure to open it.
inline std::unique_ptr<Trio> OpenTrioOrDie(Options opts = {}) {
  auto t = OpenTrio(opts);
  if (!t) {
    std::fprintf(stderr, "open the trio: %s\n", t.error().Text().c_str());
    std::abort();
  }
  return std::move(*t);
}

// Keeps e for its recipient as a row of store with no check and no quota, as a deposit taken
// before deposits were checked, or a payload the owner's own fetch held.
inline Result<std::string> InsertStored(sqlite::Store& store,
                                        const protocol::DirectMessageEnvelope& e, Time at,
                                        std::string_view source = "peer") {
  auto id = messages::MessageID(e);
  if (!id) return Fail(id.error());
  auto encoded = CanonicalJSON(protocol::ToJSON(e));
  if (!encoded) return Fail(encoded.error());
  auto r = store.Exec(kCtx,
                      "INSERT INTO mailbox_messages (owner_fingerprint, message_id, "
                      "sender_fingerprint, recipient_fingerprint, envelope_json, source_peer_id, "
                      "stored_at, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      identity::NormalizeFingerprint(e.RecipientFingerprint), *id,
                      e.SenderFingerprint, e.RecipientFingerprint, AsBytes(*encoded),
                      std::string(source), timeString(at), timeString(at));
  if (!r) return Fail(r.error());
  return *id;
}

// Every column of one queue row as text, NULL as "NULL"; empty when there is no such row.
inline std::vector<std::string> QueueRow(sqlite::Store& store, std::string_view messageID) {
  auto row = store.QueryRow(
      kCtx,
      "SELECT message_id, conversation_id, recipient_fingerprint, state, mailbox_fingerprint, "
      "endpoint_hints_json, CAST(attempt_count AS TEXT), reason, last_error, queued_at, "
      "updated_at, COALESCE(last_attempt_at, 'NULL') FROM mailbox_queue WHERE message_id = ?",
      messageID);
  if (!row) return {};
  std::vector<std::string> out(12);
  if (!row->Scan(out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7], out[8], out[9],
                 out[10], out[11])) {
    return {"<scan failed>"};
  }
  return out;
}

}  // namespace testing
}  // namespace norvex::mailbox
