#pragma once

// A file transfer as the conversation shows it: the card's model and the texts that describe a
// transfer's state. The texts are the program's one wording of a transfer, so the transfer lists
// and the progress dialog use them too. Fixed English, not catalog entries. Plain functions of
// their inputs, callable from any thread.

#include <cstdint>
#include <string>

#include "norvex/base/time.h"
#include "norvex/files/transfer.h"

namespace dovavarod::viewmodels {

// One card of a direct conversation.
struct conversationTransferCard {
  std::string TransferID;  // trimmed
  bool Outbound = false;
  std::string Heading;
  std::string Summary;
  std::string StatusLine;
  std::string DetailLine;
  std::string TimeLabel;  // local "HH:MM"
  std::string LocalPath;  // trimmed
  bool Downloadable = false;
  bool Retryable = false;
  bool Openable = false;
};

// now stands in for a transfer without either time.
conversationTransferCard conversationTransferCardFromTransfer(const norvex::files::Transfer& t,
                                                              norvex::Time now);
// CreatedAt, else UpdatedAt, else now.
norvex::Time conversationTransferTime(const norvex::files::Transfer& t, norvex::Time now);
std::string conversationTransferHeading(const norvex::files::Transfer& t);
std::string conversationTransferSummary(const norvex::files::Transfer& t);
std::string conversationTransferStatusLine(const norvex::files::Transfer& t);
std::string conversationTransferDetailLine(const norvex::files::Transfer& t);

// "%d B" below 1024, else "%.1f KB" up to "TB" (which then simply grows).
std::string humanTransferBytes(int64_t bytes);
std::string displayTransferStatus(std::string_view status);
// Empty unless both are above 0; "%.0f%%", capped at 100.
std::string fileTransferProgressLabel(int64_t bytesDone, int64_t size);
std::string fileTransferRecipientState(const norvex::files::Transfer& t);
std::string fileTransferMailboxState(const norvex::files::Transfer& t);
bool transferHasMailboxDetails(const norvex::files::Transfer& t);

}  // namespace dovavarod::viewmodels
