/*
 * Turns one channel's presence report into refresh status figures and folds many such reports into
 * an overview sorted by urgency. BuildRefreshStatusReport picks the members due for an automatic
 * resend; refreshStatusClass then reads those counts together with the channel's versions to give
 * a class. BuildRefreshOverviewReport sorts by LessRefreshStatusReport, flattens each report with
 * itemOf and sums it with addTo. The class is worked out afresh from the report whenever it is
 * needed, so the eligible figures must be filled in before a report is classed or compared.
 */
#include "norvex/channels/refresh_status.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "norvex/base/text.h"
#include "norvex/channels/refresh_state.h"

namespace norvex::channels {
namespace {

// Edges of the age buckets. Both are compared with a strict less-than, so an age equal to an edge
// falls in the older bucket.
constexpr Duration kDay = std::chrono::hours(24);
constexpr Duration k7d = std::chrono::hours(24 * 7);

// A lower rank sorts earlier. Text that matches none of the three ranks last, together with
// healthy.
int classRank(std::string_view c) {
  if (c == kStatusPending) return 0;
  if (c == kStatusEligible) return 1;
  if (c == kStatusStale) return 2;
  return 3;
}

// Flattens a report into one overview row. The class is passed in because the caller has already
// worked it out for its channel counters.
RefreshOverviewItem itemOf(const RefreshStatusReport& r, std::string status) {
  const PresenceReport& p = r.Presence;
  const AutoResendMetrics& a = r.AutoResend;
  RefreshOverviewItem i;
  i.ChannelName = p.Channel.Name;
  i.Status = std::move(status);
  i.StaleMembers = p.NonCurrentTrackedMembers();
  i.EligibleMembers = a.EligibleNow;
  i.IssuedPending = p.IssuedPendingMembers();
  i.DispatchedPending = p.DispatchedPendingMembers();
  i.NeedsIssue = p.NeedsIssueMembers;
  i.GenericIssued = p.GenericIssuedMembers;
  i.GenericQueued = p.GenericQueuedMembers;
  // The presence counts without a Generic prefix fill the Recipient fields, so the two kinds stay
  // apart in the overview.
  i.RecipientIssued = p.IssuedMembers;
  i.RecipientQueued = p.QueuedMembers;
  i.DispatchGeneric = p.DispatchGenericMembers;
  i.DispatchRecipient = p.DispatchRecipientMembers;
  i.StaleDispatchGeneric = p.StaleDispatchGeneric;
  i.StaleDispatchRecipient = p.StaleDispatchRecipient;
  i.PreferredGeneric = p.PreferredGenericMembers;
  i.PreferredRecipient = p.PreferredRecipientMembers;
  i.EligibleNeedsIssue = a.EligibleNeedsIssue;
  i.EligibleIssued = a.EligibleIssued;
  i.EligibleQueued = a.EligibleQueued;
  i.EligibleGeneric = a.EligibleGeneric;
  i.EligibleRecipient = a.EligibleRecipient;
  i.AuthorityGeneric = p.AuthorityGeneric;
  i.AuthorityRecipient = p.AuthorityRecipient;
  i.Issued24h = p.RefreshAudit.Issued24hTotal();
  i.Dispatched24h = p.RefreshAudit.Dispatched24hTotal();
  i.ExplicitAcks24h = p.RefreshAudit.ExplicitCurrent24h;
  i.Recoveries24h = p.RefreshRecovery.Recoveries24h;
  i.RecoveredNeedsIssue24h = p.RefreshRecovery.RecoveredNeedsIssue24h;
  i.RecoveredIssued24h = p.RefreshRecovery.RecoveredIssued24h;
  i.RecoveredQueued24h = p.RefreshRecovery.RecoveredQueued24h;
  i.RecoveredGeneric24h = p.RefreshRecovery.RecoveredGeneric24h;
  i.RecoveredRecipient24h = p.RefreshRecovery.RecoveredRecipient24h;
  i.OldestEligibleAt = a.OldestEligible;
  return i;
}

// Adds one channel's figures to the totals. A new count must be added here as well as in itemOf,
// or its total stays 0. OldestEligibleAt is a time and has no total; the counters per class belong
// to the caller.
void addTo(RefreshOverviewReport& o, const RefreshOverviewItem& i) {
  o.StaleMembers += i.StaleMembers;
  o.EligibleMembers += i.EligibleMembers;
  o.IssuedPendingMembers += i.IssuedPending;
  o.DispatchedPendingUsers += i.DispatchedPending;
  o.NeedsIssueMembers += i.NeedsIssue;
  o.GenericIssued += i.GenericIssued;
  o.GenericQueued += i.GenericQueued;
  o.RecipientIssued += i.RecipientIssued;
  o.RecipientQueued += i.RecipientQueued;
  o.DispatchGeneric += i.DispatchGeneric;
  o.DispatchRecipient += i.DispatchRecipient;
  o.StaleDispatchGeneric += i.StaleDispatchGeneric;
  o.StaleDispatchRecipient += i.StaleDispatchRecipient;
  o.PreferredGeneric += i.PreferredGeneric;
  o.PreferredRecipient += i.PreferredRecipient;
  o.EligibleNeedsIssue += i.EligibleNeedsIssue;
  o.EligibleIssued += i.EligibleIssued;
  o.EligibleQueued += i.EligibleQueued;
  o.EligibleGeneric += i.EligibleGeneric;
  o.EligibleRecipient += i.EligibleRecipient;
  o.AuthorityGeneric += i.AuthorityGeneric;
  o.AuthorityRecipient += i.AuthorityRecipient;
  o.Issued24h += i.Issued24h;
  o.Dispatched24h += i.Dispatched24h;
  o.ExplicitAcks24h += i.ExplicitAcks24h;
  o.Recoveries24h += i.Recoveries24h;
  o.RecoveredNeedsIssue24h += i.RecoveredNeedsIssue24h;
  o.RecoveredIssued24h += i.RecoveredIssued24h;
  o.RecoveredQueued24h += i.RecoveredQueued24h;
  o.RecoveredGeneric24h += i.RecoveredGeneric24h;
  o.RecoveredRecipient24h += i.RecoveredRecipient24h;
}

}  // namespace

// Copies the presence and, when the resend is on with a positive delay, collects the members due
// for one: those who are neither owner nor current and whose last dispatch, if there was one, is
// at least the delay old.
RefreshStatusReport BuildRefreshStatusReport(const PresenceReport& presence, Time now, bool enabled,
                                             std::string_view after, Duration delay) {
  RefreshStatusReport r;
  r.Presence = presence;
  AutoResendMetrics& a = r.AutoResend;
  a.Enabled = enabled;
  a.After = std::string(TrimSpace(after));
  if (a.After.empty()) a.After = "24h";
  // Enabled and After are already set, so a report with the resend off still shows its settings.
  // EligibleNow stays 0, which means such a channel can't be classed as eligible.
  if (!enabled || delay <= Duration::zero()) return r;
  const Time cutoff = now.Add(-delay);
  const Channel& channel = presence.Channel;
  for (const PresenceEntry& e : presence.Entries) {
    if (e.Kind != kEntryMember) continue;
    const Member& m = e.Member;
    if (m.Role == kRoleOwner || e.RefreshState == kRefreshCurrent) continue;
    const Time dispatched = MemberRefreshDispatchAt(channel, m);
    // The comparison is strict: with a delay of 24h, a dispatch exactly 24 hours old is eligible
    // and one a nanosecond younger is not. A zero time means never dispatched, which has nothing
    // to wait for.
    if (!dispatched.IsZero() && dispatched.After(cutoff)) continue;
    const std::string mode = PreferredRecoveryMode(channel, m);
    ++a.EligibleNow;
    const std::string_view stage = e.RefreshState;
    // Bound and generic stages share a counter here; the split by mode is counted separately
    // below. A state that matches none of these checks still counts in EligibleNow.
    if (stage == kRefreshIssued || stage == kRefreshGenericIssued) ++a.EligibleIssued;
    if (stage == kRefreshQueued || stage == kRefreshGenericQueued) ++a.EligibleQueued;
    if (stage == kRefreshNeedsIssue) ++a.EligibleNeedsIssue;
    if (mode == kModeGeneric) ++a.EligibleGeneric;
    if (mode == kModeRecipientBound) ++a.EligibleRecipient;
    if (dispatched.IsZero()) {
      ++a.EligibleNeverIssued;
    } else {
      const Duration age = now.Sub(dispatched);
      // An age of exactly 24 hours counts as 1 to 7 days, and exactly 7 days as over 7. Never
      // dispatched members have their own counter, so the four age counters add up to EligibleNow.
      if (age < kDay) {
        ++a.EligibleLT24h;
      } else if (age < k7d) {
        ++a.Eligible1To7d;
      } else {
        ++a.EligibleGT7d;
      }
      // A zero OldestEligible means none was found yet, so the first dated member always sets it.
      // It stays zero when every eligible member was never dispatched.
      if (a.OldestEligible.IsZero() || dispatched.Before(a.OldestEligible)) {
        a.OldestEligible = dispatched;
      }
    }
    // The values follow the field order of AutoResendEligibleSummary. Several are strings, so
    // swapping two would still compile.
    a.Eligible.push_back({m.Fingerprint, m.Nickname, dispatched, mode,
                          MemberRefreshAuthorityMode(channel, m), e.RefreshState});
  }
  std::ranges::stable_sort(a.Eligible, [](const auto& x, const auto& y) {
    // Zero times are handled first, so the order of never dispatched members doesn't depend on how
    // a zero time compares with a real one.
    if (x.At.IsZero() != y.At.IsZero()) return x.At.IsZero();
    if (x.At != y.At) return x.At < y.At;
    return x.Label < y.Label;
  });
  return r;
}

// The first match wins, so a pending channel stays pending however many members are eligible. A
// pending version counts only when it is above the applied one: applied 2 with pending 0 or 2 is
// not pending.
std::string refreshStatusClass(const RefreshStatusReport& report) {
  const Channel& c = report.Presence.Channel;
  if (c.KeyVersion < c.PendingKeyVersion || c.MemberVersion < c.PendingMemberVersion) {
    return std::string(kStatusPending);
  }
  if (report.AutoResend.EligibleNow > 0) return std::string(kStatusEligible);
  if (report.Presence.NonCurrentTrackedMembers() > 0) return std::string(kStatusStale);
  return std::string(kStatusHealthy);
}

// Takes the earlier of the two pending times and ignores a zero one. When both are zero, the last
// return gives zero.
Time refreshStatusPendingDetectedAt(const RefreshStatusReport& report) {
  const Channel& c = report.Presence.Channel;
  if (!c.PendingKeyAt.IsZero() &&
      (c.PendingMemberAt.IsZero() || c.PendingKeyAt.Before(c.PendingMemberAt))) {
    return c.PendingKeyAt;
  }
  return c.PendingMemberAt;
}

// Compares class first, then detection time for pending channels, then the member counts with the
// larger first, and the name last. Reports that tie on all of these are equivalent, which the
// stable sort relies on to keep their given order.
bool LessRefreshStatusReport(const RefreshStatusReport& a, const RefreshStatusReport& b) {
  const std::string ca = refreshStatusClass(a);
  const std::string cb = refreshStatusClass(b);
  if (classRank(ca) != classRank(cb)) return classRank(ca) < classRank(cb);
  // The ranks are equal here, so b is pending too.
  if (ca == kStatusPending) {
    const Time ta = refreshStatusPendingDetectedAt(a);
    const Time tb = refreshStatusPendingDetectedAt(b);
    if (!ta.IsZero() || !tb.IsZero()) {
      // A channel with a known detection time goes before one without. When neither has one, the
      // comparison falls through to the counts.
      if (ta.IsZero() != tb.IsZero()) return tb.IsZero();
      if (ta != tb) return ta < tb;
    }
  }
  if (a.AutoResend.EligibleNow != b.AutoResend.EligibleNow) {
    return a.AutoResend.EligibleNow > b.AutoResend.EligibleNow;
  }
  const PresenceReport& pa = a.Presence;
  const PresenceReport& pb = b.Presence;
  if (pa.DispatchedPendingMembers() != pb.DispatchedPendingMembers()) {
    return pa.DispatchedPendingMembers() > pb.DispatchedPendingMembers();
  }
  if (pa.IssuedPendingMembers() != pb.IssuedPendingMembers()) {
    return pa.IssuedPendingMembers() > pb.IssuedPendingMembers();
  }
  if (pa.NonCurrentTrackedMembers() != pb.NonCurrentTrackedMembers()) {
    return pa.NonCurrentTrackedMembers() > pb.NonCurrentTrackedMembers();
  }
  return pa.Channel.Name < pb.Channel.Name;
}

RefreshOverviewReport BuildRefreshOverviewReport(std::span<const RefreshStatusReport> reports,
                                                 int64_t limit) {
  // Sorting pointers keeps the reports, which carry whole presence reports, where they are.
  std::vector<const RefreshStatusReport*> sorted;
  // The pointers refer to the caller's span and are used only during this call.
  sorted.reserve(reports.size());
  for (const RefreshStatusReport& r : reports) sorted.push_back(&r);
  std::ranges::stable_sort(sorted, [](const RefreshStatusReport* a, const RefreshStatusReport* b) {
    return LessRefreshStatusReport(*a, *b);
  });
  RefreshOverviewReport o;
  o.TotalChannels = static_cast<int64_t>(sorted.size());
  // With 11 reports, a limit of 5 lists 5, while 0, -1 and 20 each list all 11.
  const int64_t items = limit >= 1 && limit <= o.TotalChannels ? limit : o.TotalChannels;
  for (const RefreshStatusReport* r : sorted) {
    std::string status = refreshStatusClass(*r);
    if (status == kStatusPending) ++o.PendingChannels;
    if (status == kStatusEligible) ++o.EligibleChannels;
    if (status == kStatusStale) ++o.StaleChannels;
    if (status == kStatusHealthy) ++o.HealthyChannels;
    RefreshOverviewItem item = itemOf(*r, std::move(status));
    // Runs for every channel, listed or not, so the limit shortens the list without changing the
    // totals. It must come before the item is moved into the list.
    addTo(o, item);
    if (static_cast<int64_t>(o.TopUrgentChannels.size()) < items) {
      o.TopUrgentChannels.push_back(std::move(item));
    }
  }
  return o;
}

}  // namespace norvex::channels
