#include "norvex/app/channel_delivery.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/outbound.h"
#include "norvex/channels/members.h"
#include "norvex/channels/service.h"
#include "norvex/identity/identity.h"

namespace norvex::app {
namespace {

// The exchange and connectivity each name the missing row with a value of their own; the
// connectivity marks ignore only theirs.
template <class T>
Result<T> connectivityNotFound(Result<T> r) {
  if (!r && IsError(r.error(), exchange::ErrDeliveryNotFound)) {
    return Fail(
        WrapError(r.error().Text(), {r.error(), connectivity::ErrChannelDeliveryRecordNotFound}));
  }
  return r;
}

}  // namespace

connectivity::ChannelDeliveryRecord channelDeliveryRecordOf(const exchange::Delivery& d) {
  return connectivity::ChannelDeliveryRecord{
      .DeliveryID = d.DeliveryID,
      .ChannelID = d.ChannelID,
      .RecipientFingerprint = d.RecipientFingerprint,
      .State = d.State,
      .AttemptCount = d.AttemptCount,
      .AckedAt = d.AckedAt,
      .LastError = d.LastError,
  };
}

Result<std::optional<connectivity::ChannelDeliveryRecord>> ChannelDeliveryRows::LookupDelivery(
    const Context& ctx, std::string_view deliveryID) {
  auto found =
      exchange::LookupDelivery(channels::Service(store_, storageKey_, clock_), ctx, deliveryID);
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<connectivity::ChannelDeliveryRecord>();
  return std::optional<connectivity::ChannelDeliveryRecord>(channelDeliveryRecordOf(**found));
}

Result<void> ChannelDeliveryRows::RecordDeliveryAttempt(const Context& ctx,
                                                        std::string_view deliveryID, Time at) {
  return connectivityNotFound(exchange::RecordDeliveryAttempt(
      channels::Service(store_, storageKey_, clock_), ctx, deliveryID, at));
}

Result<void> ChannelDeliveryRows::MarkDeliveredVia(const Context& ctx, std::string_view deliveryID,
                                                   Time ackedAt, std::string_view via) {
  return connectivityNotFound(exchange::MarkDeliveredVia(
      channels::Service(store_, storageKey_, clock_), ctx, deliveryID, ackedAt, via));
}

Result<void> ChannelDeliveryRows::SetTransportMessageID(const Context& ctx,
                                                        std::string_view deliveryID,
                                                        std::string_view transportMessageID) {
  return connectivityNotFound(exchange::SetTransportMessageID(
      channels::Service(store_, storageKey_, clock_), ctx, deliveryID, transportMessageID));
}

Result<void> ChannelDeliveryRows::MarkDeliveryFailed(const Context& ctx,
                                                     std::string_view deliveryID,
                                                     std::string_view errorText) {
  return connectivityNotFound(exchange::MarkDeliveryFailed(
      channels::Service(store_, storageKey_, clock_), ctx, deliveryID, errorText));
}

Result<void> ChannelDeliveryRows::MarkMailboxWaitingDiscovery(const Context& ctx,
                                                              std::string_view deliveryID,
                                                              std::string_view errorText, Time at) {
  return connectivityNotFound(exchange::MarkMailboxWaitingDiscovery(
      channels::Service(store_, storageKey_, clock_), ctx, deliveryID, errorText, at));
}

Result<void> ChannelDeliveryRows::MarkMailboxDeposited(const Context& ctx,
                                                       std::string_view deliveryID,
                                                       std::string_view mailboxFingerprint,
                                                       Time at) {
  return connectivityNotFound(exchange::MarkMailboxDeposited(
      channels::Service(store_, storageKey_, clock_), ctx, deliveryID, mailboxFingerprint, at));
}

Result<void> ChannelDeliveryRows::MarkMailboxFailed(const Context& ctx, std::string_view deliveryID,
                                                    std::string_view mailboxFingerprint,
                                                    std::string_view errorText, Time at) {
  return connectivityNotFound(
      exchange::MarkMailboxFailed(channels::Service(store_, storageKey_, clock_), ctx, deliveryID,
                                  mailboxFingerprint, errorText, at));
}

Result<void> ChannelRelay::DeliverChannelPayload(
    const Context& ctx, connectivity::Service& connectivity, const records::LocalIdentity& local,
    const std::vector<records::Contact>& recipients,
    const protocol::ChannelTransportMessage& message) const {
  if (recipients.empty()) return {};
  std::optional<Error> first;
  auto note = [&first](const Error& err) {
    if (!first) first = err;
  };
  std::map<std::string, std::string, std::less<>> rowOf;
  auto rows = exchange::TrackOutbound(channels::Service(store_, storageKey_, clock_), ctx,
                                      recipients, message);
  if (rows) {
    for (const auto& row : *rows) {
      rowOf.emplace(identity::NormalizeFingerprint(row.RecipientFingerprint), row.DeliveryID);
    }
  } else {
    note(rows.error());
  }
  for (const auto& recipient : recipients) {
    const std::string fingerprint = identity::NormalizeFingerprint(recipient.Fingerprint);
    if (fingerprint.empty()) continue;
    auto sealed = exchange::SealTransportEnvelope(local, recipient, message, clock_);
    if (!sealed) {
      note(sealed.error());
      continue;
    }
    const auto row = rowOf.find(fingerprint);
    auto delivered =
        row != rowOf.end()
            ? connectivity.DeliverChannelTracked(ctx, row->second, recipient.Fingerprint, *sealed)
            : connectivity.DeliverChannel(ctx, recipient.Fingerprint, *sealed);
    if (!delivered) note(delivered.error());
  }
  if (first) return Fail(*first);
  return {};
}

Result<std::vector<records::Contact>> ChannelRelay::rebroadcastContacts(
    const Context& ctx, const connectivity::ReceivedChannelEnvelope& received) const {
  const channels::Service s(store_, storageKey_, clock_);
  std::vector<records::Contact> out;
  for (const std::string& fingerprint : received.RebroadcastRecipients) {
    auto member = channels::lookupMember(s, ctx, received.Channel.ID, fingerprint);
    if (!member) return Fail(member.error());
    if (!*member) {
      logger_.Info("channel member left before the relay",
                   {{"channel_id", received.Channel.ID}, {"fingerprint", fingerprint}});
      continue;
    }
    // A roster row without keys cannot be sealed to; the others are still served.
    auto contact = channels::transportEnvelopeRecipient(**member);
    if (!contact) {
      logger_.Warn("relay channel message", {{"channel_id", received.Channel.ID},
                                             {"fingerprint", fingerprint},
                                             {"error", contact.error()}});
      continue;
    }
    out.push_back(std::move(*contact));
  }
  return out;
}

void ChannelRelay::Forward(const Context& ctx, connectivity::Service& connectivity,
                           const connectivity::ReceivedChannelEnvelope& received) const {
  auto fail = [&](const Error& err) {
    logger_.Warn("relay channel message", {{"channel_id", received.Channel.ID},
                                           {"message_id", received.Message.MessageID},
                                           {"error", err}});
  };
  protocol::ChannelTransportMessage message;
  if (auto decoded = protocol::FromJSON(received.Payload, message); !decoded) {
    return fail(Errorf("decode channel transport payload: %w", decoded.error()));
  }
  auto recipients = rebroadcastContacts(ctx, received);
  if (!recipients) return fail(recipients.error());
  if (auto delivered = DeliverChannelPayload(ctx, connectivity, connectivity.localIdentity(),
                                             *recipients, message);
      !delivered) {
    fail(delivered.error());
  }
}

}  // namespace norvex::app
