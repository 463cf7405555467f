// The fake's contact requests and direct messages: the scripted list and outcomes.
#include "dovavarod/bridge/fake_core.h"

namespace dovavarod::bridge::testing {

using norvex::Context;
using norvex::Fail;
using norvex::Result;
using norvex::contactrequests::Request;


Result<std::vector<Request>> FakeCore::ListContactRequests(const Context&) const {
  std::lock_guard lock(mu_);
  return script_.requests;
}
Result<norvex::app::ContactRequestWithContact> FakeCore::AcceptContactRequest(
    const Context&, std::string_view requestID) {
  std::lock_guard lock(mu_);
  log("AcceptContactRequest " + std::string(requestID));
  if (script_.answerError) return Fail(*script_.answerError);
  return norvex::app::ContactRequestWithContact{};
}
Result<Request> FakeCore::RejectContactRequest(const Context&, std::string_view requestID) {
  std::lock_guard lock(mu_);
  log("RejectContactRequest " + std::string(requestID));
  if (script_.answerError) return Fail(*script_.answerError);
  return Request{};
}
Result<norvex::app::SentDirectMessage> FakeCore::SendDirectMessage(const Context&,
                                                                   std::string_view fingerprint,
                                                                   std::string_view body) {
  std::lock_guard lock(mu_);
  log("SendDirectMessage " + std::string(fingerprint) + " " + std::string(body));
  if (script_.sendError) return Fail(*script_.sendError);
  return norvex::app::SentDirectMessage{};
}

}  // namespace dovavarod::bridge::testing
