#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/duration.h"
#include "norvex/base/time.h"
#include "norvex/channels/presence.h"

// A channel's refresh status with the figures of the automatic resend of stale refresh
// invites, and the overview across channels, most urgent first. Pure functions over values.
namespace norvex::channels {

struct AutoResendEligibleSummary {
  std::string Fingerprint;
  std::string Label;
  Time At;  // zero when never dispatched
  std::string Mode;
  std::string Authority;
  std::string Stage;

  bool operator==(const AutoResendEligibleSummary&) const = default;
};

struct AutoResendMetrics {
  bool Enabled = false;
  std::string After;
  int64_t EligibleNow = 0;
  int64_t EligibleNeedsIssue = 0;
  int64_t EligibleIssued = 0;
  int64_t EligibleQueued = 0;
  int64_t EligibleNeverIssued = 0;
  int64_t EligibleLT24h = 0;
  int64_t Eligible1To7d = 0;
  int64_t EligibleGT7d = 0;
  int64_t EligibleGeneric = 0;
  int64_t EligibleRecipient = 0;
  Time OldestEligible;
  std::vector<AutoResendEligibleSummary> Eligible;  // never dispatched first, then oldest

  bool operator==(const AutoResendMetrics&) const = default;
};

struct RefreshStatusReport {
  PresenceReport Presence;
  AutoResendMetrics AutoResend;
};

// "pending", "eligible", "stale", "healthy", most urgent first.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusEligible = "eligible";
inline constexpr std::string_view kStatusStale = "stale";
inline constexpr std::string_view kStatusHealthy = "healthy";

std::string refreshStatusClass(const RefreshStatusReport& report);

struct RefreshOverviewItem {
  std::string ChannelName;
  std::string Status;
  int64_t StaleMembers = 0;
  int64_t EligibleMembers = 0;
  int64_t IssuedPending = 0;
  int64_t DispatchedPending = 0;
  int64_t NeedsIssue = 0;
  int64_t GenericIssued = 0;
  int64_t GenericQueued = 0;
  int64_t RecipientIssued = 0;
  int64_t RecipientQueued = 0;
  int64_t DispatchGeneric = 0;
  int64_t DispatchRecipient = 0;
  int64_t StaleDispatchGeneric = 0;
  int64_t StaleDispatchRecipient = 0;
  int64_t PreferredGeneric = 0;
  int64_t PreferredRecipient = 0;
  int64_t EligibleNeedsIssue = 0;
  int64_t EligibleIssued = 0;
  int64_t EligibleQueued = 0;
  int64_t EligibleGeneric = 0;
  int64_t EligibleRecipient = 0;
  int64_t AuthorityGeneric = 0;
  int64_t AuthorityRecipient = 0;
  int64_t Issued24h = 0;
  int64_t Dispatched24h = 0;
  int64_t ExplicitAcks24h = 0;
  int64_t Recoveries24h = 0;
  int64_t RecoveredNeedsIssue24h = 0;
  int64_t RecoveredIssued24h = 0;
  int64_t RecoveredQueued24h = 0;
  int64_t RecoveredGeneric24h = 0;
  int64_t RecoveredRecipient24h = 0;
  Time OldestEligibleAt;

  bool operator==(const RefreshOverviewItem&) const = default;
};

struct RefreshOverviewReport {
  int64_t TotalChannels = 0;
  int64_t PendingChannels = 0;
  int64_t EligibleChannels = 0;
  int64_t StaleChannels = 0;
  int64_t HealthyChannels = 0;
  int64_t StaleMembers = 0;
  int64_t EligibleMembers = 0;
  int64_t IssuedPendingMembers = 0;
  int64_t DispatchedPendingUsers = 0;
  int64_t NeedsIssueMembers = 0;
  int64_t GenericIssued = 0;
  int64_t GenericQueued = 0;
  int64_t RecipientIssued = 0;
  int64_t RecipientQueued = 0;
  int64_t DispatchGeneric = 0;
  int64_t DispatchRecipient = 0;
  int64_t StaleDispatchGeneric = 0;
  int64_t StaleDispatchRecipient = 0;
  int64_t PreferredGeneric = 0;
  int64_t PreferredRecipient = 0;
  int64_t EligibleNeedsIssue = 0;
  int64_t EligibleIssued = 0;
  int64_t EligibleQueued = 0;
  int64_t EligibleGeneric = 0;
  int64_t EligibleRecipient = 0;
  int64_t AuthorityGeneric = 0;
  int64_t AuthorityRecipient = 0;
  int64_t Issued24h = 0;
  int64_t Dispatched24h = 0;
  int64_t ExplicitAcks24h = 0;
  int64_t Recoveries24h = 0;
  int64_t RecoveredNeedsIssue24h = 0;
  int64_t RecoveredIssued24h = 0;
  int64_t RecoveredQueued24h = 0;
  int64_t RecoveredGeneric24h = 0;
  int64_t RecoveredRecipient24h = 0;
  std::vector<RefreshOverviewItem> TopUrgentChannels;

  bool operator==(const RefreshOverviewReport&) const = default;
};

// enabled, after and delay are the automatic resend's setting, its text ("24h" when blank) and
// the delay parsed from it (0 when it did not parse).
RefreshStatusReport BuildRefreshStatusReport(const PresenceReport& presence, Time now, bool enabled,
                                             std::string_view after, Duration delay);
// A limit of 0 or below, or above the number of reports, lists every channel.
RefreshOverviewReport BuildRefreshOverviewReport(std::span<const RefreshStatusReport> reports,
                                                 int64_t limit);
// Whether a sorts before b, the more urgent first.
bool LessRefreshStatusReport(const RefreshStatusReport& a, const RefreshStatusReport& b);
// When the channel first saw a newer generation it has not applied; zero when it has none.
Time refreshStatusPendingDetectedAt(const RefreshStatusReport& report);

nlohmann::ordered_json ToJSON(const AutoResendEligibleSummary& s);
nlohmann::ordered_json ToJSON(const AutoResendMetrics& m);
nlohmann::ordered_json ToJSON(const RefreshStatusReport& r);
nlohmann::ordered_json ToJSON(const RefreshOverviewItem& i);
nlohmann::ordered_json ToJSON(const RefreshOverviewReport& r);

}  // namespace norvex::channels
