#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "norvex/base/time.h"
#include "norvex/protocol/direct_message_envelope.h"

namespace norvex::mailbox {

// One envelope this peer holds for an owner: as a delegate for the owners it serves, and for
// itself (deposits at its own mailbox and file payloads held back when they were fetched).
struct StoredEnvelope {
  int64_t ID = 0;
  std::string MessageID{};
  std::string OwnerFingerprint{};
  std::string SenderFingerprint{};
  std::string RecipientFingerprint{};
  protocol::DirectMessageEnvelope Envelope{};
  std::string SourcePeerID{};
  Time StoredAt{};
};

nlohmann::ordered_json ToJSON(const StoredEnvelope& e);

// What one owner may hold here: every peer may deposit, so the disk is bounded per owner, and
// one source may take at most a quarter of either bound, so a flood leaves room for others.
// The local owner counts too: its deposits come from peers as well.
inline constexpr int64_t kDefaultOwnerQuotaRows = 16384;
inline constexpr int64_t kDefaultOwnerQuotaBytes = int64_t{1} << 30;

}  // namespace norvex::mailbox
