// Envelopes fetched from a delegate, taken in by the owners of their types before the fetch
// acknowledges them.

#include <utility>

#include "norvex/base/format.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/identity/identity.h"

namespace norvex::mailbox {
namespace {

// Must cover the same types as failureText and isPayload in inbox.cpp. A type known there but
// absent here is refused for good and acknowledged, so its envelope is lost to this peer.
bool isImportedType(std::string_view type) {
  using namespace protocol;
  return type == kEnvelopeTypeFileOffer || type == kEnvelopeTypeDirectMessage ||
         type == kEnvelopeTypeContactRequest || type == kEnvelopeTypeContactRequestDecision ||
         type == kEnvelopeTypeDeliveryReceipt || type == kEnvelopeTypeChannelTransport ||
         type == kEnvelopeTypeFilePayloadChunk || type == kEnvelopeTypeFilePayloadComplete;
}

// The delegate's storage time, unless it is missing or lies ahead of this clock.
Time unixOrNow(int64_t unix, Time now) {
  // With the clock at 1000, the values 0 and 1050 both give 1000, while 900 and 1000 are kept.
  if (unix <= 0 || unix > now.Unix()) return now;
  return Time::FromUnix(unix);
}

}  // namespace

FetchedImport Service::ImportFetched(const Context& ctx,
                                     const protocol::MailboxStoredMessage& message) {
  FetchedImport out;
  // Nothing to hand over: neither an error nor an acknowledgement is set.
  if (!message.DirectMessage) return out;
  const protocol::DirectMessageEnvelope& envelope = *message.DirectMessage;
  const identity::LocalIdentity local = localIdentity();

  std::optional<Error> failure;
  // The first check that fails names the error. All three concern facts the envelope carries
  // itself, so waiting could not help and the failures are marked permanent.
  if (!isImportedType(envelope.Type)) {
    failure =
        PermanentEnvelopeFailure(Errorf("unsupported mailbox envelope type %q", envelope.Type));
  } else if (envelope.Version != protocol::kDirectMessageEnvelopeVersion) {
    failure = PermanentEnvelopeFailure(
        Errorf("unsupported encrypted envelope version %d", envelope.Version));
  } else if (identity::NormalizeFingerprint(envelope.RecipientFingerprint) !=
             identity::NormalizeFingerprint(local.Fingerprint)) {
    failure = PermanentEnvelopeFailure(
        Errorf("mailbox recipient %s is not the local owner", envelope.RecipientFingerprint));
  }

  // Built in memory to give dispatchStored the shape it takes; a row is written further down if
  // the payload is held. StoredAt stays unset here.
  StoredEnvelope row{.MessageID = message.MessageID,
                     .OwnerFingerprint = local.Fingerprint,
                     .SenderFingerprint = message.SenderFingerprint,
                     .RecipientFingerprint = message.RecipientFingerprint,
                     .Envelope = envelope};
  bool held = false;
  // Starts as a success so that one failure check below serves both the refusals above and the
  // dispatch.
  Result<ProcessedEnvelope> handled = ProcessedEnvelope{};
  if (!failure) {
    handled = dispatchStored(ctx, handlers(), local, row, held);
    if (!handled) failure = handled.error();
  }
  if (failure) {
    out.Err = failure;
    // Acknowledging lets the delegate drop an envelope that can't ever be imported. A temporary
    // failure goes back unacknowledged, without being recorded here.
    if (IsPermanentEnvelopeFailure(*failure)) {
      recordError(failure);
      out.Acknowledge = true;
    }
    return out;
  }
  if (held) {
    // Kept here until the admission lets it in or the user accepts the transfer; the delegate
    // may drop its copy once this one is stored.
    auto stored = storeIncoming(ctx, message.SenderFingerprint, envelope, true);
    // Without a stored copy the acknowledgement must stay off, or the payload could vanish from
    // both sides.
    if (!stored) {
      out.Err = stored.error();
      return out;
    }
    out.Acknowledge = true;
    return out;
  }
  // Past the failure and held branches, so the result has a value and its record is a real one.
  ProcessedEnvelope processed = std::move(*handled);
  processed.MessageID = message.MessageID;
  processed.EnvelopeType = envelope.Type;
  processed.TransportSenderFingerprint = message.SenderFingerprint;
  processed.StoredAt = unixOrNow(message.StoredAtUnix, clock_.Now());
  noteProcessed(message.MessageID);
  out.Acknowledge = true;
  out.Processed = std::move(processed);
  return out;
}

}  // namespace norvex::mailbox
