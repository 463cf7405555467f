#pragma once

// The shared-library exchange on the direct-message protocol: a "library_query" envelope goes
// out sealed to a contact and the caller waits for the "library_result" envelope that contact
// sends back on a stream of its own. The answering side acknowledges the query at once, asks
// the application's provider, and sends the answer from a task of this exchange.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/base/task_group.h"
#include "norvex/connectivity/service.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/protocol/shared_library.h"
#include "norvex/records/contact.h"
#include "norvex/storage/sqlite/store.h"
#include "p2p/host/stream.h"

namespace norvex::library {

// How long one round trip waits for its answer when the exchange is not told otherwise: room
// for the answering peer to rebuild its index and for a delivery each way.
inline constexpr Duration kDefaultResultWait = std::chrono::seconds(45);

inline constexpr std::string_view kTrustRefusedText =
    "shared library access requires mutual local trust; the remote contact must also trust you "
    "locally";
inline constexpr std::string_view kNoProviderText = "shared library service is unavailable";

// One waiting round trip's slot: at most one result, and only from the contact asked.
struct LibraryResultWaiter {
  std::string Fingerprint;  // the contact asked, trimmed and lower-cased
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<protocol::SharedLibraryResult> result;
};

// Threads: any thread may ask; the handlers run on the host's stream tasks; the answers go out
// from the exchange's own task group, which Close ends and joins. One lock guards the waiters
// and is never held across sealing, delivery, waiting or the provider.
class Exchange {
 public:
  // The service must outlive the exchange's use of it: Close before the service's host goes.
  Exchange(connectivity::Service& service, sqlite::Store* store, SecretBytes storageKey,
           Clock& clock = SystemClock(), Duration resultWait = kDefaultResultWait);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Routes "library_query" and "library_result" on the service's router to this exchange.
  static void Route(const std::shared_ptr<Exchange>& exchange);
  // Ends the answers in flight and waits for their tasks; later answers are not sent.
  void Close();

  // Seals the query to the contact, delivers it and waits for the answer: the caller's context
  // or the result wait, whichever ends first. An answer carrying an error text fails with that
  // text, the answer beside it.
  Result<protocol::SharedLibraryResult> RoundTripLibraryQuery(
      const Context& ctx, const records::Contact& contact,
      const protocol::SharedLibraryQuery& query);

  // The slot for a request id (trimmed) from the contact asked, replacing any of the same id,
  // and the function that removes it again (only while it is still this slot).
  std::pair<std::shared_ptr<LibraryResultWaiter>, std::function<void()>>
  registerLibraryResultWaiter(std::string_view requestID, std::string_view fingerprint);
  // Hands a result to the slot of its request id when the sender is the contact asked and the
  // slot is empty; anything else is dropped. Never blocks.
  void resolveLibraryResult(const protocol::SharedLibraryResult& result,
                            std::string_view senderFingerprint);

  void handleLibraryQueryEnvelope(p2p::host::Stream& stream,
                                  const protocol::DirectMessageEnvelope& envelope);
  void handleLibraryResultEnvelope(p2p::host::Stream& stream,
                                   const protocol::DirectMessageEnvelope& envelope);
  // Seals the answer to the contact and delivers it; failures end it silently (the delivery
  // counts its own).
  void sendLibraryResult(const Context& ctx, const records::Contact& contact,
                         const protocol::SharedLibraryResult& result);

  // The waiters registered now, for tests.
  size_t waiterCount() const;

 private:
  // The sender's contact and the envelope's plaintext; the error is written into the
  // "rejected" acknowledgement.
  Result<std::pair<records::Contact, Bytes>> openFromSender(
      const protocol::DirectMessageEnvelope& envelope);
  Result<protocol::DirectMessageEnvelope> seal(const records::Contact& contact,
                                               std::string_view type,
                                               const nlohmann::ordered_json& body);

  connectivity::Service& service_;
  sqlite::Store* const store_;
  const SecretBytes storageKey_;
  Clock& clock_;
  const Duration resultWait_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<LibraryResultWaiter>, std::less<>> waiters_;

  // Last, so that the answer tasks are joined before anything they use goes.
  TaskGroup answers_{
      TaskGroupOptions{.MaxThreads = 4, .MaxQueued = 256, .IdleTimeout = std::chrono::seconds(2)}};
};

}  // namespace norvex::library
