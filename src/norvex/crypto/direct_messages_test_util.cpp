#include "norvex/crypto/direct_messages_test_util.h"

#include "norvex/crypto/direct_messages_internal.h"

// Part of the library, not of its tests: other packages' tests call it, and the sealing seam it
// uses stays inside this package.
namespace norvex::crypto::testing {

Result<protocol::DirectMessageEnvelope> SealAt(const records::LocalIdentity& local,
                                               const records::Contact& recipient,
                                               std::string_view envelopeType, ByteView plaintext,
                                               bool includeSenderKeys, int64_t atUnix) {
  SealingSource source = systemSealingSource();
  source.nowUnix = [atUnix] { return atUnix; };
  return sealToContact(local, recipient, envelopeType, plaintext, includeSenderKeys, source);
}

}  // namespace norvex::crypto::testing
