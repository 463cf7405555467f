/*
 * Connects receipt application to the channel exchange: it marks relayed channel messages as
 * delivered and records members' refresh and transition acknowledgements. The adapter keeps just
 * the storage key and the clock; each call builds a channel service over the connection it is
 * given, so reads and writes join the caller's transaction. Checks come before writes: the
 * recipient is compared before a delivery is marked, and a proof is validated before an
 * acknowledgement is recorded.
 */
#include "norvex/receipts/exchange_channels.h"

#include <string>
#include <utility>

#include "norvex/base/text.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/channels/exchange/refresh_ack.h"
#include "norvex/channels/service.h"
#include "norvex/identity/identity.h"

namespace norvex::receipts {
namespace {

class exchangeChannels final : public ChannelReceipts {
 public:
  exchangeChannels(SecretBytes storageKey, Clock& clock)
      : storageKey_(std::move(storageKey)), clock_(clock) {}

  // Looks the delivery up twice, once to check whom it was addressed to and once to report what
  // the mark left behind.
  Result<void> ApplyTransportReceipt(const Context& ctx, sqlite::Conn db,
                                     const contacts::Contact& sender,
                                     const DeliveryReceiptMessage& m, Time importedAt,
                                     Applied& out) const override {
    const channels::Service s = over(db);
    const std::string target(TrimSpace(m.TargetMessageID));
    auto before = exchange::LookupDeliveryByTransportMessageID(s, ctx, target);
    if (!before) return Fail(before.error());
    if (!*before) return Fail(exchange::ErrDeliveryNotFound);
    const std::string from = identity::NormalizeFingerprint(sender.Fingerprint);
    // Both sides are normalised, so a difference in notation alone does not refuse the recipient.
    // The test must precede the mark, or another contact who learned the transport id could close
    // this delivery.
    if (identity::NormalizeFingerprint((*before)->RecipientFingerprint) != from) {
      return Fail(notSendersTarget(from, target));
    }
    // The delivery is dated with the receipt's import time, not with the moment the receipt is
    // applied.
    if (auto r = exchange::MarkDeliveredByTransportMessageID(s, ctx, target, importedAt,
                                                             exchange::kDeliveredViaMailboxReceipt);
        !r) {
      return r;
    }
    // The copy in before still has the old state, so the row is read again for out to carry the
    // new state, time and route.
    auto after = exchange::LookupDeliveryByTransportMessageID(s, ctx, target);
    if (!after) return Fail(after.error());
    if (!*after) return Fail(exchange::ErrDeliveryNotFound);
    out.ChannelDelivery = std::move(**after);
    auto channel = s.Lookup(ctx, out.ChannelDelivery.ChannelID);
    if (!channel) return Fail(channel.error());
    // A missing channel is no error here: the delivery is already marked and reported, and
    // out.Channel simply stays as it was.
    if (*channel) out.Channel = std::move(**channel);
    return {};
  }

  Result<void> RecordRefreshApplied(const Context& ctx, sqlite::Conn db,
                                    const identity::LocalIdentity& local,
                                    std::string_view channelID, const contacts::Contact& sender,
                                    const DeliveryReceiptMessage& m) const override {
    const channels::Service s = over(db);
    // The proof is checked against the receipt's generations, member hash and invite hash. A
    // failure returns before the record call, so no acknowledgement is written.
    if (auto r = exchange::ValidateRefreshAppliedProof(s, ctx, channelID, m.ChannelKeyVersion,
                                                       m.ChannelMemberVersion, m.ChannelMemberHash,
                                                       m.ChannelRefreshHash, m.ChannelRefreshProof);
        !r) {
      return r;
    }
    // The nickname goes along with the fingerprint because the note in the channel history names
    // the member. Details of the record are dropped, since the caller reads the channel again.
    auto recorded = exchange::RecordRefreshAppliedDetailed(
        s, ctx, local, channelID, sender.Fingerprint, sender.Nickname, m.ChannelKeyVersion,
        m.ChannelMemberVersion, m.ChannelTransitionKind, m.ChannelTransitionFingerprint,
        m.ChannelTransitionKeyFromVersion, m.ChannelTransitionMemberFromVersion);
    if (!recorded) return Fail(recorded.error());
    return {};
  }

  Result<void> RecordTransitionCurrent(const Context& ctx, sqlite::Conn db,
                                       const identity::LocalIdentity& local,
                                       std::string_view channelID, const contacts::Contact& sender,
                                       const DeliveryReceiptMessage& m) const override {
    const channels::Service s = over(db);
    // Here the proof covers the transition fields in place of an invite hash, so one made for
    // another transition does not pass for this one.
    if (auto r = exchange::ValidateTransitionCurrentProof(
            s, ctx, channelID, m.ChannelKeyVersion, m.ChannelMemberVersion, m.ChannelMemberHash,
            m.ChannelTransitionKind, m.ChannelTransitionFingerprint,
            m.ChannelTransitionKeyFromVersion, m.ChannelTransitionMemberFromVersion,
            m.ChannelTransitionProof);
        !r) {
      return r;
    }
    auto recorded = exchange::RecordTransitionCurrentDetailed(
        s, ctx, local, channelID, sender.Fingerprint, sender.Nickname, m.ChannelKeyVersion,
        m.ChannelMemberVersion, m.ChannelTransitionKind, m.ChannelTransitionFingerprint,
        m.ChannelTransitionKeyFromVersion, m.ChannelTransitionMemberFromVersion);
    if (!recorded) return Fail(recorded.error());
    return {};
  }

  // Refills the result without writing. Errors are swallowed because there is no return value to
  // carry them: a missing delivery changes nothing in out, and a missing channel still leaves the
  // delivery filled in.
  void ReloadTransport(const Context& ctx, sqlite::Conn db, std::string_view transportMessageID,
                       Applied& out) const override {
    const channels::Service s = over(db);
    auto delivery = exchange::LookupDeliveryByTransportMessageID(s, ctx, transportMessageID);
    if (!delivery || !*delivery) return;
    out.ChannelDelivery = std::move(**delivery);
    auto channel = s.Lookup(ctx, out.ChannelDelivery.ChannelID);
    if (channel && *channel) out.Channel = std::move(**channel);
  }

 private:
  // The connection differs from call to call, so the service is made anew each time and not kept
  // as a member.
  channels::Service over(sqlite::Conn db) const {
    return channels::Service(db, storageKey_, clock_);
  }

  SecretBytes storageKey_;
  // Held by reference: the clock must outlive this object, including each shared pointer to it.
  Clock& clock_;
};

}  // namespace

// The result is shared as const, which the interface allows because its methods are const. The
// caller keeps the clock alive for as long as a copy of the pointer is in use.
std::shared_ptr<const ChannelReceipts> NewExchangeChannelReceipts(SecretBytes storageKey,
                                                                  Clock& clock) {
  return std::make_shared<const exchangeChannels>(std::move(storageKey), clock);
}

}  // namespace norvex::receipts
