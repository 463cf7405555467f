/*
 * Passes mailbox deposits from the connectivity service on to a client that is configured
 * separately. The pointer is written and read under mu_, and each deposit method works on its own
 * copy once the lock is released. Without a client, each reports ErrMailboxClientNotConfigured in
 * its own result type.
 */
#include "norvex/connectivity/mailbox_client.h"

#include "norvex/connectivity/service.h"

namespace norvex::connectivity {

// The service keeps a plain pointer, so the client must outlive any deposit using it. Passing null
// turns deposits off, but a call that has already copied the old pointer still finishes with it.
void Service::ConfigureMailboxClient(MailboxClient* client) {
  std::lock_guard lock(mu_);
  mailboxClient_ = client;
}

// The client is read under the lock and called outside it: deposits dial peers.
Result<void> Service::DepositEnvelopeViaMailbox(const Context& ctx,
                                                std::string_view recipientFingerprint,
                                                std::string_view mailboxFingerprint,
                                                const std::vector<std::string>& endpointHints,
                                                const protocol::DirectMessageEnvelope& envelope) {
  MailboxClient* client = nullptr;
  {
    std::lock_guard lock(mu_);
    client = mailboxClient_;
  }
  if (client == nullptr) return Fail(ErrMailboxClientNotConfigured);
  return client->DepositEnvelopeViaMailbox(ctx, recipientFingerprint, mailboxFingerprint,
                                           endpointHints, envelope);
}

FilePayloadDeposit Service::DepositFilePayloadViaMailbox(
    const Context& ctx, const files::Transfer& transfer, std::string_view mailboxFingerprint,
    const std::vector<std::string>& endpointHints) {
  MailboxClient* client = nullptr;
  {
    std::lock_guard lock(mu_);
    client = mailboxClient_;
  }
  // The transfer is handed back unchanged beside the error.
  if (client == nullptr) return {.Transfer = transfer, .Err = ErrMailboxClientNotConfigured};
  return client->DepositFilePayloadViaMailbox(ctx, transfer, mailboxFingerprint, endpointHints);
}

DepositCount Service::DepositUndeliveredChannelViaMailbox(const Context& ctx, Time dueAt,
                                                          int maxMailboxAttempts, int limit) {
  MailboxClient* client = nullptr;
  {
    std::lock_guard lock(mu_);
    client = mailboxClient_;
  }
  // Err must be checked before the count: 0 alone doesn't say that no client was set.
  if (client == nullptr) return {.Deposited = 0, .Err = ErrMailboxClientNotConfigured};
  return client->DepositUndeliveredChannelViaMailbox(ctx, dueAt, maxMailboxAttempts, limit);
}

}  // namespace norvex::connectivity
