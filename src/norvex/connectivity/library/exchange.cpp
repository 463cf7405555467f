/*
 * Carries shared-library questions and answers between contacts, in both roles. The asking side
 * registers a waiter under the request id, delivers the sealed query and sleeps on the waiter's
 * condition variable; the answer comes in through the result handler, which fills the waiter's
 * slot and wakes it. The answering side opens and checks a query, acknowledges it, asks the
 * service's provider and queues the reply on the task group. The two sides meet only in the waiter
 * map, guarded by its own mutex, while each waiter's result has a second one.
 */
#include "norvex/connectivity/library/exchange.h"

#include <utility>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/contacts/contacts.h"
#include "norvex/crypto/direct_messages.h"

namespace norvex::library {
namespace {

// Both the fingerprint in a slot and the one of an answering sender pass through here, so "ABCDEF"
// and " abcdef " compare equal.
std::string normalFingerprint(std::string_view fingerprint) {
  return ToLower(TrimSpace(fingerprint));
}

// A message id that cannot be computed is acknowledged empty.
std::string messageIDOf(const protocol::DirectMessageEnvelope& envelope) {
  auto id = crypto::MessageID(envelope);
  return id ? *id : std::string();
}

}  // namespace

// A zero or negative wait falls back to the default of 45 seconds, so a round trip does not time
// out the moment it starts waiting.
Exchange::Exchange(connectivity::Service& service, sqlite::Store* store, SecretBytes storageKey,
                   Clock& clock, Duration resultWait)
    : service_(service),
      store_(store),
      storageKey_(std::move(storageKey)),
      clock_(clock),
      resultWait_(resultWait > Duration::zero() ? resultWait : kDefaultResultWait) {}

// The answer tasks hold a bare pointer to this object, so they must have ended before its members
// go.
Exchange::~Exchange() { Close(); }

// Each handler holds a share of the exchange, which keeps it alive for as long as the router keeps
// the handlers; that is why this takes the shared pointer and is not a plain member.
void Exchange::Route(const std::shared_ptr<Exchange>& exchange) {
  auto& routes = exchange->service_.Routes();
  routes.RouteEnvelope(
      std::string(protocol::kEnvelopeTypeLibraryQuery),
      [exchange](p2p::host::Stream& stream, const protocol::DirectMessageEnvelope& envelope) {
        exchange->handleLibraryQueryEnvelope(stream, envelope);
      });
  routes.RouteEnvelope(
      std::string(protocol::kEnvelopeTypeLibraryResult),
      [exchange](p2p::host::Stream& stream, const protocol::DirectMessageEnvelope& envelope) {
        exchange->handleLibraryResultEnvelope(stream, envelope);
      });
}

void Exchange::Close() { answers_.Close(); }

size_t Exchange::waiterCount() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

std::pair<std::shared_ptr<LibraryResultWaiter>, std::function<void()>>
Exchange::registerLibraryResultWaiter(std::string_view requestID, std::string_view fingerprint) {
  auto waiter = std::make_shared<LibraryResultWaiter>();
  waiter->Fingerprint = normalFingerprint(fingerprint);
  const std::string id(TrimSpace(requestID));
  {
    std::lock_guard lock(mu_);
    // From here on results for this id find the new waiter only; a caller still waiting on a
    // replaced one runs into its own time limit.
    waiters_[id] = waiter;
  }
  auto cancel = [this, id, weak = std::weak_ptr(waiter)] {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(id);
    // Comparing the pointers, not just the id, keeps an old cancel from removing a newer slot of
    // the same id. The weak pointer lets the function outlive the waiter: once that is gone, lock
    // gives null, which matches no entry.
    if (it != waiters_.end() && it->second == weak.lock()) waiters_.erase(it);
  };
  return {waiter, cancel};
}

void Exchange::resolveLibraryResult(const protocol::SharedLibraryResult& result,
                                    std::string_view senderFingerprint) {
  const std::string id(TrimSpace(result.RequestID));
  if (id.empty()) return;
  std::shared_ptr<LibraryResultWaiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    // The shared copy keeps the waiter alive after the map's lock is released, even if its round
    // trip cancels meanwhile. The two mutexes are thus taken one after the other, never nested.
    waiter = it->second;
  }
  // Only the contact asked answers: another contact knowing the id cannot answer for it.
  if (waiter->Fingerprint != normalFingerprint(senderFingerprint)) return;
  {
    std::lock_guard lock(waiter->mu);
    // The first result wins. This holds even after the waiting caller has moved the value out,
    // because a moved-from optional still counts as set.
    if (waiter->result) return;
    waiter->result = result;
  }
  waiter->cv.notify_all();
}

