/*
 * Builds a report on a channel's members, removed members and latest signed transition, and
 * answers from it how many refresh invites are outstanding and whether a given fingerprint may
 * take part in an action. buildPresenceReport turns the rows into entries first and then counts
 * them; the PresenceReport methods read those counters or walk the entries again. Service loads
 * the rows inside withTx, either the whole roster for presenceReport or one fingerprint's rows for
 * LookupProgressionEntry. requireProgressionAction runs that lookup and passes the entry it finds
 * to validateAction, which accepts or refuses the action.
 */
#include "norvex/channels/presence.h"

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/members.h"
#include "norvex/channels/progression.h"
#include "norvex/channels/refresh_state.h"
#include "norvex/channels/service.h"
#include "norvex/identity/identity.h"

namespace norvex::channels {
namespace {

// The history rows the audit can count, in the order History gives them: those that contain
// one of kRefreshAuditWords, a superset of the notes that carry an audit phrase (the audit trims
// a body, and a phrase of the trimmed body is in the stored one), so the audit comes out as over
// the whole history while a busy channel's chat is not read. instr compares bytes, as the audit
// does.
constexpr std::string_view kSelectAuditHistory =
    "SELECT m.id, '', m.channel_id, m.kind, m.sender_fingerprint, m.sender_label, "
    "m.body_plaintext, m.created_at FROM channel_messages m WHERE m.channel_id = ? AND "
    "(instr(m.body_plaintext, 'issued ') > 0 OR instr(m.body_plaintext, 'queued ') > 0 OR "
    "instr(m.body_plaintext, 'refresh invite DMs key_generation ') > 0 OR "
    "instr(m.body_plaintext, ' refresh key_generation ') > 0 OR "
    "instr(m.body_plaintext, ' transition key_generation ') > 0) "
    "ORDER BY substr(m.created_at, 1, 19), instr(m.created_at, '.') = 0, julianday(m.created_at), "
    "m.id";

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (s == v) return true;
  }
  return false;
}

// "generic", "recipient_bound", or empty for any other mode.
std::string_view modeOf(std::string_view mode) {
  const std::string_view m = TrimSpace(mode);
  if (m == kModeGeneric || m == kModeRecipientBound) return m;
  return {};
}

}  // namespace

// ---- ProgressionEntry ----

bool ProgressionEntry::HasPersistedMember() const {
  return Persisted && Entry.Kind == kEntryMember;
}
bool ProgressionEntry::HasPersistedRemoved() const {
  return Persisted && Entry.Kind == kEntryRemoved;
}
bool ProgressionEntry::IsCurrentRemoved() const { return State == kRemovedCurrent; }
bool ProgressionEntry::IsTargetMissing() const { return State == kTargetMissing; }

bool ProgressionEntry::HasActiveMemberState() const {
  // Matches the state text exactly, so the variants with the target_ prefix are listed on their
  // own; a new state has to be added here to count as active.
  return isOneOf(State, {"owner", "issued", "queued", "current", "needs_issue", "target_issued",
                         "target_queued", "generic_issued", "generic_queued", "target_current",
                         "target_needs_issue", "target_generic_issued", "target_generic_queued",
                         "target_conflict_active"});
}

// Gives no error when the entry may take the action. A stored member who is not the owner may take
// any action, and the owner any but the seen-state, refresh and generic invite ones tested below.
// What is left has no stored member row and is refused whatever the action; the remaining branches
// only choose the message, from the most specific to the general.
Result<void> ProgressionEntry::validateAction(const Channel& channel,
                                              std::string_view action) const {
  const std::string fingerprint(TrimSpace(Fingerprint));
  if (HasPersistedMember() && Entry.Member.Role == kRoleOwner) {
    if (action == kActionObserve) {
      return Fail(Errorf("channel #%s does not track owner seen state", channel.Name));
    }
    if (action == kActionRefreshApply) {
      return Fail(Errorf("channel #%s does not accept refresh acknowledgements from the owner",
                         channel.Name));
    }
    if (action == kActionRefreshIssue || action == kActionGenericIssue) {
      return Fail(Errorf("channel #%s does not issue refresh invites to the owner", channel.Name));
    }
    if (action == kActionRefreshQueue || action == kActionGenericQueue) {
      return Fail(Errorf("channel #%s does not queue refresh invites to the owner", channel.Name));
    }
    return {};
  }
  if (HasPersistedMember()) return {};
  // Only a removal on the current lineage gets these messages; a stale tombstone goes on to the
  // plain "has no member" text at the end.
  if (State == kRemovedCurrent) {
    if (action == kActionSend) {
      return Fail(
          Errorf("channel #%s sender %s was removed on the current signed transition lineage",
                 channel.Name, fingerprint));
    }
    if (action == kActionObserve) {
      return Fail(Errorf("channel #%s does not track seen state for removed member %s",
                         channel.Name, fingerprint));
    }
    return Fail(Errorf("channel #%s member %s was removed on the current signed transition lineage",
                       channel.Name, fingerprint));
  }
  const std::string_view kind = TrimSpace(channel.LastTransitionKind);
  if (State == kTargetMissing && !kind.empty()) {
    return Fail(Errorf("channel #%s current signed %s target %s is not an active member",
                       channel.Name, kind, fingerprint));
  }
  return Fail(Errorf("channel #%s has no member %s", channel.Name, fingerprint));
}

