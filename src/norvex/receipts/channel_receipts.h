#pragma once

#include <string_view>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/contacts/contact.h"
#include "norvex/identity/local_identity.h"
#include "norvex/receipts/applied.h"
#include "norvex/receipts/receipt_message.h"
#include "norvex/storage/sqlite/conn.h"

namespace norvex::receipts {

// What receipt application needs of the channel exchange: the delivery ledger's mark for an
// imported channel transport, and the proof check and the owner's record of a member's
// acknowledgement. The receipt service hands each call the application's transaction, so that
// its effect commits or rolls back with the index row.
class ChannelReceipts {
 public:
  virtual ~ChannelReceipts() = default;

  // "mailbox_imported" of a "channel_transport": checks that the delivery of the transport
  // message m.TargetMessageID is addressed to sender, marks it delivered at importedAt through
  // "mailbox_receipt", and fills out's channel records with the delivery's channel.
  virtual Result<void> ApplyTransportReceipt(const Context& ctx, sqlite::Conn db,
                                             const contacts::Contact& sender,
                                             const DeliveryReceiptMessage& m, Time importedAt,
                                             Applied& out) const = 0;
  // After the receipt service's checks of the channel, its generations and the sender's roster
  // row: validates the receipt's proof and records the acknowledgement on the owner.
  // channelID is the id of the channel those checks found.
  virtual Result<void> RecordRefreshApplied(const Context& ctx, sqlite::Conn db,
                                            const identity::LocalIdentity& local,
                                            std::string_view channelID,
                                            const contacts::Contact& sender,
                                            const DeliveryReceiptMessage& m) const = 0;
  virtual Result<void> RecordTransitionCurrent(const Context& ctx, sqlite::Conn db,
                                               const identity::LocalIdentity& local,
                                               std::string_view channelID,
                                               const contacts::Contact& sender,
                                               const DeliveryReceiptMessage& m) const = 0;

  // Reloads the delivery of an applied transport receipt into out; a failure or a miss leaves
  // it as it was.
  virtual void ReloadTransport(const Context& ctx, sqlite::Conn db,
                               std::string_view transportMessageID, Applied& out) const = 0;
};

// The refusal of a receipt whose target is not addressed to its sender (fingerprints
// normalised), whichever side applies it.
Error notSendersTarget(std::string_view sender, std::string_view target);

}  // namespace norvex::receipts
