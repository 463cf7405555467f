/*
 * Computes refresh figures on demand from two sources, the text of history notes and the presence
 * entries of members, and stores nothing itself. buildRefreshAuditMetrics sorts notes into groups
 * by the shared phrases, counts those of the last 24 hours, keeps each group's latest time over
 * the whole history and lists recipients who were sent invites repeatedly. The label and number
 * parsers serve it by pulling names and generations out of the notes. buildRefreshRecoveryMetrics
 * looks at members who are current again and measures how long that took after the dispatch of
 * their refresh.
 */
#include "norvex/channels/refresh_metrics.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "norvex/base/text.h"
#include "norvex/channels/refresh_audit_phrases.h"
#include "norvex/channels/refresh_state.h"

namespace norvex::channels {
namespace {

namespace ph = refreshphrase;

constexpr Duration k24h = std::chrono::hours(24);

bool has(std::string_view body, std::string_view phrase) {
  return body.find(phrase) != std::string_view::npos;
}

// One audit group's counter and last time.
void count(Time at, Time cutoff, int64_t& counter, Time& last) {
  // A note exactly 24 hours old still counts. The last time ignores the window, so a note from two
  // days ago sets it without raising the counter.
  if (!at.Before(cutoff)) ++counter;
  if (at.After(last)) last = at;
}

// The label before the leading phrase and the two generations after it.
std::optional<refreshAckSummary> parseAck(std::string_view body, std::string_view phrase) {
  // "Bob applied refresh key_generation 2 member_generation 4 on #ops" gives Bob, 2 and 4. If a
  // part is missing, or either generation is not a positive number, there is no result at all.
  const size_t at = body.find(phrase);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  refreshAckSummary out;
  out.label = std::string(TrimSpace(body.substr(0, at)));
  if (out.label.empty()) return std::nullopt;
  // The generations are looked for only behind the phrase, so similar words in the label cannot be
  // taken for them.
  std::string_view rest = body.substr(at + phrase.size());
  const size_t member = rest.find(ph::kMemberGeneration);
  if (member == std::string_view::npos) return std::nullopt;
  auto key = parsePositiveInt(rest.substr(0, member));
  if (!key) return std::nullopt;
  rest = rest.substr(member + ph::kMemberGeneration.size());
  const size_t on = rest.find(ph::kOnChannel);
  if (on == std::string_view::npos) return std::nullopt;
  auto memberVersion = parsePositiveInt(rest.substr(0, on));
  if (!memberVersion) return std::nullopt;
  out.keyVersion = *key;
  out.memberVersion = *memberVersion;
  return out;
}

void noteDetail(const Message& m, std::string_view body, std::string_view kind,
                std::optional<refreshAckSummary> (*parse)(std::string_view),
                RefreshAuditDetail& last, RefreshAuditDetail& explicitCurrent) {
  // Among notes with equal times the first one met stays. A later note whose text does not parse
  // still takes over with its time and kind, and the label and versions fall back to their
  // defaults.
  if (m.CreatedAt.After(last.At)) {
    last = RefreshAuditDetail{};
    last.At = m.CreatedAt;
    last.Kind = std::string(kind);
    if (auto parsed = parse(body)) {
      last.Label = std::move(parsed->label);
      last.KeyVersion = parsed->keyVersion;
      last.MemberVersion = parsed->memberVersion;
    }
  }
  // explicitCurrent is never older than last, since a note that updates last is compared here too.
  // So when this test succeeds, last has just been filled from the same note and can be copied.
  if (m.CreatedAt.After(explicitCurrent.At)) explicitCurrent = last;
}

}  // namespace

// Adds the same six groups whose times LastIssuedAt compares. A new group belongs in both, or
// total and time would describe different sets; the same holds for the dispatched pair.
int64_t RefreshAuditMetrics::Issued24hTotal() const {
  return ManualIssued24h + AutoIssued24h + ManualStaleIssued24h + GenericIssued24h +
         GenericStaleIssued24h + MixedIssued24h;
}

int64_t RefreshAuditMetrics::Dispatched24hTotal() const {
  return Manual24h + Auto24h + ManualStale24h + Generic24h + GenericStale24h + MixedQueued24h;
}

Time RefreshAuditMetrics::LastIssuedAt() const {
  Time out = LastManualIssued;
  for (Time t : {LastAutoIssued, LastManualStaleIssued, LastGenericIssued, LastGenericStaleIssue,
                 LastMixedIssued}) {
    if (t.After(out)) out = t;
  }
  return out;
}

Time RefreshAuditMetrics::LastDispatchedAt() const {
  Time out = LastManual;
  for (Time t : {LastAuto, LastManualStale, LastGeneric, LastGenericStale, LastMixedQueued}) {
    if (t.After(out)) out = t;
  }
  return out;
}

// A cheap filter ahead of the detailed matching. True means only that a group might match, while
// false drops the note from every counter, so the words must cover each group's phrases.
bool mayCountInRefreshAudit(std::string_view body) {
  // Every group's phrases contain one of these: "issued ", "queued ", the batch phrase of
  // direct messages, " refresh key_generation " ("applied refresh") or " transition
  // key_generation " ("proved current transition").
  for (std::string_view word : kRefreshAuditWords) {
    if (has(body, word)) return true;
  }
  return false;
}

RefreshAuditMetrics buildRefreshAuditMetrics(std::span<const Message> history, Time now) {
  RefreshAuditMetrics a;
  const Time cutoff = now.Add(-k24h);
  struct tally {
    int64_t manual = 0;
    int64_t automatic = 0;
  };
  std::map<std::string, tally, std::less<>> targets;

  for (const Message& m : history) {
    // A row without a time counts nowhere.
    if (m.CreatedAt.IsZero()) continue;
    // Trimming matters beyond tidiness: parseRefreshRecipientLabel expects its phrase at the very
    // start of the body.
    const std::string_view body = TrimSpace(m.BodyPlaintext);
    if (!mayCountInRefreshAudit(body)) continue;
    const Time at = m.CreatedAt;
    // Plain substring tests: "auto-issued " also contains "issued " and "auto-queued " also
    // contains "queued ". The groups below therefore need explicit exclusions to keep manual and
    // automatic notes apart.
    const bool issued = has(body, ph::kIssued);
    const bool queued = has(body, ph::kQueued);
    const bool autoQueued = has(body, ph::kAutoQueued);

    // The phrase is also part of "issued 3 stale recipient-bound refresh invites key_generation
    // 2", so stale batches are excluded here and counted in their own group. A batch counts as one
    // note, whatever its size.
    if (issued && has(body, ph::kRecipientInvites) && !has(body, ph::kStaleRecipientBound)) {
      count(at, cutoff, a.ManualIssued24h, a.LastManualIssued);
    }
    // "auto-queued recipient-bound refresh invite key_generation " contains the manual phrase,
    // hence the autoQueued test. The result is kept because the recipient tally below uses it
    // again.
    const bool groupB =
        (has(body, ph::kQueuedRecipientInvite) || has(body, ph::kRecipientInviteDMs)) &&
        !autoQueued && !has(body, ph::kStaleRecipientBoundBare);
    if (groupB) count(at, cutoff, a.Manual24h, a.LastManual);
    if (issued && has(body, ph::kStaleRecipientInvites) && !autoQueued) {
      count(at, cutoff, a.ManualStaleIssued24h, a.LastManualStaleIssued);
    }
    if (queued && has(body, ph::kStaleRecipientInvite) && !autoQueued) {
      count(at, cutoff, a.ManualStale24h, a.LastManualStale);
    }
    if (has(body, ph::kAutoIssuedRecipientInvite)) {
      count(at, cutoff, a.AutoIssued24h, a.LastAutoIssued);
    }
    // Automatic batches land here even though their text says "stale"; the manual stale groups
    // shut them out through autoQueued.
    const bool groupF = has(body, ph::kAutoQueuedRecipientInvite) ||
                        (autoQueued && has(body, ph::kRecipientInviteDMs));
    if (groupF) count(at, cutoff, a.Auto24h, a.LastAuto);
    if (issued && has(body, ph::kGenericInvites) && !has(body, ph::kStaleGenericInvites)) {
      count(at, cutoff, a.GenericIssued24h, a.LastGenericIssued);
    }
    if (queued && has(body, ph::kGenericInviteDMs) && !has(body, ph::kStaleGenericInviteDMs)) {
      count(at, cutoff, a.Generic24h, a.LastGeneric);
    }
    if (issued && has(body, ph::kStaleGenericInvites)) {
      count(at, cutoff, a.GenericStaleIssued24h, a.LastGenericStaleIssue);
    }
    if (queued && has(body, ph::kStaleGenericInviteDMs)) {
      count(at, cutoff, a.GenericStale24h, a.LastGenericStale);
    }
    // Both counts must be present, so a note with just the opening words of a mixed batch is not
    // counted.
    const bool mixedCounts = has(body, ph::kMixedGeneric) && has(body, ph::kMixedRecipientBound);
    if (mixedCounts && has(body, ph::kIssuedMixedInvites)) {
      count(at, cutoff, a.MixedIssued24h, a.LastMixedIssued);
    }
    if (mixedCounts && has(body, ph::kQueuedMixedInviteDMs)) {
      count(at, cutoff, a.MixedQueued24h, a.LastMixedQueued);
    }
    const bool memberGeneration = has(body, ph::kMemberGeneration);
    if (memberGeneration && has(body, ph::kAppliedRefresh)) {
      // The shared counter rises together with the specific one, here and in the next block, so
      // ExplicitCurrent24h equals Applied24h plus TransitionCurrent24h.
      if (!at.Before(cutoff)) {
        ++a.Applied24h;
        ++a.ExplicitCurrent24h;
      }
      noteDetail(m, body, kAuditRefreshApplied, parseAppliedRefreshSummary, a.LastApplied,
                 a.LastExplicitCurrent);
    }
    if (memberGeneration && has(body, ph::kProvedCurrentTransition)) {
      if (!at.Before(cutoff)) {
        ++a.TransitionCurrent24h;
        ++a.ExplicitCurrent24h;
      }
      noteDetail(m, body, kAuditTransitionCurrent, parseCurrentTransitionSummary,
                 a.LastTransitionCurrent, a.LastExplicitCurrent);
    }

    // Notes on batches name no recipient and yield no label. The tally has no time limit: it
    // covers the whole history, unlike the 24-hour counters.
    if (groupB) {
      if (auto label = parseRefreshRecipientLabel(body, false)) ++targets[*label].manual;
    }
    if (groupF) {
      if (auto label = parseRefreshRecipientLabel(body, true)) ++targets[*label].automatic;
    }
  }

  for (const auto& [label, t] : targets) {
    // One manual and one automatic message together already make a repeat.
    if (t.manual + t.automatic < 2) continue;
    a.RepeatTargets.push_back({label, t.manual, t.automatic});
  }
  // The map already holds the labels in byte order, so a stable sort on the two counts leaves
  // equal ones by label.
  std::ranges::stable_sort(a.RepeatTargets, [](const auto& x, const auto& y) {
    // Larger totals first, then more automatic ones: 1 manual with 2 automatic comes before 2
    // manual with 1 automatic.
    if (x.Manual + x.Auto != y.Manual + y.Auto) return x.Manual + x.Auto > y.Manual + y.Auto;
    return x.Auto > y.Auto;
  });
  return a;
}

// "queued recipient-bound refresh invite key_generation 2 member_generation 4 DM for Bob on #ops"
// gives "Bob". The phrase must open the body, so an "auto-queued" note is not taken for a manual
// one. Each search starts behind the previous match, which keeps the pieces in order.
std::optional<std::string> parseRefreshRecipientLabel(std::string_view body, bool automatic) {
  if (!body.starts_with(automatic ? ph::kAutoQueuedRecipientInvite : ph::kQueuedRecipientInvite)) {
    return std::nullopt;
  }
  const size_t member = body.find(ph::kMemberGeneration);
  if (member == std::string_view::npos) return std::nullopt;
  const size_t dm = body.find(ph::kDMFor, member + ph::kMemberGeneration.size());
  if (dm == std::string_view::npos) return std::nullopt;
  const size_t start = dm + ph::kDMFor.size();
  const size_t on = body.find(ph::kOnChannel, start);
  if (on == std::string_view::npos) return std::nullopt;
  std::string label(TrimSpace(body.substr(start, on - start)));
  if (label.empty()) return std::nullopt;
  return label;
}

std::optional<refreshAckSummary> parseAppliedRefreshSummary(std::string_view body) {
  return parseAck(body, ph::kAppliedRefresh);
}

std::optional<refreshAckSummary> parseCurrentTransitionSummary(std::string_view body) {
  return parseAck(body, ph::kProvedCurrentTransition);
}

// Accepts digits with blanks around them; a sign or another character gives no result. Leading
// zeros are harmless, so "007" is 7.
std::optional<int64_t> parsePositiveInt(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // A value beyond int64 is no generation this system could have reached.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // No sign gets this far, so what this refuses is zero.
  if (value <= 0) return std::nullopt;
  return value;
}

// The furthest stage wins: a member with both an issued and a queued record counts as queued.
std::string refreshRecoveryStage(const Channel& channel, const Member& member) {
  const memberReconcileFacts f = buildMemberReconcileFacts(channel, member);
  if (f.queued || f.genericQueued) return std::string(kRefreshQueued);
  if (f.issued || f.genericIssued) return std::string(kRefreshIssued);
  return std::string(kRefreshNeedsIssue);
}

RefreshRecoveryMetrics buildRefreshRecoveryMetrics(std::span<const PresenceEntry> entries, Time now,
                                                   const Channel& channel) {
  RefreshRecoveryMetrics r;
  const Time cutoff = now.Add(-k24h);
  Duration sum{0};
  for (const PresenceEntry& e : entries) {
    const Member& m = e.Member;
    if (m.Role == kRoleOwner || e.RefreshState != kRefreshCurrent) continue;
    // The recovery time is the later of the two seen times, the moment when the second of the two
    // generations was seen.
    const Time at = m.LastSeenMemberVersionAt.After(m.LastSeenKeyVersionAt)
                        ? m.LastSeenMemberVersionAt
                        : m.LastSeenKeyVersionAt;
    if (at.IsZero()) continue;
    const std::string mode = PreferredRecoveryMode(channel, m);
    const std::string stage = refreshRecoveryStage(channel, m);
    const bool recent = !at.Before(cutoff);
    if (recent) {
      ++r.Recoveries24h;
      if (stage == kRefreshIssued) ++r.RecoveredIssued24h;
      if (stage == kRefreshQueued) ++r.RecoveredQueued24h;
      if (stage == kRefreshNeedsIssue) ++r.RecoveredNeedsIssue24h;
      if (mode == kModeGeneric) ++r.RecoveredGeneric24h;
      if (mode == kModeRecipientBound) ++r.RecoveredRecipient24h;
    }
    if (at.After(r.LastRecovery)) r.LastRecovery = at;
    // Added without regard to the 24-hour window, so Recent can hold more rows than Recoveries24h
    // counts.
    r.Recent.push_back({m.Nickname, at, mode, stage});
    const Time dispatched = MemberRefreshDispatchAt(channel, m);
    // A lag needs a known dispatch before the recovery, so lags are positive. Members without one
    // still count as recovered but stay out of the maximum and the average.
    if (recent && !dispatched.IsZero() && at.After(dispatched)) {
      const Duration lag = at.Sub(dispatched);
      if (lag > r.MaxLag24h) r.MaxLag24h = lag;
      r.SlowestLags24h.push_back({m.Nickname, lag, mode, stage});
      sum += lag;
    }
  }
  std::ranges::stable_sort(r.Recent, [](const auto& x, const auto& y) {
    if (x.At != y.At) return x.At > y.At;
    return x.Label < y.Label;
  });
  std::ranges::stable_sort(r.SlowestLags24h, [](const auto& x, const auto& y) {
    if (x.Lag != y.Lag) return x.Lag > y.Lag;
    return x.Label < y.Label;
  });
  // The average is over the recoveries that have a lag, not over Recoveries24h: lags of 10 and 20
  // minutes give 15, even if a third member recovered without a dispatch. The check avoids a
  // division by zero.
  if (!r.SlowestLags24h.empty()) {
    r.AvgLag24h = sum / static_cast<int64_t>(r.SlowestLags24h.size());
  }
  return r;
}

}  // namespace norvex::channels
