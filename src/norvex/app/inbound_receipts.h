#pragma once

#include <memory>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/connectivity/inbound_receivers.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/receipts/channel_receipts.h"
#include "norvex/records/local_identity.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::app {

// The owner of inbound "delivery_receipt" envelopes: the receipt service applies each receipt
// once, its check, effect and index row in one transaction, with the channel side over the
// channel exchange. A copy that arrives while another is applied waits for it and is a
// duplicate.
class InboundReceipts final : public connectivity::ReceiptApplier {
 public:
  InboundReceipts(sqlite::Store& store, SecretBytes storageKey, Clock& clock);

  Result<connectivity::ReceivedReceipt> ApplyEnvelope(
      const Context& ctx, const records::LocalIdentity& local,
      const protocol::DirectMessageEnvelope& envelope) override;

 private:
  sqlite::Store& store_;
  const SecretBytes storageKey_;
  Clock& clock_;
  const std::shared_ptr<const receipts::ChannelReceipts> channels_;
};

}  // namespace norvex::app
