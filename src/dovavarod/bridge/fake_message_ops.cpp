// The fake's contact requests and direct messages: none listed, none known.
#include "dovavarod/bridge/fake_core.h"

namespace dovavarod::bridge::testing {

using norvex::Context;
using norvex::Fail;
using norvex::Result;
using norvex::contactrequests::Request;

// Succeeds with an empty list, so a caller sees "no requests" rather than a failed read.
Result<std::vector<Request>> FakeCore::ListContactRequests(const Context&) const {
  return std::vector<Request>{};
}
// The note is ignored and the error names the fingerprint as given: "ab12" yields "unknown contact
// ab12".
Result<norvex::app::ContactRequestWithContact> FakeCore::SendContactRequest(
    const Context&, std::string_view fingerprint, std::string_view) {
  return Fail(norvex::Errorf("unknown contact %s", fingerprint));
}
// The listing is empty, so no id can match; the error repeats the id so a test can check what was
// passed.
Result<norvex::app::ContactRequestWithContact> FakeCore::AcceptContactRequest(
    const Context&, std::string_view requestID) {
  return Fail(norvex::Errorf("unknown contact request %s", requestID));
}
Result<Request> FakeCore::RejectContactRequest(const Context&, std::string_view requestID) {
  return Fail(norvex::Errorf("unknown contact request %s", requestID));
}
// Fails like a contact request to an unknown fingerprint; the body is dropped and nothing is
// logged.
Result<norvex::app::SentDirectMessage> FakeCore::SendDirectMessage(const Context&,
                                                                   std::string_view fingerprint,
                                                                   std::string_view) {
  return Fail(norvex::Errorf("unknown contact %s", fingerprint));
}

}  // namespace dovavarod::bridge::testing
