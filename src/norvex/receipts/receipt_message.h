#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "norvex/base/error.h"
#include "norvex/base/time.h"

namespace norvex::receipts {

inline constexpr int kReceiptVersion = 1;

inline constexpr std::string_view kKindMailboxImported = "mailbox_imported";
inline constexpr std::string_view kKindFileDownloaded = "file_downloaded";
inline constexpr std::string_view kKindChannelRefreshApplied = "channel_refresh_applied";
inline constexpr std::string_view kKindChannelTransitionCurrent = "channel_transition_current";

inline constexpr std::string_view kTargetDirectMessage = "direct_message";
inline constexpr std::string_view kTargetChannelTransport = "channel_transport";
inline constexpr std::string_view kTargetFileOffer = "file_offer";
inline constexpr std::string_view kTargetChannelRefresh = "channel_refresh";
inline constexpr std::string_view kTargetChannelTransition = "channel_transition";

inline constexpr std::string_view kDeliveredViaMailboxReceipt = "mailbox_receipt";
inline constexpr std::string_view kDownloadedViaFileReceipt = "file_receipt";

// The plaintext of a "delivery_receipt" envelope. Written in this field order; empty and zero
// fields are left out, except imported_at_unix, which is always written.
struct DeliveryReceiptMessage {
  int Version = 0;
  std::string Kind;
  std::string TargetType;
  std::string TargetMessageID;
  std::string ChannelID;
  std::string ChannelMessageID;
  int64_t ChannelKeyVersion = 0;
  int64_t ChannelMemberVersion = 0;
  std::string ChannelMemberHash;
  std::string ChannelTransitionKind;
  std::string ChannelTransitionFingerprint;
  int64_t ChannelTransitionKeyFromVersion = 0;
  int64_t ChannelTransitionMemberFromVersion = 0;
  std::string ChannelTransitionProof;
  std::string ChannelRefreshCode;
  std::string ChannelRefreshHash;
  std::string ChannelRefreshProof;
  int64_t StoredAtUnix = 0;
  int64_t ImportedAtUnix = 0;
  int64_t CompletedAtUnix = 0;
};

nlohmann::ordered_json ToJSON(const DeliveryReceiptMessage& m);
Result<void> FromJSON(const nlohmann::ordered_json& j, DeliveryReceiptMessage& m);

// The checks every receipt must pass, first failure first. The record is never changed: the
// trimmed values serve only the checks.
Result<void> validateReceiptMessage(const DeliveryReceiptMessage& m);

// 64 lower-case hex digits.
bool isCanonicalReceiptHash(std::string_view text);
// Unpadded base64url of exactly 32 bytes in its one spelling.
bool isCanonicalReceiptDigest(std::string_view text);
// "nor-" and four groups of four characters of a-z and 2-7.
bool isCanonicalReceiptShortCode(std::string_view text);
// The short code of a refresh invite hash, the same the channel services derive; empty when the
// hash is not base64url of at least 10 bytes.
std::string deriveReceiptShortCode(std::string_view refreshHash);
// Unix seconds, 0 for the zero time.
int64_t unixOrZero(Time t);

}  // namespace norvex::receipts
