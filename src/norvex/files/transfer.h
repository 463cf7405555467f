#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/protocol/direct_message_envelope.h"

namespace norvex::files {

// Every update that changes no row, and every read that must find a transfer, fails with this
// value. Compare with IsError.
inline const Error ErrTransferNotFound = NewError("file transfer not found");

inline constexpr std::string_view kDirectionOutbound = "outbound";
inline constexpr std::string_view kDirectionInbound = "inbound";

// Outbound states.
inline constexpr std::string_view kStatusOffered = "offered";
inline constexpr std::string_view kStatusTransportDelivered = "transport_delivered";
inline constexpr std::string_view kStatusTransportFailed = "transport_failed";
// Inbound states.
inline constexpr std::string_view kStatusReceivedOffer = "received_offer";
inline constexpr std::string_view kStatusDownloading = "downloading";
inline constexpr std::string_view kStatusDownloaded = "downloaded";
inline constexpr std::string_view kStatusDownloadFailed = "download_failed";

// The recipient's confirmation on an outbound transfer.
inline constexpr std::string_view kRecipientStatusDownloaded = "downloaded";

// States of the mailbox fallbacks: mailbox_state of the offer, payload_mailbox_state of the
// data.
inline constexpr std::string_view kMailboxStateWaitingDiscovery = "waiting_discovery";
inline constexpr std::string_view kMailboxStateFailed = "failed";
inline constexpr std::string_view kMailboxStateDeposited = "deposited";
inline constexpr std::string_view kPayloadStateInProgress = "in_progress";
inline constexpr std::string_view kPayloadStateCompleted = "completed";

// Event kinds of the transfer log beyond the states above.
inline constexpr std::string_view kEventRecipientDownloaded = "recipient_downloaded";
inline constexpr std::string_view kEventDownloadStarted = "download_started";
inline constexpr std::string_view kEventPayloadMailboxProgress = "payload_mailbox_progress";

// Bytes per chunk of every offer made here.
inline constexpr int64_t kChunkSize = 65536;

// One offered or received file. A zero time is a time not set, an empty text a text not set.
// The fields are in the order of the table's columns and of the event snapshot's keys.
struct Transfer {
  std::string TransferID;
  std::string OfferMessageID;
  std::string ConversationID;
  std::string Direction;
  std::string SenderFingerprint;
  std::string RecipientFingerprint;
  std::string FileName;
  int64_t FileSize = 0;
  std::string ContentType;
  std::string SHA256Hex;
  int64_t ChunkSize = 0;
  int64_t ChunkCount = 0;
  protocol::DirectMessageEnvelope Envelope;  // empty Type when the row has none
  std::string LocalPath;
  int64_t BytesTransferred = 0;
  int64_t AttemptCount = 0;
  Time LastAttemptAt;
  std::string RecipientStatus;
  Time RecipientDownloadedAt;
  std::string RecipientDownloadedVia;
  std::string MailboxState;
  std::string MailboxFingerprint;
  int64_t MailboxAttemptCount = 0;
  Time MailboxLastAttemptAt;
  Time MailboxNextAttemptAt;
  Time MailboxDepositedAt;
  std::string MailboxHoldReason;
  std::string MailboxLastError;
  std::string PayloadMailboxState;
  std::string PayloadMailboxFingerprint;
  int64_t PayloadMailboxFailureCount = 0;
  Time PayloadMailboxLastAttemptAt;
  Time PayloadMailboxNextAttemptAt;
  Time PayloadMailboxCompletedAt;
  int64_t PayloadMailboxNextIndex = 0;
  int64_t PayloadMailboxNextOffset = 0;
  std::string PayloadMailboxHoldReason;
  std::string PayloadMailboxLastError;
  std::string Status;
  std::string LastError;
  Time CreatedAt;
  Time UpdatedAt;
};

// One entry of the transfer log: the transfer as it stood right after the change named.
struct TransferEvent {
  int64_t ID = 0;
  std::string TransferID;
  std::string ConversationID;
  std::string EventKind;
  files::Transfer Transfer;
  Time OccurredAt;
  Time CreatedAt;
};

}  // namespace norvex::files