// ---- PresenceReport ----

int64_t PresenceReport::NonCurrentTrackedMembers() const {
  // For a report from buildPresenceReport this equals TrackedRefresh minus CurrentMembers: each
  // tracked member is in exactly one of six counters, so 10 tracked with 4 current leaves 6.
  return NeedsIssueMembers + GenericIssuedMembers + GenericQueuedMembers + IssuedMembers +
         QueuedMembers;
}
int64_t PresenceReport::IssuedPendingMembers() const {
  return GenericIssuedMembers + IssuedMembers;
}
int64_t PresenceReport::DispatchedPendingMembers() const {
  return GenericQueuedMembers + QueuedMembers;
}
int64_t PresenceReport::RemovedCount() const { return RemovedCurrent + RemovedStale; }

int64_t PresenceReport::ActiveNonOwnerMembers() const {
  int64_t n = 0;
  for (const PresenceEntry& e : Entries) {
    if (e.Kind == kEntryMember && e.Role != kRoleOwner) ++n;
  }
  return n;
}

// Works from the state counters alone. With 2 issued, 1 queued and 4 current members,
// recipient-bound mode gives 3 when staleOnly is set and 7 when it is not. CurrentMembers is not
// split by mode, so the same 4 are added in generic mode as well.
int64_t PresenceReport::RefreshAuthorityMembers(std::string_view mode, bool staleOnly) const {
  const std::string_view m = modeOf(mode);
  int64_t n = 0;
  if (m == kModeGeneric) {
    n = GenericIssuedMembers + GenericQueuedMembers;
  } else if (m == kModeRecipientBound) {
    n = IssuedMembers + QueuedMembers;
  } else {
    return 0;
  }
  return staleOnly ? n : n + CurrentMembers;
}

// Goes by the refresh records on each member and not by its state, so a current member whose
// issued invite is not yet queued counts unless staleOnly is set. The owner is left out.
int64_t PresenceReport::IssuedDispatchMembers(std::string_view mode, bool staleOnly) const {
  const std::string_view m = modeOf(mode);
  if (m.empty()) return 0;
  int64_t n = 0;
  for (const PresenceEntry& e : Entries) {
    if (e.Kind != kEntryMember || e.Role == kRoleOwner) continue;
    const channels::Member& member = e.Member;
    // Generic mode has one record, where a zero GenericRefreshDMQueuedAt means not queued yet;
    // recipient-bound mode asks for an issued record and no queued one. QueuedDispatchMembers
    // tests the opposite side, so a member is not in both counts for the same mode.
    const bool pending = m == kModeGeneric
                             ? memberHasCurrentGenericRefreshRecord(Channel, member) &&
                                   member.GenericRefreshDMQueuedAt.IsZero()
                             : !memberHasCurrentQueuedRefreshRecord(Channel, member) &&
                                   memberHasCurrentIssuedRefreshRecord(Channel, member);
    if (!pending) continue;
    if (staleOnly && MemberRefreshState(Channel, member) == kRefreshCurrent) continue;
    ++n;
  }
  return n;
}

