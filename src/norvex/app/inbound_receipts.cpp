/*
 * Runs an inbound receipt through the receipt service and rebuilds what was applied as a
 * connectivity record.
 */
#include "norvex/app/inbound_receipts.h"

#include <utility>

#include "norvex/app/channel_delivery.h"
#include "norvex/app/inbound_files.h"
#include "norvex/receipts/exchange_channels.h"
#include "norvex/receipts/service.h"

namespace norvex::app {

// The channel side is made from the members, since the storageKey parameter has been moved from by
// then. That relies on channels_ being declared after storageKey_ and clock_.
InboundReceipts::InboundReceipts(sqlite::Store& store, SecretBytes storageKey, Clock& clock)
    : store_(store),
      storageKey_(std::move(storageKey)),
      clock_(clock),
      channels_(receipts::NewExchangeChannelReceipts(storageKey_, clock_)) {}

Result<connectivity::ReceivedReceipt> InboundReceipts::ApplyEnvelope(
    const Context& ctx, const records::LocalIdentity& local,
    const protocol::DirectMessageEnvelope& envelope) {
  auto applied =
      receipts::Service(store_, storageKey_, clock_, channels_).ApplyEnvelope(ctx, local, envelope);
  if (!applied) return Fail(applied.error());
  // An alias into the result: the moves below empty parts of it, so read nothing moved from here
  // afterwards.
  receipts::Applied& a = applied->Applied;
  connectivity::ReceivedReceipt out;
  out.Applied.TargetType = a.TargetType;
  out.Applied.Message = std::move(a.Message);
  out.Applied.Channel = std::move(a.Channel);
  out.Applied.ChannelDelivery = channelDeliveryRecordOf(a.ChannelDelivery);
  out.Applied.Transfer = fileTransferRecordOf(a.FileTransfer);
  out.Contact = std::move(applied->Sender);
  out.Duplicate = applied->Duplicate;
  return out;
}

}  // namespace norvex::app
