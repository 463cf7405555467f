// The deposit passes built on one envelope's deposit: an outbound file's payload, and the
// channel copies that did not reach their members.

#include <utility>

#include "norvex/base/format.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/channels/exchange/outbound.h"
#include "norvex/channels/service.h"
#include "norvex/connectivity/mailbox/client.h"
#include "norvex/contacts/contacts.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/files/service.h"
#include "norvex/messages/messages.h"

namespace norvex::mailbox {
namespace {

// Both passes turn stored rows into sealed envelopes, hand each one to DepositEnvelopeViaMailbox,
// and record a successful deposit in the store before taking the next, so progress lives in the
// store and not in the client. The file pass stops at its first error, because each envelope is
// built from the state the one before it left. The channel pass treats its rows as independent and
// goes on past a row that fails. Each call builds its own services over the shared store, storage
// key and clock.
const Error errFileStorageNotConfigured = NewError("file transfer storage is not configured");
const Error errChannelTransportNotConfigured =
    NewError("channel mailbox fallback transport is not configured");

}  // namespace

// On failure the returned Transfer is the last state read back, which is the caller's own copy
// until one round has finished. An error does not mean that nothing was sent: when marking or
// rereading fails, the envelope of that round has already been deposited.
connectivity::FilePayloadDeposit Client::DepositFilePayloadViaMailbox(
    const Context& ctx, const files::Transfer& transfer, std::string_view mailboxFingerprint,
    const std::vector<std::string>& endpointHints) {
  connectivity::FilePayloadDeposit out{.Transfer = transfer, .Err = std::nullopt};
  if (parts_.store == nullptr) {
    out.Err = errFileStorageNotConfigured;
    return out;
  }
  if (transfer.Direction != files::kDirectionOutbound) {
    out.Err = Errorf("transfer %s is not outbound", transfer.TransferID);
    return out;
  }
  Clock& clock = *parts_.clock;
  const files::Service transfers(*parts_.store, parts_.storageKey, clock);
  auto contact = contacts::Service(*parts_.store, parts_.storageKey, clock)
                     .Lookup(ctx, transfer.RecipientFingerprint);
  if (!contact) {
    out.Err = contact.error();
    return out;
  }
  const identity::LocalIdentity local = parts_.connectivity->localIdentity();
  // One exchange per envelope, until the completion is in or something fails; the progress
  // recorded after each lets the next pass go on after the last chunk deposited.
  for (;;) {
    if (auto done = ctx.Err()) {
      out.Err = *done;
      return out;
    }
    auto built = transfers.BuildNextMailboxPayloadEnvelope(ctx, local, *contact, out.Transfer);
    if (!built) {
      out.Err = built.error();
      return out;
    }
    // The deposit comes before the mark. Marking first would, on a failed deposit, record progress
    // past an envelope the delegate never took.
    if (auto d = DepositEnvelopeViaMailbox(ctx, out.Transfer.RecipientFingerprint,
                                           mailboxFingerprint, endpointHints, built->Envelope);
        !d) {
      out.Err = d.error();
      return out;
    }
    const Time now = clock.Now();
    // Done describes the envelope just deposited. If a payload takes three envelopes, the first
    // two record progress and the third records completion.
    auto marked =
        built->Done
            ? transfers.MarkPayloadMailboxCompleted(ctx, out.Transfer.TransferID,
                                                    mailboxFingerprint, built->NextIndex,
                                                    built->NextOffset, now)
            : transfers.MarkPayloadMailboxProgress(ctx, out.Transfer.TransferID, mailboxFingerprint,
                                                   built->NextIndex, built->NextOffset, now);
    if (!marked) {
      out.Err = marked.error();
      return out;
    }
    // The marks go by transfer id and leave out.Transfer unchanged, so it is read back here to
    // give the next build and the caller the recorded position.
    auto reread = transfers.LookupByTransferID(ctx, out.Transfer.TransferID);
    if (!reread) {
      out.Err = reread.error();
      return out;
    }
    // The outer result tells whether the lookup ran, the inner one whether the transfer still
    // exists; a row that vanished during the pass ends it.
    if (!*reread) {
      out.Err = files::ErrTransferNotFound;
      return out;
    }
    out.Transfer = std::move(**reread);
    if (built->Done) return out;
  }
}

connectivity::DepositCount Client::DepositUndeliveredChannelViaMailbox(const Context& ctx,
                                                                       Time dueAt,
                                                                       int maxMailboxAttempts,
                                                                       int limit) {
  // A missing store counts as nothing to do and gives zero without an error, unlike in the file
  // pass. It is tested first, so it also hides a missing resolver or host.
  if (parts_.store == nullptr) return {};
  if (parts_.resolver == nullptr || parts_.host == nullptr) {
    return {.Deposited = 0, .Err = errChannelTransportNotConfigured};
  }
  Clock& clock = *parts_.clock;
  connectivity::Service& conn = *parts_.connectivity;
  const channels::Service channelStore(*parts_.store, parts_.storageKey, clock);
  auto due =
      exchange::ListMailboxRetryableDeliveries(channelStore, ctx, dueAt, maxMailboxAttempts, limit);
  if (!due) return {.Deposited = 0, .Err = due.error()};
  const identity::LocalIdentity local = conn.localIdentity();
  const contacts::Service contactBook(*parts_.store, parts_.storageKey, clock);
  int deposited = 0;
  // Only the earliest error is kept. If row one fails its contact lookup, row two is deposited and
  // row three fails its deposit, the result is Deposited 1 with the lookup error.
  std::optional<Error> first;
  auto note = [&](const Error& err) {
    if (!first) first = err;
  };
  auto noted = [&](const Result<void>& r) {
    if (!r) note(r.error());
  };
  for (const exchange::Delivery& row : *due) {
    // Cancellation replaces any row error noted so far, but the count of finished deposits is
    // still returned.
    if (auto done = ctx.Err()) return {.Deposited = deposited, .Err = *done};
    // The lambda gives the lookup, sealing and id steps one shared failure exit, so the row is
    // marked in one place.
    auto sealed = [&]() -> Result<std::pair<protocol::DirectMessageEnvelope, std::string>> {
      auto contact = contactBook.Lookup(ctx, row.RecipientFingerprint);
      if (!contact) return Fail(contact.error());
      auto envelope = exchange::SealTransportEnvelope(local, *contact, row.Payload, clock);
      if (!envelope) return Fail(envelope.error());
      auto id = messages::MessageID(*envelope);
      if (!id) return Fail(id.error());
      return std::pair{std::move(*envelope), std::move(*id)};
    }();
    if (!sealed) {
      note(sealed.error());
      noted(conn.markChannelMailboxFailed(ctx, row.DeliveryID, "", sealed.error().Text(),
                                          clock.Now()));
      conn.emitChannelDeliveryUpdate(ctx, row.DeliveryID);
      continue;
    }
    if (auto set = conn.setChannelTransportMessageID(ctx, row.DeliveryID, sealed->second); !set) {
      conn.emitChannelDeliveryUpdate(ctx, row.DeliveryID);
    }
    auto resolved = parts_.resolver->ResolveMailbox(ctx, row.RecipientFingerprint, "");
    if (!resolved) {
      note(resolved.error());
      // An unresolved mailbox is recorded as waiting for discovery, separately from the failures
      // of sealing or depositing.
      noted(conn.markChannelMailboxWaitingDiscovery(ctx, row.DeliveryID, resolved.error().Text(),
                                                    clock.Now()));
      conn.emitChannelDeliveryUpdate(ctx, row.DeliveryID);
      continue;
    }
    const std::string& mailbox = resolved->MailboxFingerprint;
    auto stored = DepositEnvelopeViaMailbox(ctx, row.RecipientFingerprint, mailbox,
                                            resolved->Signed.Payload.EndpointHints, sealed->first);
    if (!stored) {
      note(stored.error());
      noted(conn.markChannelMailboxFailed(ctx, row.DeliveryID, mailbox, stored.error().Text(),
                                          clock.Now()));
      conn.emitChannelDeliveryUpdate(ctx, row.DeliveryID);
      continue;
    }
    auto marked = conn.markChannelMailboxDeposited(ctx, row.DeliveryID, mailbox, clock.Now());
    conn.emitChannelDeliveryUpdate(ctx, row.DeliveryID);
    // A row counts only when both the deposit and its mark succeeded; an envelope deposited but
    // not marked is reported as an error instead.
    if (marked) {
      ++deposited;
    } else {
      noted(marked);
    }
  }
  // A delivery that could not go is recorded on its row and the pass goes on; the first
  // failure still comes back so that the job reports a pass in which nothing went.
  return {.Deposited = deposited, .Err = first};
}

// The outcome is only returned, not recorded on the item, so updating the queue is left to the
// caller.
Result<void> Client::DepositViaMailbox(const Context& ctx, const QueueItem& item,
                                       const protocol::DirectMessageEnvelope& envelope) {
  return DepositEnvelopeViaMailbox(ctx, item.RecipientFingerprint, item.MailboxFingerprint,
                                   item.EndpointHints, envelope);
}

}  // namespace norvex::mailbox
