// Contact requests and direct messages: the listing read on the application's store, and the
// answers and sends, which start the network first.
#include "dovavarod/bridge/backend.h"
#include "dovavarod/bridge/bridge_internal.h"
#include "norvex/base/text.h"

namespace dovavarod::bridge {

using norvex::Context;
using norvex::Fail;
using norvex::Result;
using norvex::TrimSpace;
using norvex::contactrequests::Request;

// Does not start the network, so the list can be shown while the node is offline.
Result<std::vector<Request>> Backend::ContactRequests(const Context& ctx) {
  if (!core_) return Fail(ErrNoCore);
  return core_->MessagingModule().ListContactRequests(ctx);
}

// Like the listing, it leaves the network alone, so asking for the stamp does not bring the node
// up.
Result<uint64_t> Backend::ContactRequestsStamp(const Context& ctx) {
  if (!core_) return Fail(ErrNoCore);
  return core_->MessagingModule().ContactRequestsStamp(ctx);
}

// The core check comes first, so without a core no start is tried. Nothing is read back from the
// start here: the module is called afterwards in any case, and the error a caller sees is the
// module's.
Result<norvex::app::ContactRequestWithContact> Backend::SendContactRequest(
    const Context& ctx, std::string_view fingerprint, std::string_view note) {
  if (!core_) return Fail(ErrNoCore);
  startRuntimeWithProgress(ctx, nullptr, false);
  return core_->MessagingModule().SendContactRequest(ctx, TrimSpace(fingerprint), TrimSpace(note));
}

// Starts the network before the answer is handed over, in the same order as a send; the id is
// trimmed but not checked here.
Result<norvex::app::ContactRequestWithContact> Backend::AcceptContactRequest(
    const Context& ctx, std::string_view requestID) {
  if (!core_) return Fail(ErrNoCore);
  startRuntimeWithProgress(ctx, nullptr, false);
  return core_->MessagingModule().AcceptContactRequest(ctx, TrimSpace(requestID));
}

// A rejection starts the network too, just like an acceptance, but returns the bare request
// without a contact.
Result<Request> Backend::RejectContactRequest(const Context& ctx, std::string_view requestID) {
  if (!core_) return Fail(ErrNoCore);
  startRuntimeWithProgress(ctx, nullptr, false);
  return core_->MessagingModule().RejectContactRequest(ctx, TrimSpace(requestID));
}

// The body is trimmed as well, so spaces around a message are not sent. A body of spaces alone
// reaches the module as empty text, and the module decides what to do with it.
Result<norvex::app::SentDirectMessage> Backend::SendDirectMessage(const Context& ctx,
                                                                  std::string_view fingerprint,
                                                                  std::string_view body) {
  if (!core_) return Fail(ErrNoCore);
  startRuntimeWithProgress(ctx, nullptr, false);
  return core_->MessagingModule().SendDirectMessage(ctx, TrimSpace(fingerprint), TrimSpace(body));
}

}  // namespace dovavarod::bridge