Result<protocol::DirectMessageEnvelope> Exchange::seal(const records::Contact& contact,
                                                       std::string_view type,
                                                       const nlohmann::ordered_json& body) {
  auto text = CanonicalJSON(body);
  if (!text) return Fail(text.error());
  return crypto::SealToContact(service_.localIdentity(), contact, type, AsBytes(*text), clock_);
}

Result<protocol::SharedLibraryResult> Exchange::RoundTripLibraryQuery(
    const Context& ctx, const records::Contact& contact,
    const protocol::SharedLibraryQuery& query) {
  // Checked before anything is registered or sent: an answer with a blank id is dropped on
  // arrival, so such a query could only time out.
  const std::string id(TrimSpace(query.RequestID));
  if (id.empty()) return Fail(NewError("shared library query request id is required"));
  auto text = CanonicalJSON(protocol::ToJSON(query));
  if (!text) return Fail(Errorf("marshal shared library query: %w", text.error()));
  auto envelope =
      crypto::SealToContact(service_.localIdentity(), contact, protocol::kEnvelopeTypeLibraryQuery,
                            AsBytes(*text), clock_);
  if (!envelope) return Fail(envelope.error());

  // The slot must exist before delivery starts, since the answer comes on another stream and may
  // arrive while DeliverDirect is still running; registered later, it would find no waiter.
  auto [waiter, cancel] = registerLibraryResultWaiter(id, contact.Fingerprint);
  // Removes the slot on every way out: failed delivery, ended wait, error answer or success. It is
  // declared before the waiter's lock and so runs after that lock is released, which keeps the two
  // mutexes from nesting.
  struct Unregister {
    std::function<void()> fn;
    ~Unregister() { fn(); }
  } unregister{cancel};
  if (auto delivered = service_.DeliverDirect(ctx, contact.Fingerprint, *envelope); !delivered) {
    return Fail(delivered.error());
  }
  // The result wait starts counting once delivery is done; the delivery itself is bounded by the
  // caller's context alone.
  CancelScope bounded(ctx, resultWait_);
  std::unique_lock lock(waiter->mu);
  if (auto waited =
          bounded.Ctx().Wait(waiter->cv, lock, [&] { return waiter->result.has_value(); });
      !waited) {
    return Fail(waited.error());
  }
  protocol::SharedLibraryResult result = std::move(*waiter->result);
  // An error text of blanks only counts as none, and the answer is then returned as a success.
  if (const auto err = TrimSpace(result.Error); !err.empty()) {
    // The answer's own text, unwrapped: the user reads what the contact's side said.
    return Fail(NewError(std::string(result.Error)));
  }
  return result;
}

// The contact is looked up first because its record is needed to open the envelope; a failed
// lookup therefore ends here with nothing decrypted.
Result<std::pair<records::Contact, Bytes>> Exchange::openFromSender(
    const protocol::DirectMessageEnvelope& envelope) {
  if (store_ == nullptr) return Fail(NewError("receiver failed to store envelope"));
  auto contact = contacts::Service(*store_, storageKey_, clock_)
                     .Lookup(Context::Background(), envelope.SenderFingerprint);
  if (!contact) return Fail(contact.error());
  auto plain = crypto::OpenFromContact(service_.localIdentity(), *contact, envelope);
  if (!plain) return Fail(plain.error());
  return std::pair{std::move(*contact), std::move(*plain)};
}

