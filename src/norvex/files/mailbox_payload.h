#pragma once

#include <cstdint>
#include <string>

#include "norvex/contacts/contact.h"
#include "norvex/files/transfer.h"
#include "norvex/protocol/direct_message_envelope.h"

namespace norvex::files {

// Which transfer a payload envelope belongs to and who sent it, as its inspection finds them.
struct MailboxPayloadReference {
  std::string TransferID;
  std::string OfferMessageID;
  contacts::Contact Contact;
};

// The next envelope of an outbound transfer's data and the progress to record once it is
// deposited: after a chunk, the index and offset of the one that follows; after the
// completion (Done), the progress unchanged.
struct MailboxPayloadBuilt {
  protocol::DirectMessageEnvelope Envelope;
  int64_t NextIndex = 0;
  int64_t NextOffset = 0;
  bool Done = false;
};

// One payload envelope applied to an inbound transfer: the transfer as it now stands, the
// contact it came from, and whether it had been applied before (then nothing was written).
struct MailboxPayloadApplied {
  files::Transfer Transfer;
  contacts::Contact Sender;
  bool Duplicate = false;
};

}  // namespace norvex::files
