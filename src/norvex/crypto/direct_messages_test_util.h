#pragma once

#include <cstdint>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/records/contact.h"
#include "norvex/records/local_identity.h"

// For the tests of packages that receive envelopes: what a peer could send, stamped with a time
// of the test's choosing.
namespace norvex::crypto::testing {

// SealToContact, or SealToContactWithSenderKeys when includeSenderKeys, with the envelope's time
// atUnix instead of the clock's.
Result<protocol::DirectMessageEnvelope> SealAt(const records::LocalIdentity& local,
                                               const records::Contact& recipient,
                                               std::string_view envelopeType, ByteView plaintext,
                                               bool includeSenderKeys, int64_t atUnix);

}  // namespace norvex::crypto::testing