void Exchange::handleLibraryQueryEnvelope(p2p::host::Stream& stream,
                                          const protocol::DirectMessageEnvelope& envelope) {
  const std::string messageID = messageIDOf(envelope);
  auto reject = [&](std::string_view text) {
    (void)service_.writeDirectMessageAck(&stream, messageID, protocol::kAckRejected, text);
  };
  auto opened = openFromSender(envelope);
  if (!opened) return reject(opened.error().Text());
  auto& [contact, plain] = *opened;
  protocol::SharedLibraryQuery query;
  if (auto decoded = DecodeJSON(AsText(plain), query); !decoded) {
    return reject(Sprintf("decode library query: %v", decoded.error()));
  }
  const std::string id(TrimSpace(query.RequestID));
  const std::string kind(TrimSpace(query.Kind));
  if (id.empty() || kind.empty()) return reject("library query requires request id and kind");
  // Acknowledged before the provider is asked, so the acknowledgement does not wait for its work.
  // Whatever goes wrong later can no longer be a rejection and travels as the answer's error text.
  // If the acknowledgement cannot be written, the provider is not asked at all.
  if (!service_.writeDirectMessageAck(&stream, messageID, protocol::kAckAccepted, "")) return;

  // Filled in beforehand so that the refusals below carry the id by which the asking side finds
  // its waiter.
  protocol::SharedLibraryResult answer{.RequestID = id, .Kind = kind};
  const connectivity::LibraryQueryHandler provider = service_.libraryQueryHandler();
  if (!provider) {
    answer.Error = std::string(kNoProviderText);
  } else if (!contact.Verified) {
    answer.Error = std::string(kTrustRefusedText);
  } else if (auto provided = provider(Context::Background(), contact, query); !provided) {
    answer.Error = provided.error().Text();
  } else {
    answer = std::move(*provided);
    // The provider's answer has replaced the prepared one, so a blank id or kind is put back;
    // without the id the asker would refuse the answer.
    if (TrimSpace(answer.RequestID).empty()) answer.RequestID = id;
    if (TrimSpace(answer.Kind).empty()) answer.Kind = kind;
  }
  // Must stay ahead of the task below, which moves the answer away.
  service_.noteSharedLibraryQueryHandled(contact, query, answer);
  // The answer goes on a stream of its own; the inbound one closes when this returns.
  (void)answers_.Go([this, contact, answer = std::move(answer)](const Context& ctx) {
    // The task works on its own copies of contact and answer, as the handler's locals are gone by
    // the time it may run.
    sendLibraryResult(ctx, contact, answer);
  });
}

void Exchange::sendLibraryResult(const Context& ctx, const records::Contact& contact,
                                 const protocol::SharedLibraryResult& result) {
  auto envelope = seal(contact, protocol::kEnvelopeTypeLibraryResult, protocol::ToJSON(result));
  if (!envelope) return;
  (void)service_.DeliverDirect(ctx, contact.Fingerprint, *envelope);
}

void Exchange::handleLibraryResultEnvelope(p2p::host::Stream& stream,
                                           const protocol::DirectMessageEnvelope& envelope) {
  const std::string messageID = messageIDOf(envelope);
  auto reject = [&](std::string_view text) {
    (void)service_.writeDirectMessageAck(&stream, messageID, protocol::kAckRejected, text);
  };
  auto opened = openFromSender(envelope);
  if (!opened) return reject(opened.error().Text());
  protocol::SharedLibraryResult result;
  if (auto decoded = DecodeJSON(AsText(opened->second), result); !decoded) {
    return reject(Sprintf("decode library result: %v", decoded.error()));
  }
  if (TrimSpace(result.RequestID).empty()) return reject("library result requires request id");
  // "Accepted" says that the envelope was opened and well formed, not that anyone was waiting: the
  // result may still be dropped in the next step.
  if (!service_.writeDirectMessageAck(&stream, messageID, protocol::kAckAccepted, "")) return;
  resolveLibraryResult(result, opened->first.Fingerprint);
}

}  // namespace norvex::library