// Counted by the members' queued records, as the issued ones are: a plan that is not stale also
// sends to members that are current (the target of an add that already accepted its invite), and
// those are never in the "queued" state, so a count by state would refuse the dispatch's own batch.
int64_t PresenceReport::QueuedDispatchMembers(std::string_view mode, bool staleOnly) const {
  const std::string_view m = modeOf(mode);
  if (m.empty()) return 0;
  int64_t n = 0;
  for (const PresenceEntry& e : Entries) {
    if (e.Kind != kEntryMember || e.Role == kRoleOwner) continue;
    const channels::Member& member = e.Member;
    const bool queued = m == kModeGeneric ? memberHasCurrentGenericRefreshRecord(Channel, member) &&
                                                !member.GenericRefreshDMQueuedAt.IsZero()
                                          : memberHasCurrentQueuedRefreshRecord(Channel, member);
    if (!queued) continue;
    if (staleOnly && MemberRefreshState(Channel, member) == kRefreshCurrent) continue;
    ++n;
  }
  return n;
}

int64_t PresenceReport::IssuedRefreshMembers(bool staleOnly) const {
  return IssuedDispatchMembers(kModeRecipientBound, staleOnly);
}
int64_t PresenceReport::GenericIssuedRefreshMembers(bool staleOnly) const {
  return IssuedDispatchMembers(kModeGeneric, staleOnly);
}
// Counts by state: a member in the current state is in CurrentMembers and not in this counter, so
// the stale flag has nothing to filter. QueuedDispatchMembers is the count by record.
int64_t PresenceReport::QueuedRefreshMembers(bool) const { return QueuedMembers; }
int64_t PresenceReport::GenericQueuedRefreshMembers(bool) const { return GenericQueuedMembers; }

// Reads totals made by buildPresenceReport. The stale ones cover only members whose state has a
// counter, while the others cover all non-owner members.
int64_t PresenceReport::PreferredDispatchMembers(std::string_view mode, bool staleOnly) const {
  const std::string_view m = modeOf(mode);
  if (m == kModeGeneric) return staleOnly ? StaleDispatchGeneric : DispatchGenericMembers;
  if (m == kModeRecipientBound)
    return staleOnly ? StaleDispatchRecipient : DispatchRecipientMembers;
  return 0;
}

std::vector<PresenceEntry> PresenceReport::MemberEntries() const {
  std::vector<PresenceEntry> out;
  for (const PresenceEntry& e : Entries) {
    if (e.Kind == kEntryMember) out.push_back(e);
  }
  return out;
}

std::vector<PresenceEntry> PresenceReport::RemovedEntries() const {
  std::vector<PresenceEntry> out;
  for (const PresenceEntry& e : Entries) {
    if (e.Kind == kEntryRemoved) out.push_back(e);
  }
  return out;
}

bool PresenceReport::HasPersistedMembers() const {
  for (const PresenceEntry& e : Entries) {
    if (e.Kind == kEntryMember) return true;
  }
  return false;
}

// Takes the first removed entry. Entries keep the order of the tombstones given to
// buildPresenceReport, so this is the latest removal only when those come newest first.
std::optional<PresenceEntry> PresenceReport::LatestRemovedEntry() const {
  for (const PresenceEntry& e : Entries) {
    if (e.Kind == kEntryRemoved) return e;
  }
  return std::nullopt;
}

std::optional<PresenceEntry> PresenceReport::EntryForFingerprint(
    std::string_view fingerprint) const {
  const std::string want = identity::NormalizeFingerprint(fingerprint);
  if (want.empty()) return std::nullopt;
  for (const PresenceEntry& e : Entries) {
    // The transition target stands ahead of the rows in Entries, so without this skip it would
    // hide the stored row with the same fingerprint. Members come before tombstones, so a
    // fingerprint listed as both is found as a member.
    if (e.Kind == kEntryTransitionTarget) continue;
    if (identity::NormalizeFingerprint(e.Fingerprint) == want) return e;
  }
  return std::nullopt;
}

