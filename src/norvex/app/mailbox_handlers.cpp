/*
 * Carries envelopes taken from a mailbox into the services that own their records.
 * MailboxEnvelopeHandlers builds a table from envelope type to adapter, with the file payload
 * adapter in a slot of its own. An adapter hands the envelope to its service and moves the result
 * into a ProcessedEnvelope, whose fields the follow-up code reads. Errors leave either as they
 * came or after classification, and that difference decides whether a failure can be held against
 * the envelope itself. Services are built afresh for each call over the same store, key and clock,
 * so the adapters remember nothing about earlier envelopes.
 */
#include "norvex/app/mailbox_handlers.h"

#include <memory>
#include <string>
#include <utility>

#include "norvex/channels/exchange/inbound.h"
#include "norvex/channels/service.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/contacts/contacts.h"
#include "norvex/files/service.h"
#include "norvex/messages/messages.h"
#include "norvex/receipts/exchange_channels.h"
#include "norvex/receipts/service.h"

namespace norvex::app {
namespace {

// What every handler here holds: the store, the profile key and the clock.
struct Over {
  // The store and the clock are held by reference and must outlive every handler built from them;
  // the key is held by value, so each handler has its own.
  sqlite::Store& store;
  SecretBytes storageKey;
  Clock& clock;

  // Envelopes of a sender that is not (yet) a contact wait: the contact may be added later. A
  // failure of the lookup itself is not the envelope's either.
  Result<void> requireContact(const Context& ctx, std::string_view sender) const {
    // Only the success of the lookup counts here, and the contact found is dropped. The error goes
    // back unclassified, which is how callers keep a missing contact apart from a bad envelope.
    auto peer = messages::GetConversationContact(ctx, store, storageKey, sender);
    if (!peer) return Fail(peer.error());
    return {};
  }
};

// Imports file offers. The service's result is split into the contact, the transfer and the
// duplicate flag.
class FileOffers final : public mailbox::EnvelopeHandler {
 public:
  explicit FileOffers(Over over) : o_(std::move(over)) {}
  Result<mailbox::ProcessedEnvelope> Import(const Context& ctx,
                                            const identity::LocalIdentity& local,
                                            const protocol::DirectMessageEnvelope& e) override {
    // Must come before ReceiveOffer: an error from there is classified, while a missing contact
    // has to be returned as it is for the envelope to wait.
    if (auto r = o_.requireContact(ctx, e.SenderFingerprint); !r) return Fail(r.error());
    auto got = files::Service(o_.store, o_.storageKey, o_.clock).ReceiveOffer(ctx, local, e);
    if (!got) return Fail(mailbox::ClassifyImportFailure(ctx, got.error()));
    mailbox::ProcessedEnvelope out;
    out.Contact = std::move(got->Peer);
    out.FileTransfer = std::move(got->Offer);
    out.Duplicate = got->Duplicate;
    return out;
  }
  Result<bool> AlreadyStored(const Context& ctx, std::string_view id) override {
    auto found = files::Service(o_.store, o_.storageKey, o_.clock).LookupByOfferMessageID(ctx, id);
    if (!found) return Fail(found.error());
    // An offer not found is a plain false; only a failed lookup is an error, so the two cannot be
    // confused.
    return found->has_value();
  }

 private:
  Over o_;
};

// Serves two envelope types, told apart by the flag given at construction. There is no
// requireContact call, so a sender who is not yet a contact is not held back here.
class ContactRequests final : public mailbox::EnvelopeHandler {
 public:
  ContactRequests(Over over, bool decision) : o_(std::move(over)), decision_(decision) {}
  Result<mailbox::ProcessedEnvelope> Import(const Context& ctx,
                                            const identity::LocalIdentity& local,
                                            const protocol::DirectMessageEnvelope& e) override {
    contactrequests::Service service(o_.store, o_.storageKey, o_.clock);
    mailbox::ProcessedEnvelope out;
    if (decision_) {
      auto got = service.ApplyDecisionEnvelope(ctx, local, e);
      if (!got) return Fail(mailbox::ClassifyImportFailure(ctx, got.error()));
      out.ContactRequest = std::move(got->Stored);
      // Only a decision fills in Contact. For a new request it stays at its default, and whoever
      // reads the result must take the peer from ContactRequest.
      out.Contact = std::move(got->Sender);
      out.Duplicate = got->Duplicate;
      return out;
    }
    auto got = service.ReceiveInbound(ctx, local, e);
    if (!got) return Fail(mailbox::ClassifyImportFailure(ctx, got.error()));
    out.ContactRequest = std::move(got->Stored);
    out.Duplicate = got->Duplicate;
    return out;
  }
  // A request or decision keeps no record under the envelope's message id.
  Result<bool> AlreadyStored(const Context&, std::string_view) override { return false; }

