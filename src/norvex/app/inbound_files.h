#pragma once

#include <optional>
#include <string_view>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/connectivity/inbound_receivers.h"
#include "norvex/files/transfer.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/records/local_identity.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::app {

// The transfer as the connectivity events name it.
connectivity::FileTransferRecord fileTransferRecordOf(const files::Transfer& t);

// The owner of inbound "file_offer" envelopes: the file service records each offer once, as an
// inbound transfer in its offered state, and finds a transfer by the message of its offer.
class InboundFiles final : public connectivity::FileOfferReceiver {
 public:
  InboundFiles(sqlite::Store& store, SecretBytes storageKey, Clock& clock)
      : store_(store), storageKey_(std::move(storageKey)), clock_(clock) {}

  Result<connectivity::ReceivedFileOffer> ReceiveOffer(
      const Context& ctx, const records::LocalIdentity& local,
      const protocol::DirectMessageEnvelope& envelope) override;
  Result<std::optional<connectivity::FileTransferRecord>> LookupByOfferMessageID(
      const Context& ctx, std::string_view offerMessageID) override;

 private:
  sqlite::Store& store_;
  const SecretBytes storageKey_;
  Clock& clock_;
};

}  // namespace norvex::app