// The flag is true when a stored row or the transition names the fingerprint, a stored row taking
// precedence. On false the entry still carries the normalized fingerprint and kProgressionMissing,
// except that a fingerprint which normalizes to nothing gives a blank entry.
std::pair<ProgressionEntry, bool> PresenceReport::ProgressionEntryForFingerprint(
    std::string_view fingerprint) const {
  ProgressionEntry p;
  p.Fingerprint = identity::NormalizeFingerprint(fingerprint);
  if (p.Fingerprint.empty()) return {ProgressionEntry{}, false};
  p.Targeted = identity::NormalizeFingerprint(TransitionEntry.Fingerprint) == p.Fingerprint &&
               !TransitionEntry.State.empty();
  p.State = std::string(kProgressionMissing);
  auto stateOf = [](const PresenceEntry& e) {
    if (!e.ReconcileState.empty()) return e.ReconcileState;
    if (!e.State.empty()) return e.State;
    return std::string(kProgressionMissing);
  };
  if (auto e = EntryForFingerprint(p.Fingerprint)) {
    p.Persisted = true;
    // The state is copied out before the next line moves the entry away.
    p.State = stateOf(*e);
    p.Entry = std::move(*e);
    return {std::move(p), true};
  }
  if (p.Targeted) {
    p.Entry = TransitionEntry;
    p.State = stateOf(TransitionEntry);
    return {std::move(p), true};
  }
  return {std::move(p), false};
}

// Works on the rows it is given, without a database, so it can serve a full roster or a single
// fingerprint. The counters are totals over those rows, and on a report built from one member they
// say nothing about the channel.
PresenceReport buildPresenceReport(const Channel& channel, std::span<const Member> members,
                                   std::span<const RemovedMember> removed,
                                   std::span<const Message> history, Clock& clock) {
  PresenceReport r;
  r.Channel = channel;
  r.TransitionEntry = buildTransitionTargetPresenceEntry(members, removed, channel);
  r.RefreshAudit = buildRefreshAuditMetrics(history, clock.Now());
  if (!r.TransitionEntry.State.empty()) r.Entries.push_back(r.TransitionEntry);
  for (const Member& m : members) r.Entries.push_back(buildMemberPresenceEntry(channel, m));
  for (const RemovedMember& t : removed) r.Entries.push_back(buildRemovedPresenceEntry(channel, t));

  for (const PresenceEntry& e : r.Entries) {
    // Transition targets are skipped too: the target's own member row, when it has one, is in this
    // loop already and would be counted twice.
    if (e.Kind != kEntryMember || e.Role == kRoleOwner) continue;
    const Member& m = e.Member;
    // This total and the authority and dispatch counts come before the state filter below, so a
    // member in a state without a counter still adds to them.
    ++r.TotalMembers;
    const std::string authority = MemberRefreshAuthorityMode(channel, m);
    if (authority == kModeGeneric) ++r.AuthorityGeneric;
    if (authority == kModeRecipientBound) ++r.AuthorityRecipient;
    const std::string dispatch = PreferredDispatchMode(channel, m, false);
    if (dispatch == kModeGeneric) ++r.DispatchGenericMembers;
    if (dispatch == kModeRecipientBound) ++r.DispatchRecipientMembers;

    std::string_view state = e.ReconcileState;
    // The prefix is 7 characters long: "target_generic_issued" is counted as "generic_issued", so
    // a transition target shares the counter of an ordinary member in the same state.
    if (state.starts_with("target_")) state.remove_prefix(7);
    int64_t* counter = nullptr;
    if (state == kRefreshIssued) counter = &r.IssuedMembers;
    if (state == kRefreshQueued) counter = &r.QueuedMembers;
    if (state == kRefreshCurrent) counter = &r.CurrentMembers;
    if (state == kRefreshNeedsIssue) counter = &r.NeedsIssueMembers;
    if (state == kRefreshGenericIssued) counter = &r.GenericIssuedMembers;
    if (state == kRefreshGenericQueued) counter = &r.GenericQueuedMembers;
    // A state outside the six adds nothing further, so TrackedRefresh stays equal to the sum of
    // the six counters and can be lower than TotalMembers.
    if (counter == nullptr) continue;
    ++*counter;
    ++r.TrackedRefresh;

    const std::string stale = PreferredDispatchMode(channel, m, true);
    if (stale == kModeGeneric) ++r.StaleDispatchGeneric;
    if (stale == kModeRecipientBound) ++r.StaleDispatchRecipient;
    const std::string preferred = PreferredRecoveryMode(channel, m);
    if (preferred == kModeGeneric) ++r.PreferredGenericMembers;
    if (preferred == kModeRecipientBound) ++r.PreferredRecipientMembers;
  }
  for (const PresenceEntry& e : r.Entries) {
    if (e.Kind != kEntryRemoved) continue;
    if (e.ReconcileState == kRemovedStale) ++r.RemovedStale;
    if (e.ReconcileState == kRemovedCurrent) ++r.RemovedCurrent;
  }
  // Has to wait until Entries is complete, since MemberEntries copies from it. An owner's entry is
  // passed along as well.
  r.RefreshRecovery = buildRefreshRecoveryMetrics(r.MemberEntries(), clock.Now(), channel);
  return r;
}