 private:
  Over o_;
  bool decision_;
};

// Applies delivery receipts. The channel side is built once in the constructor and shared by
// pointer with each service made later.
class Receipts final : public mailbox::EnvelopeHandler {
 public:
  explicit Receipts(Over over)
      : o_(std::move(over)),
        channels_(receipts::NewExchangeChannelReceipts(o_.storageKey, o_.clock)) {}
  Result<mailbox::ProcessedEnvelope> Import(const Context& ctx,
                                            const identity::LocalIdentity& local,
                                            const protocol::DirectMessageEnvelope& e) override {
    if (auto r = o_.requireContact(ctx, e.SenderFingerprint); !r) return Fail(r.error());
    auto got = service().ApplyEnvelope(ctx, local, e);
    if (!got) return Fail(mailbox::ClassifyImportFailure(ctx, got.error()));
    mailbox::ProcessedEnvelope out;
    out.Receipt = std::move(got->Applied);
    out.Contact = std::move(got->Sender);
    out.Duplicate = got->Duplicate;
    return out;
  }
  Result<bool> AlreadyStored(const Context& ctx, std::string_view id) override {
    // Looks for a receipt already applied under this message id, not for the message the receipt
    // is about.
    auto found = service().lookupApplied(ctx, id);
    if (!found) return Fail(found.error());
    return found->has_value();
  }

 private:
  receipts::Service service() const {
    return receipts::Service(o_.store, o_.storageKey, o_.clock, channels_);
  }
  // Must stay declared before channels_: members are initialised in declaration order, and
  // channels_ is built from the key in o_ after the constructor argument has been moved from.
  Over o_;
  std::shared_ptr<const receipts::ChannelReceipts> channels_;
};

// A channel record refused for its generation is judged by the channel, not by the general
// rule: one ahead of this member (the owner moved on, its pending generation noted) is kept and
// tried on every pass, and imports once the fresh invite is applied; one behind (a stale or
// removed sender) can never be read here, so that copy is done with.
Error classifyChannelRefusal(const Context& ctx, const Error& err) {
  // This test comes first on purpose. Once the context is cancelled, even a record that is behind
  // goes back unchanged, so an interrupted run never marks a copy as permanently failed.
  if (ctx.Err() || IsError(err, exchange::ErrTransportAheadOfLocal)) return err;
  if (IsError(err, exchange::ErrTransportBehindLocal))
    return mailbox::PermanentEnvelopeFailure(err);
  return mailbox::ClassifyImportFailure(ctx, err);
}

// Imports channel records. Its refusals go through classifyChannelRefusal, because a generation
// mismatch needs a different verdict depending on its direction.
class ChannelTransport final : public mailbox::EnvelopeHandler {
 public:
  explicit ChannelTransport(Over over) : o_(std::move(over)) {}
  Result<mailbox::ProcessedEnvelope> Import(const Context& ctx,
                                            const identity::LocalIdentity& local,
                                            const protocol::DirectMessageEnvelope& e) override {
    // The same lookup as requireContact, done directly because the contact itself is needed for
    // the result below.
    auto sender =
        messages::GetConversationContact(ctx, o_.store, o_.storageKey, e.SenderFingerprint);
    if (!sender) return Fail(sender.error());
    auto got = exchange::ReceiveEnvelope(channels::Service(o_.store, o_.storageKey, o_.clock),
                                         contacts::Service(o_.store, o_.storageKey, o_.clock), ctx,
                                         local, e);
    if (!got) return Fail(classifyChannelRefusal(ctx, got.error()));
    mailbox::ProcessedEnvelope out;
    // The copy's delivery row is the sealer's, who need not be the author: the owner relays
    // members' posts. The envelope was opened under this contact's keys.
    out.Contact = std::move(*sender);
    // Read before the next line moves the whole result away; the flag is kept both here and inside
    // ChannelTransport.
    out.Duplicate = got->Duplicate;
    out.ChannelTransport = std::move(*got);
    return out;
  }
  Result<bool> AlreadyStored(const Context& ctx, std::string_view id) override {
    auto found =
        exchange::lookupMessageByID(channels::Service(o_.store, o_.storageKey, o_.clock), ctx, id);
    if (!found) return Fail(found.error());
    return found->has_value();
  }

