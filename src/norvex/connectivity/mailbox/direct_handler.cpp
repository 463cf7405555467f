#include <memory>
#include <utility>

#include "norvex/connectivity/mailbox/inbox.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/messages/messages.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::mailbox {
namespace {

class DirectMessageHandler final : public EnvelopeHandler {
 public:
  DirectMessageHandler(sqlite::Conn db, SecretBytes storageKey, Clock& clock)
      : db_(db), storageKey_(std::move(storageKey)), clock_(clock) {}

  Result<ProcessedEnvelope> Import(const Context& ctx, const identity::LocalIdentity& local,
                                   const protocol::DirectMessageEnvelope& envelope) override {
    // Unknown senders are refused before any byte is checked: the contact may be added later.
    auto peer = messages::GetConversationContact(ctx, db_, storageKey_, envelope.SenderFingerprint);
    if (!peer) return Fail(peer.error());
    auto received = messages::Service(db_, storageKey_, clock_).ReceiveDirect(ctx, local, envelope);
    if (!received) return Fail(ClassifyImportFailure(ctx, received.error()));
    ProcessedEnvelope out;
    out.Contact = std::move(received->Peer);
    out.Message = std::move(received->Message);
    out.Duplicate = received->Duplicate;
    return out;
  }

  Result<bool> AlreadyStored(const Context& ctx, std::string_view messageID) override {
    auto found = messages::Service(db_, storageKey_, clock_).LookupMessageByID(ctx, messageID);
    if (!found) return Fail(found.error());
    return found->has_value();
  }

 private:
  sqlite::Conn db_;
  SecretBytes storageKey_;
  Clock& clock_;
};

}  // namespace

Error ClassifyImportFailure(const Context& ctx, const Error& err) {
  // Only a signature that fails under the sender's key proves the bytes are not the sender's.
  // Anything else may pass once this peer knows more: a newer key or generation, a contact
  // added, a payload a later version reads, a store that works again.
  if (!ctx.Err() && IsError(err, crypto::ErrEnvelopeSignature)) {
    return PermanentEnvelopeFailure(err);
  }
  return err;
}

std::shared_ptr<EnvelopeHandler> NewDirectMessageHandler(sqlite::Conn db, SecretBytes storageKey,
                                                         Clock& clock) {
  return std::make_shared<DirectMessageHandler>(db, std::move(storageKey), clock);
}

}  // namespace norvex::mailbox
