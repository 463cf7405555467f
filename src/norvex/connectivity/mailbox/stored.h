#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "norvex/base/duration.h"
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
// The part of an owner's bounds one source may take: the depositing peer at a delegate, the
// checked sender for the local owner.
inline constexpr int64_t kSourceShareDivisor = 4;

// What every sender that is not a contact may hold for the local owner together, whatever the
// number of identities: fresh identities cost nothing, so no per-identity share bounds them.
// Room for a few hundred contact requests (about 2 KiB each), which is what strangers
// legitimately send; the rest are refused and the sender keeps them.
inline constexpr int64_t kStrangerBudgetRows = 256;
inline constexpr int64_t kStrangerBudgetBytes = int64_t{2} << 20;

// A stranger's row the local owner has held this long without taking it in (a request nobody
// answered, a message from someone never added) is deleted: generous, so that an owner away
// for weeks still finds its requests.
inline constexpr Duration kStrangerRowMaxAge = std::chrono::hours(24 * 30);

// At a delegate, which cannot open the envelopes: the part of a served owner's bounds that the
// depositors the owner never took a deposit from may hold together, so that fresh identities
// cannot take the room of the owner's known depositors.
inline constexpr int64_t kUnknownDepositorShareDivisor = 4;

// The depositors kept as known for one served owner, those the owner took a deposit from
// longest ago dropped first: far more peers than leave mail for one owner, and few enough that
// fresh identities an owner takes requests from cannot grow the table without end. An owner
// this peer no longer serves keeps none.
inline constexpr int64_t kKnownDepositorsPerOwner = 1024;

}  // namespace norvex::mailbox
