#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/duration.h"
#include "norvex/base/time.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/members.h"
#include "norvex/channels/presence_entry.h"

// The owner's refresh work on a channel as figures: what was issued, queued and acknowledged
// (read back from the history notes by their phrases, refresh_audit_phrases.h), and which
// members became current again and how long that took. Pure computations; nothing fails.
namespace norvex::channels {

inline constexpr std::string_view kAuditRefreshApplied = "channel_refresh_applied";
inline constexpr std::string_view kAuditTransitionCurrent = "channel_transition_current";

struct RefreshAuditDetail {
  Time At;
  std::string Kind;
  std::string Label;
  int64_t KeyVersion = 0;
  int64_t MemberVersion = 0;

  bool operator==(const RefreshAuditDetail&) const = default;
};

struct RefreshAuditTargetSummary {
  std::string Label;
  int64_t Manual = 0;
  int64_t Auto = 0;

  bool operator==(const RefreshAuditTargetSummary&) const = default;
};

// The 24-hour counters count notes not older than 24 hours; the last times and details are of
// any age.
struct RefreshAuditMetrics {
  int64_t ManualIssued24h = 0;
  int64_t Manual24h = 0;
  int64_t AutoIssued24h = 0;
  int64_t Auto24h = 0;
  int64_t ManualStaleIssued24h = 0;
  int64_t ManualStale24h = 0;
  int64_t GenericIssued24h = 0;
  int64_t Generic24h = 0;
  int64_t GenericStaleIssued24h = 0;
  int64_t GenericStale24h = 0;
  int64_t MixedIssued24h = 0;
  int64_t MixedQueued24h = 0;
  int64_t ExplicitCurrent24h = 0;
  int64_t Applied24h = 0;
  int64_t TransitionCurrent24h = 0;
  Time LastManualIssued;
  Time LastManual;
  Time LastAutoIssued;
  Time LastAuto;
  Time LastManualStaleIssued;
  Time LastManualStale;
  Time LastGenericIssued;
  Time LastGeneric;
  Time LastGenericStaleIssue;
  Time LastGenericStale;
  Time LastMixedIssued;
  Time LastMixedQueued;
  RefreshAuditDetail LastApplied;
  RefreshAuditDetail LastTransitionCurrent;
  RefreshAuditDetail LastExplicitCurrent;
  // Members sent a refresh invite direct message at least twice, most often first.
  std::vector<RefreshAuditTargetSummary> RepeatTargets;

  int64_t Issued24hTotal() const;
  int64_t Dispatched24hTotal() const;
  Time LastIssuedAt() const;
  Time LastDispatchedAt() const;

  bool operator==(const RefreshAuditMetrics&) const = default;
};

struct RefreshRecoverySummary {
  std::string Label;
  Time At;
  std::string Mode;
  std::string Stage;

  bool operator==(const RefreshRecoverySummary&) const = default;
};

struct RefreshRecoveryLagSummary {
  std::string Label;
  Duration Lag{0};
  std::string Mode;
  std::string Stage;

  bool operator==(const RefreshRecoveryLagSummary&) const = default;
};

struct RefreshRecoveryMetrics {
  int64_t Recoveries24h = 0;
  int64_t RecoveredNeedsIssue24h = 0;
  int64_t RecoveredIssued24h = 0;
  int64_t RecoveredQueued24h = 0;
  int64_t RecoveredGeneric24h = 0;
  int64_t RecoveredRecipient24h = 0;
  Time LastRecovery;
  Duration AvgLag24h{0};
  Duration MaxLag24h{0};
  std::vector<RefreshRecoverySummary> Recent;             // latest first
  std::vector<RefreshRecoveryLagSummary> SlowestLags24h;  // slowest first

  bool operator==(const RefreshRecoveryMetrics&) const = default;
};

// Over a channel's history in time order.
RefreshAuditMetrics buildRefreshAuditMetrics(std::span<const Message> history, Time now);
// Every note the audit counts contains one of these words, so a store query may read only the
// rows that contain one without changing the figures.
inline constexpr std::string_view kRefreshAuditWords[] = {
    "issued ", "queued ", "refresh invite DMs key_generation ", " refresh key_generation ",
    " transition key_generation "};
// Whether a body contains one of kRefreshAuditWords.
bool mayCountInRefreshAudit(std::string_view body);
// Over a report's member entries.
RefreshRecoveryMetrics buildRefreshRecoveryMetrics(std::span<const PresenceEntry> entries, Time now,
                                                   const Channel& channel);
// "queued", "issued" or "needs_issue": how far the member's refresh had got.
std::string refreshRecoveryStage(const Channel& channel, const Member& member);

// The recipient a refresh invite direct message note names.
std::optional<std::string> parseRefreshRecipientLabel(std::string_view body, bool automatic);
// A member's acknowledgement note: its label and the two generations.
struct refreshAckSummary {
  std::string label;
  int64_t keyVersion = 0;
  int64_t memberVersion = 0;
};
std::optional<refreshAckSummary> parseAppliedRefreshSummary(std::string_view body);
std::optional<refreshAckSummary> parseCurrentTransitionSummary(std::string_view body);
// Decimal digits only (blanks around allowed), above 0 and within int64.
std::optional<int64_t> parsePositiveInt(std::string_view text);

nlohmann::ordered_json ToJSON(const RefreshAuditDetail& d);
nlohmann::ordered_json ToJSON(const RefreshAuditTargetSummary& s);
nlohmann::ordered_json ToJSON(const RefreshAuditMetrics& m);
nlohmann::ordered_json ToJSON(const RefreshRecoverySummary& s);
nlohmann::ordered_json ToJSON(const RefreshRecoveryLagSummary& s);
nlohmann::ordered_json ToJSON(const RefreshRecoveryMetrics& m);

}  // namespace norvex::channels