 private:
  Over o_;
};

// Payload failures are never treated as the envelope's own: a chunk dropped for good would
// leave its file unfinishable, so a failing one waits for the user to accept or discard it.
class FilePayloads final : public mailbox::FilePayloadHandler {
 public:
  explicit FilePayloads(Over over) : o_(std::move(over)) {}
  Result<files::MailboxPayloadReference> Inspect(
      const Context& ctx, const identity::LocalIdentity& local,
      const protocol::DirectMessageEnvelope& e) override {
    // The service's result is passed on whole, errors included, with no classification.
    return service().InspectMailboxPayloadEnvelope(ctx, local, e);
  }
  Result<mailbox::ProcessedEnvelope> Apply(const Context& ctx, std::string_view dataDir,
                                           const identity::LocalIdentity& local,
                                           const protocol::DirectMessageEnvelope& e) override {
    auto got = service().ApplyMailboxPayloadEnvelope(ctx, dataDir, local, e);
    if (!got) return Fail(got.error());
    mailbox::ProcessedEnvelope out;
    out.Contact = std::move(got->Sender);
    out.FileTransfer = std::move(got->Transfer);
    out.Duplicate = got->Duplicate;
    return out;
  }
  Result<std::optional<files::Transfer>> LookupTransfer(const Context& ctx,
                                                        std::string_view id) override {
    // An empty optional means no such transfer, apart from an error, which means the lookup
    // failed.
    return service().LookupByTransferID(ctx, id);
  }
  // Collects five totals: downloads and bytes overall, the same two for one conversation, and the
  // number of contacts with incomplete downloads.
  Result<mailbox::IncompleteDownloads> CountIncomplete(const Context& ctx,
                                                       std::string_view conversation) override {
    files::Service s = service();
    mailbox::IncompleteDownloads out;
    // The braced list is built in full before the first pass, so all five counts are queried even
    // if the first fails; the error returned is the first in list order. The pairs must all have
    // one type for the list to compile, so a new field here has to match the others.
    for (auto [dest, count] : {
             std::pair{&out.Count, s.CountIncompleteInboundDownloads(ctx)},
             std::pair{&out.ConversationCount,
                       s.CountIncompleteInboundDownloadsForConversation(ctx, conversation)},
             std::pair{&out.Conversations, s.CountIncompleteInboundDownloadContacts(ctx)},
             std::pair{&out.Bytes, s.CountIncompleteInboundDownloadBytes(ctx)},
             std::pair{&out.ConversationBytes,
                       s.CountIncompleteInboundDownloadBytesForConversation(ctx, conversation)},
         }) {
      // One failed count fails the whole call, so a caller never sees a partly filled result with
      // zeros that look like real totals.
      if (!count) return Fail(count.error());
      *dest = *count;
    }
    return out;
  }

 private:
  // Cheap to call repeatedly as far as state goes: nothing is kept in the service between calls,
  // and CountIncomplete reuses one only within itself.
  files::Service service() const { return files::Service(o_.store, o_.storageKey, o_.clock); }
  Over o_;
};

}  // namespace

// Builds the complete table for one profile. The handlers are held by shared pointers and keep
// references to store and clock, so both must live as long as the returned table or any copy of
// it.
mailbox::EnvelopeHandlers MailboxEnvelopeHandlers(sqlite::Store& store, SecretBytes storageKey,
                                                  Clock& clock) {
  // The key is moved into this value, so the lines below must take it from over, not from the
  // parameter. Being const, over is copied into each handler.
  const Over over{store, std::move(storageKey), clock};
  mailbox::EnvelopeHandlers h;
  h.ByType[std::string(protocol::kEnvelopeTypeDirectMessage)] =
      mailbox::NewDirectMessageHandler(store, over.storageKey, clock);
  h.ByType[std::string(protocol::kEnvelopeTypeFileOffer)] = std::make_shared<FileOffers>(over);
  // False selects the request path in Import, true below the decision path; swapping them would
  // send each type to the wrong service call.
  h.ByType[std::string(protocol::kEnvelopeTypeContactRequest)] =
      std::make_shared<ContactRequests>(over, false);
  h.ByType[std::string(protocol::kEnvelopeTypeContactRequestDecision)] =
      std::make_shared<ContactRequests>(over, true);
  h.ByType[std::string(protocol::kEnvelopeTypeDeliveryReceipt)] = std::make_shared<Receipts>(over);
  h.ByType[std::string(protocol::kEnvelopeTypeChannelTransport)] =
      std::make_shared<ChannelTransport>(over);
  // Set apart from ByType because payloads have another interface: they are inspected and applied
  // with a data directory, and have no AlreadyStored.
  h.FilePayloads = std::make_shared<FilePayloads>(over);
  return h;
}

}  // namespace norvex::app
