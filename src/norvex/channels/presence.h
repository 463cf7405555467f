#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/error.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/presence_entry.h"
#include "norvex/channels/refresh_metrics.h"

// The read model of one channel's membership and refresh progress, built on demand by
// Service::PresenceReport and never stored, and the action checks on one fingerprint of it.
namespace norvex::channels {

// What action validation looks at for one fingerprint.
struct ProgressionEntry {
  std::string Fingerprint;  // normalised
  bool Targeted = false;    // the target of the channel's last transition, with a target state
  bool Persisted = false;   // a member or removed entry has this fingerprint
  std::string State;        // the entry's reconcile state, else its state, else "missing"
  PresenceEntry Entry;

  bool HasPersistedMember() const;
  bool HasPersistedRemoved() const;
  bool IsCurrentRemoved() const;
  bool IsTargetMissing() const;
  bool HasActiveMemberState() const;
  // Whether action may be applied to this entry of channel; the refusals are plain messages.
  Result<void> validateAction(const Channel& channel, std::string_view action) const;

  bool operator==(const ProgressionEntry&) const = default;
};

inline constexpr std::string_view kProgressionMissing = "missing";

struct PresenceReport {
  channels::Channel Channel;
  PresenceEntry TransitionEntry;  // always set; may carry only Kind and Fingerprint
  std::vector<PresenceEntry> Entries;
  RefreshAuditMetrics RefreshAudit;
  RefreshRecoveryMetrics RefreshRecovery;
  int64_t TotalMembers = 0;
  int64_t TrackedRefresh = 0;
  int64_t NeedsIssueMembers = 0;
  int64_t GenericIssuedMembers = 0;
  int64_t GenericQueuedMembers = 0;
  int64_t IssuedMembers = 0;
  int64_t QueuedMembers = 0;
  int64_t CurrentMembers = 0;
  int64_t DispatchGenericMembers = 0;
  int64_t DispatchRecipientMembers = 0;
  int64_t StaleDispatchGeneric = 0;
  int64_t StaleDispatchRecipient = 0;
  int64_t PreferredGenericMembers = 0;
  int64_t PreferredRecipientMembers = 0;
  int64_t AuthorityGeneric = 0;
  int64_t AuthorityRecipient = 0;
  int64_t RemovedCurrent = 0;
  int64_t RemovedStale = 0;

  int64_t NonCurrentTrackedMembers() const;
  int64_t IssuedPendingMembers() const;
  int64_t DispatchedPendingMembers() const;
  int64_t RemovedCount() const;
  int64_t ActiveNonOwnerMembers() const;
  // A mode is "generic" or "recipient_bound" after trimming; any other counts 0. staleOnly
  // leaves out members that are current.
  int64_t RefreshAuthorityMembers(std::string_view mode, bool staleOnly) const;
  int64_t IssuedDispatchMembers(std::string_view mode, bool staleOnly) const;
  int64_t QueuedDispatchMembers(std::string_view mode, bool staleOnly) const;
  int64_t IssuedRefreshMembers(bool staleOnly) const;
  int64_t GenericIssuedRefreshMembers(bool staleOnly) const;
  int64_t QueuedRefreshMembers(bool staleOnly) const;
  int64_t GenericQueuedRefreshMembers(bool staleOnly) const;
  int64_t PreferredDispatchMembers(std::string_view mode, bool staleOnly) const;
  std::vector<PresenceEntry> MemberEntries() const;
  std::vector<PresenceEntry> RemovedEntries() const;
  bool HasPersistedMembers() const;
  // The most recently removed member.
  std::optional<PresenceEntry> LatestRemovedEntry() const;
  std::optional<PresenceEntry> EntryForFingerprint(std::string_view fingerprint) const;
  // The entry and whether it was found; a fingerprint that matches nothing still gives its
  // normalised fingerprint and state "missing".
  std::pair<ProgressionEntry, bool> ProgressionEntryForFingerprint(
      std::string_view fingerprint) const;
};

// The report from the channel, its rows (owner first), tombstones (latest removal first) and
// history (in time order; only the audit reads it). The audit and the recovery figures each
// read the clock once.
PresenceReport buildPresenceReport(const Channel& channel, std::span<const Member> members,
                                   std::span<const RemovedMember> removed,
                                   std::span<const Message> history, Clock& clock);

// The result of Service::LookupProgressionEntry.
struct ProgressionLookup {
  ProgressionEntry Entry;
  channels::Channel Channel;
  bool Found = false;
};

nlohmann::ordered_json ToJSON(const ProgressionEntry& e);
nlohmann::ordered_json ToJSON(const PresenceReport& r);

}  // namespace norvex::channels
