#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "norvex/base/time.h"

namespace norvex::connectivity {

// The outcome kinds of deliveries.
inline constexpr std::string_view kOutcomeKindDM = "dm";
inline constexpr std::string_view kOutcomeKindChannel = "channel";
inline constexpr std::string_view kOutcomeKindReceipt = "receipt";
inline constexpr std::string_view kOutcomeKindFile = "file";

// How many of each recent list the state keeps.
inline constexpr size_t kRecentOutcomesCap = 16;
inline constexpr size_t kRecentFileProgressCap = 24;
inline constexpr size_t kRecentSharedLibraryActivityCap = 24;

// One finished delivery attempt of any kind. The hole-punch fields are filled when the attempt
// went through a coordinated hole punch. Durations are duration texts.
struct AttemptOutcome {
  Time At;
  std::string Kind;  // always written
  std::string Target;
  std::string PeerID;
  std::string RelayPath;
  std::string Result;  // always written: "failed", or the path label
  std::string Via;
  std::string Duration;
  std::string Strategy;
  std::string WaitTimeout;
  int64_t PrimingAttempts = 0;
  std::string PrimingInterval;
  int64_t AckCandidates = 0;
  Time AckAt;
  std::string Error;
};

// One step of a file download or of serving one.
struct FileProgressEvent {
  Time At;
  std::string TransferID;  // always written
  std::string Direction;
  std::string Stage;  // always written
  std::string PeerID;
  int64_t Bytes = 0;  // always written
  int64_t FileSize = 0;
  int64_t ChunkIndex = 0;
  int64_t ResumeOffset = 0;
  std::string Path;
  std::string Error;
};

// One answered shared-library query.
struct SharedLibraryActivityEvent {
  Time At;
  std::string PeerLabel;
  std::string Fingerprint;
  std::string Kind;  // always written
  std::string Query;
  std::string RootID;
  std::string RelativePath;
  std::string ItemID;
  int64_t Items = 0;
  int64_t Offers = 0;
  bool Truncated = false;
  std::string Error;
};

// The service's runtime counters and last attempts, as diagnostics and the interface read them.
// Copied whole, with its three capped lists; members in the order of its JSON form.
struct State {
  Time StartedAt;
  int64_t DeliveryAttempts = 0;
  int64_t DeliverySuccesses = 0;
  int64_t DeliveryFailures = 0;
  int64_t ReceivedMessages = 0;
  int64_t DuplicateMessages = 0;
  std::string LastDeliveryTo;
  std::string LastDeliveryPeerID;
  std::string LastDeliveryVia;
  Time LastDeliveryAt;
  bool LastDeliverySucceeded = false;
  std::string LastDeliveryError;
  std::string LastReceivedFrom;
  Time LastReceivedAt;
  int64_t ChannelDeliveryAttempts = 0;
  int64_t ChannelDeliverySuccesses = 0;
  int64_t ChannelDeliveryFailures = 0;
  int64_t ChannelReceivedMessages = 0;
  int64_t ChannelDuplicateMessages = 0;
  std::string LastChannelDeliveryTo;
  std::string LastChannelDeliveryPeerID;
  std::string LastChannelDeliveryVia;
  Time LastChannelDeliveryAt;
  bool LastChannelDeliverySucceeded = false;
  std::string LastChannelDeliveryError;
  std::string LastChannelReceivedFrom;
  Time LastChannelReceivedAt;
  int64_t FileTransferAttempts = 0;
  int64_t FileTransferSuccesses = 0;
  int64_t FileTransferFailures = 0;
  int64_t FileTransfersServed = 0;
  int64_t FileBytesSent = 0;
  int64_t FileBytesReceived = 0;
  int64_t SharedLibraryQueriesServed = 0;
  int64_t SharedLibraryQueryFailures = 0;
  int64_t SharedLibraryItemsServed = 0;
  int64_t SharedLibraryOffersPrepared = 0;
  std::string LastSharedLibraryFrom;
  Time LastSharedLibraryAt;
  std::string LastSharedLibraryKind;
  std::string LastSharedLibraryError;
  std::vector<SharedLibraryActivityEvent> RecentSharedLibraryActivity;
  std::string LastFileTransferID;
  std::string LastFileTransferPeerID;
  Time LastFileTransferAt;
  std::string LastFileTransferStage;
  std::string LastFileTransferProgress;
  std::string LastFileTransferPath;
  int64_t LastFileTransferChunkIndex = 0;
  int64_t LastFileTransferResumeOffset = 0;
  std::string LastFileTransferError;
  std::vector<FileProgressEvent> RecentFileProgress;
  int64_t ReceiptAttempts = 0;
  int64_t ReceiptSuccesses = 0;
  int64_t ReceiptFailures = 0;
  int64_t HolePunchAttempts = 0;
  int64_t HolePunchSuccesses = 0;
  int64_t HolePunchFailures = 0;
  int64_t HolePunchPrimingRuns = 0;
  int64_t HolePunchPrimingConnects = 0;
  std::string LastHolePunchStrategy;
  std::string LastHolePunchWaitTimeout;
  int64_t LastHolePunchPrimingAttempts = 0;
  std::string LastHolePunchPrimingInterval;
  int64_t LastHolePunchAckCandidates = 0;
  Time LastHolePunchAckAt;
  std::string LastHolePunchRelayPath;
  std::string LastHolePunchPeerID;
  Time LastHolePunchAt;
  bool LastHolePunchSucceeded = false;
  std::string LastHolePunchError;
  std::string LastReceiptTarget;
  std::string LastReceiptPeerID;
  std::string LastReceiptVia;
  Time LastReceiptAt;
  std::string LastReceiptError;
  std::vector<AttemptOutcome> RecentOutcomes;
  // Inbound streams refused for want of a route since the start, by what was missing:
  // "protocol <id>", "packet <kind>" or "envelope <type>". Not stored.
  std::map<std::string, int64_t, std::less<>> InboundRefused;
};

// The JSON forms: times always written (the zero time as 0001-01-01T00:00:00Z), empty texts,
// zero counters marked so and empty lists left out.
nlohmann::ordered_json ToJSON(const AttemptOutcome& o);
nlohmann::ordered_json ToJSON(const FileProgressEvent& e);
nlohmann::ordered_json ToJSON(const SharedLibraryActivityEvent& e);
nlohmann::ordered_json ToJSON(const State& s);

}  // namespace norvex::connectivity
