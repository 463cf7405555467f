#pragma once

// File transfers: the transfer list as the window shows it, the offers sent to a contact, the
// acceptance of an inbound file (from the local mailbox store first, else over the file
// stream from its sender), and the payloads a mailbox delegate brought that wait unapplied.

#include <optional>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/files/held_payload.h"
#include "norvex/files/transfer.h"
#include "norvex/records/contact.h"

namespace norvex::app {

// A transfer with the contact at its other end, and the failure that some operations return
// beside them (none on success).
struct FileTransferOutcome {
  files::Transfer Transfer;
  records::Contact Contact;
  std::optional<Error> Err;
};

// Threads: safe from any thread.
class Files {
 public:
  virtual ~Files() = default;

  // The newest limit transfers (of one conversation, or all when conversationID is empty),
  // oldest first.
  virtual Result<std::vector<files::Transfer>> ListTransfers(const Context& ctx,
                                                             std::string_view conversationID,
                                                             int limit) const = 0;
  // The transfer log's newest limit events (of one conversation, or all when conversationID is
  // empty), oldest first.
  virtual Result<std::vector<files::TransferEvent>> ListTransferEvents(
      const Context& ctx, std::string_view conversationID, int limit) const = 0;
  // Stores an outbound offer of the file at path to the conversation's contact and delivers
  // it directly; a failed delivery is logged and leaves the offer "transport_failed" for the
  // mailbox fallback, without an error.
  virtual Result<FileTransferOutcome> SendFileOffer(const Context& ctx,
                                                    std::string_view conversationID,
                                                    std::string_view path) = 0;
  // By id or unique id prefix; files::ErrTransferNotFound when nothing matches.
  virtual Result<files::Transfer> LookupFileTransfer(const Context& ctx,
                                                     std::string_view reference) const = 0;
  // The payloads held in the local mailbox store (of one conversation, or all).
  virtual Result<std::vector<files::HeldPayload>> ListHeldFilePayloads(
      const Context& ctx, std::string_view conversationID, int limit) = 0;
  // Removes the held payload envelopes of a transfer; how many went.
  virtual Result<int64_t> DiscardHeldFilePayload(const Context& ctx,
                                                 std::string_view transferID) = 0;
  // Applies what the local mailbox store holds of the inbound transfer, then downloads the
  // rest from its sender into the requested destination (empty: the recorded path, else a new
  // name in the downloads folder). Err is set on failure; the transfer and contact are those
  // known when it stopped.
  virtual FileTransferOutcome AcceptFileTransfer(const Context& ctx, std::string_view reference,
                                                 std::string_view destination) = 0;

  // The mailbox fallbacks of one outbound transfer, for target "offer", "payload" or "all"
  // (also empty; written in any case, blanks around): made due now, held as discarded, moved
  // from archived or discarded to purged, or pruned of their stored material once purged. The
  // transfer as read afterwards.
  virtual Result<files::Transfer> RetryFileMailbox(const Context& ctx, std::string_view reference,
                                                   std::string_view target) = 0;
  virtual Result<files::Transfer> DiscardFileMailbox(const Context& ctx, std::string_view reference,
                                                     std::string_view target) = 0;
  virtual Result<files::Transfer> PurgeFileMailbox(const Context& ctx, std::string_view reference,
                                                   std::string_view target) = 0;
  virtual Result<files::Transfer> PruneFileMailbox(const Context& ctx, std::string_view reference,
                                                   std::string_view target) = 0;
};

}  // namespace norvex::app
