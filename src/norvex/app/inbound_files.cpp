/*
 * Adapts the file service to what connectivity expects of a file-offer receiver, turning stored
 * transfers into connectivity records on the way out.
 */
#include "norvex/app/inbound_files.h"

#include <utility>

#include "norvex/files/service.h"

namespace norvex::app {

// Copies out of a const transfer, so the caller's transfer stays whole. The stored Status becomes
// the record's State.
connectivity::FileTransferRecord fileTransferRecordOf(const files::Transfer& t) {
  return connectivity::FileTransferRecord{
      .TransferID = t.TransferID,
      .Direction = t.Direction,
      .SenderFingerprint = t.SenderFingerprint,
      .RecipientFingerprint = t.RecipientFingerprint,
      .OfferMessageID = t.OfferMessageID,
      .State = t.Status,
  };
}

Result<connectivity::ReceivedFileOffer> InboundFiles::ReceiveOffer(
    const Context& ctx, const records::LocalIdentity& local,
    const protocol::DirectMessageEnvelope& envelope) {
  auto received = files::Service(store_, storageKey_, clock_).ReceiveOffer(ctx, local, envelope);
  if (!received) return Fail(received.error());
  return connectivity::ReceivedFileOffer{
      .Transfer = fileTransferRecordOf(received->Offer),
      .Contact = std::move(received->Peer),
      .Duplicate = received->Duplicate,
  };
}

// Has three outcomes: an error when the lookup itself failed, a success holding an empty optional
// when no transfer matches, and a success holding the record. Callers must test both layers.
Result<std::optional<connectivity::FileTransferRecord>> InboundFiles::LookupByOfferMessageID(
    const Context& ctx, std::string_view offerMessageID) {
  auto found =
      files::Service(store_, storageKey_, clock_).LookupByOfferMessageID(ctx, offerMessageID);
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<connectivity::FileTransferRecord>();
  return std::optional<connectivity::FileTransferRecord>(fileTransferRecordOf(**found));
}

}  // namespace norvex::app