// ---- Service ----

Result<channels::PresenceReport> Service::PresenceReport(const Context& ctx,
                                                         std::string_view ref) const {
  return presenceReport(ctx, ref, true);
}

// With audit unset the history stays empty, so RefreshAudit is computed over no messages while the
// rest of the report is built the same way.
Result<channels::PresenceReport> Service::presenceReport(const Context& ctx, std::string_view ref,
                                                         bool audit) const {
  // The reads go through s, the service withTx hands in, so members, tombstones and history come
  // from one transaction and agree with each other.
  return withTx(ctx, [&](const Service& s) -> Result<channels::PresenceReport> {
    auto members = ListMembers(s, ctx, ref);
    if (!members) return Fail(members.error());
    const Channel& channel = members->first;
    auto removed = ListRemovedMembers(s, ctx, channel.ID);
    if (!removed) return Fail(removed.error());
    std::vector<Message> history;
    if (audit) {
      auto rows = s.db().Query(ctx, kSelectAuditHistory, channel.ID);
      if (!rows) return Fail(Errorf("query channel history: %w", rows.error()));
      auto read =
          sqlite::CollectRows(*rows, "iterate channel history: %w", scanMessage<sqlite::Rows>);
      if (!read) return Fail(read.error());
      history = std::move(*read);
    }
    return buildPresenceReport(channel, members->second, removed->second, history, s.clock());
  });
}

// Every inbound channel message's sender check and every single-member refresh record come
// through here, so it reads only the rows of the one fingerprint, not the whole roster: the
// entry depends on that fingerprint's first member row, first tombstone, and on them again when
// it is the transition's target, so a report over just those rows gives it unchanged.
Result<ProgressionLookup> Service::LookupProgressionEntry(const Context& ctx, std::string_view ref,
                                                          std::string_view fingerprint) const {
  return withTx(ctx, [&](const Service& s) -> Result<ProgressionLookup> {
    auto found = s.lookupWithMetadata(ctx, ref);
    if (!found) return Fail(found.error());
    Channel channel = std::move(found->first);
    const std::string want = identity::NormalizeFingerprint(fingerprint);
    std::vector<Member> members;
    std::vector<RemovedMember> removed;
    // An empty fingerprint skips both reads; the lookup then comes back not found and without an
    // error.
    if (!want.empty()) {
      auto member = findMemberByFingerprint(s, ctx, channel.ID, want);
      if (!member) return Fail(member.error());
      if (*member) members.push_back(std::move(**member));
      auto tombstone = findRemovedMemberByFingerprint(s, ctx, channel.ID, want);
      if (!tombstone) return Fail(tombstone.error());
      if (*tombstone) removed.push_back(std::move(**tombstone));
    }
    const channels::PresenceReport report =
        buildPresenceReport(channel, members, removed, {}, s.clock());
    auto [entry, ok] = report.ProgressionEntryForFingerprint(want);
    return ProgressionLookup{std::move(entry), std::move(channel), ok};
  });
}

// Returns the entry and channel only when the action is allowed. A fingerprint named by the
// transition but without a stored row counts as found, so it gets past the first test and is
// refused in validateAction, where the message can name the transition.
Result<std::pair<ProgressionEntry, Channel>> Service::requireProgressionAction(
    const Context& ctx, std::string_view ref, std::string_view fingerprint,
    std::string_view action) const {
  auto lookup = LookupProgressionEntry(ctx, ref, fingerprint);
  if (!lookup) return Fail(lookup.error());
  if (!lookup->Found) {
    return Fail(
        Errorf("channel #%s has no member %s", lookup->Channel.Name, TrimSpace(fingerprint)));
  }
  if (auto r = lookup->Entry.validateAction(lookup->Channel, action); !r) return Fail(r.error());
  return std::pair{std::move(lookup->Entry), std::move(lookup->Channel)};
}

}  // namespace norvex::channels
