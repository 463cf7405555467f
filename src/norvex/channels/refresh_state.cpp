/*
 * Keeps a member's refresh records in step with the channel and derives the member's state from
 * them. A member carries a recipient-bound issued record with its queued copy, a generic record,
 * and a record of what the member was last seen at. Changes enter through
 * applyCurrentRefreshTransition, which checks the records against the channel's lineage, gathers
 * the facts as they stand, and then applies one issue, queue or observation. A queue needs a
 * current issue before it. The state, dispatch time and mode are not stored but worked out anew
 * from buildMemberReconcileFacts, so a record goes stale by itself when the channel moves on.
 */
#include "norvex/channels/refresh_state.h"

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/channels/service.h"
#include "norvex/channels/transition.h"
#include "norvex/identity/identity.h"
#include "norvex/protocol/channel_transition_kind.h"

namespace norvex::channels {
namespace {

// In these records a zero time means that the step has not happened.
bool isSet(Time t) { return !t.IsZero(); }

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// A canonical short code and invite hash of which the code derives from the hash.
bool derivedPair(std::string_view shortCode, std::string_view inviteHash) {
  // The form checks come first, so deriveRefreshShortCode is reached only with a canonical hash.
  return isCanonicalRefreshShortCode(shortCode) && isCanonicalRefreshInviteHash(inviteHash) &&
         deriveRefreshShortCode(inviteHash) == shortCode;
}

// Passing this does not make the record current: memberHasCurrentIssuedRefresh compares the
// generations and the hash for equality as well.
Result<void> issuedLineage(const Channel& c, const Member& m) {
  return ValidateTransitionLineageToChannel(
      c, m.RefreshIssuedKeyVersion, m.RefreshIssuedMemberVersion, m.RefreshIssuedMemberHash,
      m.RefreshIssuedTransitionKind, m.RefreshIssuedTransitionFingerprint,
      m.RefreshIssuedTransitionKeyFromVersion, m.RefreshIssuedTransitionMemberFromVersion);
}

Result<void> seenLineage(const Channel& c, const Member& m) {
  return ValidateTransitionLineageToChannel(
      c, m.LastSeenKeyVersion, m.LastSeenMemberVersion, m.LastSeenMemberHash,
      m.LastSeenTransitionKind, m.LastSeenTransitionFingerprint, m.LastSeenTransitionKeyFromVersion,
      m.LastSeenTransitionMemberFromVersion);
}

// Returns whether there was anything to clear, which applyObserve passes on as "changed". It
// covers the recipient-bound queue alone; the generic queue time belongs to the generic record and
// stays.
bool clearQueuedRecord(Member& m) {
  if (m.RefreshQueuedShortCode.empty() && m.RefreshQueuedInviteHash.empty() &&
      !isSet(m.RefreshDMQueuedAt)) {
    return false;
  }
  m.RefreshQueuedShortCode.clear();
  m.RefreshQueuedInviteHash.clear();
  m.RefreshDMQueuedAt = Time();
  return true;
}

// Copies the member's lifecycle fields, empties the seen ones in the copy, and writes the copy
// back only if it differs. A new seen field has to be emptied here too, or it would outlive the
// state it belongs to.
bool clearSeenState(Member& m) {
  Member empty;
  copyMemberLifecycleState(empty, m);
  empty.LastSeenKeyVersion = 0;
  empty.LastSeenMemberVersion = 0;
  empty.LastSeenMemberHash.clear();
  empty.LastSeenTransitionKind.clear();
  empty.LastSeenTransitionFingerprint.clear();
  empty.LastSeenTransitionKeyFromVersion = 0;
  empty.LastSeenTransitionMemberFromVersion = 0;
  empty.LastSeenTransitionObserved = false;
  empty.LastSeenKeyVersionAt = Time();
  empty.LastSeenMemberVersionAt = Time();
  // Starts from a blank Member like the other copy, so the comparison sees differences in the
  // lifecycle fields and nothing else.
  Member before;
  copyMemberLifecycleState(before, m);
  if (before == empty) return false;
  copyMemberLifecycleState(m, empty);
  return true;
}

// The channel's present stamp, as an issue writes it into the issued or the generic record.
struct channelStamp {
  int64_t keyVersion, memberVersion;
  std::string memberHash, kind, fingerprint;
  int64_t keyFrom, memberFrom;
};

// The kind is trimmed and the fingerprint normalized, but the roster hash is taken as it is,
// because the later currency checks compare it with the channel's hash character for character.
channelStamp stampOf(const Channel& c) {
  return {c.KeyVersion,
          c.MemberVersion,
          c.MemberHash,
          std::string(TrimSpace(c.LastTransitionKind)),
          identity::NormalizeFingerprint(c.LastTransitionFingerprint),
          c.LastTransitionKeyFromVersion,
          c.LastTransitionMemberFromVersion};
}

// The second name is the same state for a member who is the subject of the channel's last
// transition.
bool isCurrentReconcile(std::string_view state) {
  return state == "current" || state == "target_current";
}

// Records that the member was seen at the channel's present state. Returns true if a field changed
// and false if the observation brought nothing new. What was seen has to agree with the channel
// exactly; the facts describe the member before this observation.
Result<bool> applyObserve(Member& m, const Channel& c, const currentRefreshTransition& t,
                          const memberReconcileFacts& facts) {
  if (t.KeyVersion <= 0 && t.MemberVersion <= 0) return false;
  // An older and a newer generation are both refused: with the channel at 3, a report of 2 or of 4
  // fails. A generation below 1 means that part was not reported and skips the check.
  if (t.KeyVersion >= 1 && t.KeyVersion != c.KeyVersion) {
    return Fail(
        Errorf("member seen state generation %d does not match current channel generation %d",
               t.KeyVersion, c.KeyVersion));
  }
  const std::string hash(TrimSpace(t.MemberHash));
  if (t.MemberVersion >= 1) {
    if (t.MemberVersion != c.MemberVersion) {
      return Fail(
          Errorf("member seen state generation %d does not match current channel generation %d",
                 t.MemberVersion, c.MemberVersion));
    }
    // An empty hash passes only if the channel has none either.
    if (hash != c.MemberHash) {
      return Fail(
          Errorf("member seen state hash does not match current channel roster generation %d",
                 c.MemberVersion));
    }
  }
  // The transition is checked only when both generations are reported and the channel has one. The
  // order gives the most exact error: first that it is present, then that it fits the reported
  // generations, then that it is the channel's own.
  if (t.KeyVersion >= 1 && t.MemberVersion >= 1 && HasChannelTransition(c)) {
    if (!HasChannelTransition(t.TransitionKind, t.TransitionFingerprint, t.TransitionKeyFromVersion,
                              t.TransitionMemberFromVersion)) {
      return Fail(Errorf(
          "member seen state transition metadata is required for transition-aware channel #%s",
          c.Name));
    }
    if (auto r = ValidateTransitionForState(
            t.TransitionKind, t.TransitionFingerprint, t.TransitionKeyFromVersion,
            t.TransitionMemberFromVersion, t.KeyVersion, t.MemberVersion);
        !r) {
      return Fail(Errorf("member seen state transition metadata is invalid: %w", r.error()));
    }
    if (!TransitionMatchesChannel(t.TransitionKind, t.TransitionFingerprint,
                                  t.TransitionKeyFromVersion, t.TransitionMemberFromVersion, c)) {
      return Fail(
          NewError("member seen state transition metadata conflicts with current accepted "
                   "transition"));
    }
  }

  bool changed = false;
  // Seen generations only rise, and a repeat keeps the first time. A member seen at generation 2
  // at 10:00 and again at 11:00 stays at 10:00, so the time tells when the member caught up and
  // not when it was last heard.
  if (t.KeyVersion > 0 && t.KeyVersion > m.LastSeenKeyVersion) {
    m.LastSeenKeyVersion = t.KeyVersion;
    m.LastSeenKeyVersionAt = t.At;
    changed = true;
  }
  if (t.MemberVersion > 0 && t.MemberVersion > m.LastSeenMemberVersion) {
    m.LastSeenMemberVersion = t.MemberVersion;
    m.LastSeenMemberVersionAt = t.At;
    if (!hash.empty()) m.LastSeenMemberHash = hash;
    changed = true;
  } else if (t.MemberVersion == m.LastSeenMemberVersion && m.LastSeenMemberHash.empty() &&
             !hash.empty()) {
    // The same generation was recorded earlier without a hash. Filling it in completes the record,
    // so the time moves to this observation.
    m.LastSeenMemberHash = hash;
    m.LastSeenMemberVersionAt = t.At;
    changed = true;
  }

  // The generations were raised just above, so what decides here is whether both were reported and
  // whether the hash agrees with the stored one. A key-only observation ends here and leaves the
  // transition and the queue as they were.
  const bool covered =
      t.KeyVersion >= 1 && t.MemberVersion >= 1 && m.LastSeenKeyVersion >= t.KeyVersion &&
      m.LastSeenMemberVersion >= t.MemberVersion && (hash.empty() || hash == m.LastSeenMemberHash);
  if (!covered) return changed;

  // Refuses a member who has refresh records of which none is current, unless the transition
  // itself was observed. An example is an invite issued for an earlier generation and nothing
  // issued since. A member with no refresh records at all is let through.
  if (!isCurrentReconcile(facts.reconcileState) && facts.hasAuthorityState && !facts.issued &&
      !facts.genericIssued && !facts.genericQueued && !t.TransitionObserved) {
    return Fail(Errorf("member seen state is not backed by current issued refresh state for %s",
                       TrimSpace(m.Fingerprint)));
  }
  if (!TransitionMatchesChannel(m.LastSeenTransitionKind, m.LastSeenTransitionFingerprint,
                                m.LastSeenTransitionKeyFromVersion,
                                m.LastSeenTransitionMemberFromVersion, c)) {
    // The stored transition is not the channel's present one, so it is replaced as a whole, the
    // observed flag included. When it already matches, the branch below can only turn the flag on,
    // so a later plain observation does not take it back.
    m.LastSeenTransitionKind = std::string(TrimSpace(t.TransitionKind));
    m.LastSeenTransitionFingerprint = identity::NormalizeFingerprint(t.TransitionFingerprint);
    m.LastSeenTransitionKeyFromVersion = t.TransitionKeyFromVersion;
    m.LastSeenTransitionMemberFromVersion = t.TransitionMemberFromVersion;
    m.LastSeenTransitionObserved = t.TransitionObserved;
    changed = true;
  } else if (t.TransitionObserved && !m.LastSeenTransitionObserved) {
    m.LastSeenTransitionObserved = true;
    changed = true;
  }
  // Once the member has been seen at the present state, a waiting message has nothing left to
  // achieve. The issued record stays, so the dispatch time falls back from the queue to the issue.
  if (clearQueuedRecord(m)) changed = true;
  // An issued record that was not current must go here. Left in place it would still count as
  // authority state without backing anything, and with no current generic record the member would
  // be reported as needing an issue despite being seen current.
  if (t.TransitionObserved && !facts.issued && clearIssuedRefreshState(m)) changed = true;
  return changed;
}

}  // namespace

// Covers the issued and the seen record. The generic one is not an error case:
// memberHasCurrentGenericRefreshRecord checks its lineage itself and simply answers no.
Result<void> validateMemberRefreshLineage(const Channel& channel, const Member& member) {
  if (auto r = issuedLineage(channel, member); !r) {
    return Fail(
        Errorf("member refresh-issued state is off current signed transition lineage for %s: %w",
               TrimSpace(member.Fingerprint), r.error()));
  }
  if (auto r = seenLineage(channel, member); !r) {
    return Fail(Errorf("member seen state is off current signed transition lineage for %s: %w",
                       TrimSpace(member.Fingerprint), r.error()));
  }
  return {};
}

// The fields tested and the fields cleared must stay the same list, or a leftover would go
// unreported. The queued copy is not touched, so a caller that drops the issue clears the queue as
// well.
bool clearIssuedRefreshState(Member& m) {
  if (m.RefreshIssuedKeyVersion == 0 && m.RefreshIssuedMemberVersion == 0 &&
      m.RefreshIssuedMemberHash.empty() && m.RefreshIssuedShortCode.empty() &&
      m.RefreshIssuedInviteHash.empty() && m.RefreshIssuedTransitionKind.empty() &&
      m.RefreshIssuedTransitionFingerprint.empty() &&
      m.RefreshIssuedTransitionKeyFromVersion == 0 &&
      m.RefreshIssuedTransitionMemberFromVersion == 0 && !isSet(m.RefreshInviteIssuedAt)) {
    return false;
  }
  m.RefreshIssuedKeyVersion = 0;
  m.RefreshIssuedMemberVersion = 0;
  m.RefreshIssuedMemberHash.clear();
  m.RefreshIssuedShortCode.clear();
  m.RefreshIssuedInviteHash.clear();
  m.RefreshIssuedTransitionKind.clear();
  m.RefreshIssuedTransitionFingerprint.clear();
  m.RefreshIssuedTransitionKeyFromVersion = 0;
  m.RefreshIssuedTransitionMemberFromVersion = 0;
  m.RefreshInviteIssuedAt = Time();
  return true;
}

// Takes the queue time along, because a generic queue has no code and hash of its own and means
// nothing without this record.
bool clearGenericRefreshState(Member& m) {
  if (m.GenericRefreshKeyVersion == 0 && m.GenericRefreshMemberVersion == 0 &&
      m.GenericRefreshMemberHash.empty() && m.GenericRefreshShortCode.empty() &&
      m.GenericRefreshInviteHash.empty() && m.GenericRefreshTransitionKind.empty() &&
      m.GenericRefreshTransitionFingerprint.empty() &&
      m.GenericRefreshTransitionKeyFromVersion == 0 &&
      m.GenericRefreshTransitionMemberFromVersion == 0 && !isSet(m.GenericRefreshIssuedAt) &&
      !isSet(m.GenericRefreshDMQueuedAt)) {
    return false;
  }
  m.GenericRefreshKeyVersion = 0;
  m.GenericRefreshMemberVersion = 0;
  m.GenericRefreshMemberHash.clear();
  m.GenericRefreshShortCode.clear();
  m.GenericRefreshInviteHash.clear();
  m.GenericRefreshTransitionKind.clear();
  m.GenericRefreshTransitionFingerprint.clear();
  m.GenericRefreshTransitionKeyFromVersion = 0;
  m.GenericRefreshTransitionMemberFromVersion = 0;
  m.GenericRefreshIssuedAt = Time();
  m.GenericRefreshDMQueuedAt = Time();
  return true;
}

// Applies one step to the member in place. True means that the member changed; an observation is
// the one kind that can also return false.
Result<bool> applyCurrentRefreshTransition(Member& member, const Channel& channel,
                                           const currentRefreshTransition& t) {
  const bool issues = t.Kind == kRefreshTransitionIssue || t.Kind == kRefreshTransitionGenericIssue;
  if (issues) {
    // A fresh issue restamps the issued record, and a seen state off the lineage can never count
    // as current again, so neither may strand the member: they are emptied rather than refused.
    if (!issuedLineage(channel, member)) {
      clearIssuedRefreshState(member);
      // The queue is valid only as a copy of the issued pair, so it cannot outlast it.
      clearQueuedRecord(member);
    }
    if (!seenLineage(channel, member)) clearSeenState(member);
  } else if (auto r = validateMemberRefreshLineage(channel, member); !r) {
    // Queues and observations build on the stored records, so a record off the lineage stops them
    // instead of being emptied.
    return Fail(r.error());
  }
  // Taken after the cleanup above and before the step itself, so the checks below judge the member
  // as it was before this step.
  const memberReconcileFacts facts = buildMemberReconcileFacts(channel, member);
  const std::string shortCode(TrimSpace(t.ShortCode));
  const std::string inviteHash(TrimSpace(t.InviteHash));
  const std::string fingerprint(TrimSpace(member.Fingerprint));

  // Used by the two queue steps when the caller asks for it, so that a member who has already
  // caught up is not sent another message. It runs after the backing check, whose error therefore
  // comes first.
  auto rejectIfCurrent = [&]() -> Result<void> {
    if (t.RejectIfCurrent && isCurrentReconcile(facts.reconcileState)) {
      return Fail(Errorf("channel #%s member %s is already current", channel.Name, fingerprint));
    }
    return {};
  };

  if (t.Kind == kRefreshTransitionIssue) {
    if (!isCanonicalRefreshShortCode(shortCode) || !isCanonicalRefreshInviteHash(inviteHash)) {
      return Fail(NewError("refresh invite is not canonical"));
    }
    // The generations come from the channel and not from the request. An invite issued at key
    // generation 4 thus stops being current as soon as the channel reaches 5, without anyone
    // touching the member.
    channelStamp s = stampOf(channel);
    member.RefreshIssuedKeyVersion = s.keyVersion;
    member.RefreshIssuedMemberVersion = s.memberVersion;
    member.RefreshIssuedMemberHash = std::move(s.memberHash);
    member.RefreshIssuedShortCode = shortCode;
    member.RefreshIssuedInviteHash = inviteHash;
    member.RefreshIssuedTransitionKind = std::move(s.kind);
    member.RefreshIssuedTransitionFingerprint = std::move(s.fingerprint);
    member.RefreshIssuedTransitionKeyFromVersion = s.keyFrom;
    member.RefreshIssuedTransitionMemberFromVersion = s.memberFrom;
    member.RefreshInviteIssuedAt = t.At;
    // A queue for the previous invite would no longer match the new pair, and a member holds
    // either a recipient-bound or a generic invite, so each kind of issue clears the other.
    clearQueuedRecord(member);
    clearGenericRefreshState(member);
    return true;
  }
  if (t.Kind == kRefreshTransitionQueue) {
    // The pair must be the very invite now on record, so a message for a replaced invite cannot be
    // queued.
    if (!memberHasCurrentIssuedRefreshInstance(t.ShortCode, t.InviteHash, channel, member)) {
      return Fail(Errorf("refresh invite DM is not backed by current issued refresh state for %s",
                         fingerprint));
    }
    if (auto r = rejectIfCurrent(); !r) return Fail(r.error());
    member.RefreshQueuedShortCode = shortCode;
    member.RefreshQueuedInviteHash = inviteHash;
    // Counts as queued only if it is not earlier than the issue time;
    // memberHasCurrentQueuedRefreshRecord accepts the same instant.
    member.RefreshDMQueuedAt = t.At;
    return true;
  }
  if (t.Kind == kRefreshTransitionGenericIssue) {
    if (!isCanonicalRefreshShortCode(shortCode) || !isCanonicalRefreshInviteHash(inviteHash)) {
      return Fail(NewError("generic refresh invite is not canonical"));
    }
    channelStamp s = stampOf(channel);
    member.GenericRefreshKeyVersion = s.keyVersion;
    member.GenericRefreshMemberVersion = s.memberVersion;
    member.GenericRefreshMemberHash = std::move(s.memberHash);
    member.GenericRefreshShortCode = shortCode;
    member.GenericRefreshInviteHash = inviteHash;
    member.GenericRefreshTransitionKind = std::move(s.kind);
    member.GenericRefreshTransitionFingerprint = std::move(s.fingerprint);
    member.GenericRefreshTransitionKeyFromVersion = s.keyFrom;
    member.GenericRefreshTransitionMemberFromVersion = s.memberFrom;
    member.GenericRefreshIssuedAt = t.At;
    // The new invite has not been sent yet, so the queue time of the one before must not carry
    // over.
    member.GenericRefreshDMQueuedAt = Time();
    clearIssuedRefreshState(member);
    clearQueuedRecord(member);
    return true;
  }
  if (t.Kind == kRefreshTransitionGenericQueue) {
    // A generic queue stores just a time, so the pair is compared with the issued one here;
    // afterwards nothing records which invite the message carried.
    const bool backed = isSet(member.GenericRefreshIssuedAt) &&
                        shortCode == member.GenericRefreshShortCode &&
                        inviteHash == member.GenericRefreshInviteHash &&
                        memberHasCurrentGenericRefreshRecord(channel, member);
    if (!backed) {
      return Fail(Errorf(
          "generic refresh invite DM is not backed by current issued generic refresh state for %s",
          fingerprint));
    }
    if (auto r = rejectIfCurrent(); !r) return Fail(r.error());
    member.GenericRefreshDMQueuedAt = t.At;
    return true;
  }
  if (t.Kind == kRefreshTransitionObserve) return applyObserve(member, channel, t, facts);
  return Fail(Errorf("unsupported refresh transition %q", t.Kind));
}

// The first of several layers: this one looks at the stamp alone. The record check adds a code
// that derives from its hash, the instance check adds one particular invite, and the queued check
// adds the queue's own pair and time. A channel without a roster hash leaves the hash out of the
// comparison.
bool memberHasCurrentIssuedRefresh(const Channel& c, const Member& m) {
  return isSet(m.RefreshInviteIssuedAt) && m.RefreshIssuedKeyVersion == c.KeyVersion &&
         m.RefreshIssuedMemberVersion == c.MemberVersion &&
         (c.MemberHash.empty() || c.MemberHash == m.RefreshIssuedMemberHash) &&
         TransitionMatchesChannel(m.RefreshIssuedTransitionKind,
                                  m.RefreshIssuedTransitionFingerprint,
                                  m.RefreshIssuedTransitionKeyFromVersion,
                                  m.RefreshIssuedTransitionMemberFromVersion, c);
}

bool memberHasCurrentIssuedRefreshRecord(const Channel& c, const Member& m) {
  return memberHasCurrentIssuedRefresh(c, m) &&
         derivedPair(TrimSpace(m.RefreshIssuedShortCode), TrimSpace(m.RefreshIssuedInviteHash));
}

bool memberHasCurrentQueuedRefreshRecord(const Channel& c, const Member& m) {
  const std::string_view code = TrimSpace(m.RefreshQueuedShortCode);
  const std::string_view hash = TrimSpace(m.RefreshQueuedInviteHash);
  // The time order ties the queue to this issue: with an issue at 10:00, a queue time of 9:59
  // cannot belong to it.
  return isSet(m.RefreshDMQueuedAt) && memberHasCurrentIssuedRefreshRecord(c, m) &&
         !m.RefreshDMQueuedAt.Before(m.RefreshInviteIssuedAt) && derivedPair(code, hash) &&
         code == m.RefreshIssuedShortCode && hash == m.RefreshIssuedInviteHash;
}

bool memberHasCurrentIssuedRefreshInstance(std::string_view shortCode, std::string_view inviteHash,
                                           const Channel& c, const Member& m) {
  const std::string_view code = TrimSpace(shortCode);
  const std::string_view hash = TrimSpace(inviteHash);
  return memberHasCurrentIssuedRefreshRecord(c, m) && derivedPair(code, hash) &&
         code == m.RefreshIssuedShortCode && hash == m.RefreshIssuedInviteHash;
}

// After the lineage check, each part is compared only if the channel has it: a channel at key
// generation 0 puts no demand on the record's key generation.
bool memberHasCurrentGenericRefreshRecord(const Channel& c, const Member& m) {
  if (!isSet(m.GenericRefreshIssuedAt)) return false;
  if (!ValidateTransitionLineageToChannel(
          c, m.GenericRefreshKeyVersion, m.GenericRefreshMemberVersion, m.GenericRefreshMemberHash,
          m.GenericRefreshTransitionKind, m.GenericRefreshTransitionFingerprint,
          m.GenericRefreshTransitionKeyFromVersion, m.GenericRefreshTransitionMemberFromVersion)) {
    return false;
  }
  if (c.KeyVersion > 0 && c.KeyVersion != m.GenericRefreshKeyVersion) return false;
  if (c.MemberVersion > 0 && c.MemberVersion != m.GenericRefreshMemberVersion) return false;
  if (!blank(c.MemberHash) && m.GenericRefreshMemberHash != c.MemberHash) return false;
  return !HasChannelTransition(c) ||
         TransitionMatchesChannel(m.GenericRefreshTransitionKind,
                                  m.GenericRefreshTransitionFingerprint,
                                  m.GenericRefreshTransitionKeyFromVersion,
                                  m.GenericRefreshTransitionMemberFromVersion, c);
}

// Asks for at least the channel's generations, not for equality; the lineage check runs first and
// covers the rest. The roster hash has to be equal once the channel has a member generation and a
// hash.
bool memberSeenCurrent(const Channel& c, const Member& m) {
  if (!seenLineage(c, m)) return false;
  if (c.KeyVersion > 0 && m.LastSeenKeyVersion < c.KeyVersion) return false;
  if (c.MemberVersion > 0) {
    if (m.LastSeenMemberVersion < c.MemberVersion) return false;
    if (!c.MemberHash.empty() && m.LastSeenMemberHash != c.MemberHash) return false;
  }
  return true;
}

// Any trace of an issue or queue counts, current or stale; the seen fields do not. This separates
// a member who was never invited from one whose invite has expired, which
// buildMemberReconcileFacts treats differently. A new issue or queue field has to be added here.
bool memberHasAnyRefreshAuthorityState(const Member& m) {
  return m.RefreshIssuedKeyVersion > 0 || m.RefreshIssuedMemberVersion > 0 ||
         m.GenericRefreshKeyVersion > 0 || m.GenericRefreshMemberVersion > 0 ||
         !blank(m.RefreshIssuedMemberHash) || !blank(m.RefreshIssuedShortCode) ||
         !blank(m.RefreshIssuedInviteHash) || !blank(m.GenericRefreshMemberHash) ||
         !blank(m.GenericRefreshShortCode) || !blank(m.GenericRefreshInviteHash) ||
         !blank(m.RefreshQueuedShortCode) || !blank(m.RefreshQueuedInviteHash) ||
         HasChannelTransition(m.RefreshIssuedTransitionKind, m.RefreshIssuedTransitionFingerprint,
                              m.RefreshIssuedTransitionKeyFromVersion,
                              m.RefreshIssuedTransitionMemberFromVersion) ||
         HasChannelTransition(m.GenericRefreshTransitionKind, m.GenericRefreshTransitionFingerprint,
                              m.GenericRefreshTransitionKeyFromVersion,
                              m.GenericRefreshTransitionMemberFromVersion) ||
         isSet(m.RefreshInviteIssuedAt) || isSet(m.RefreshDMQueuedAt) ||
         isSet(m.GenericRefreshIssuedAt) || isSet(m.GenericRefreshDMQueuedAt);
}

// Picks one state by the first rule that fits, so the order of the branches is the ranking:
// current, then queued before issued, and recipient-bound before generic. A queue implies its
// issue, so testing the issue first would hide the queue.
memberReconcileFacts buildMemberReconcileFacts(const Channel& c, const Member& m) {
  memberReconcileFacts f;
  f.presenceState = MemberPresenceState(c, m);
  f.hasAuthorityState = memberHasAnyRefreshAuthorityState(m);
  f.seenCurrent = memberSeenCurrent(c, m);
  f.seenTransition = f.seenCurrent && m.LastSeenTransitionObserved;
  f.genericIssued = memberHasCurrentGenericRefreshRecord(c, m);
  f.genericQueued = isSet(m.GenericRefreshDMQueuedAt) && f.genericIssued;
  f.issued = memberHasCurrentIssuedRefreshRecord(c, m);
  f.queued = memberHasCurrentQueuedRefreshRecord(c, m);

  const bool backed = f.issued || f.genericIssued || f.genericQueued;
  if (f.presenceState == kPresenceOwner || f.presenceState == kPresenceTargetConflictActive) {
    f.reconcileState = f.presenceState;
  } else if (f.presenceState == kPresenceTargetActive) {
    // Stricter than for other members: someone just added or updated who has no refresh records
    // must have been seen with the transition itself, since matching generations alone do not
    // suffice.
    if (f.seenCurrent && (backed || (f.seenTransition && !f.hasAuthorityState))) {
      f.reconcileState = "target_current";
    } else if (f.queued) {
      f.reconcileState = "target_queued";
    } else if (f.issued) {
      f.reconcileState = "target_issued";
    } else if (f.genericQueued) {
      f.reconcileState = "target_generic_queued";
    } else if (f.genericIssued) {
      f.reconcileState = "target_generic_issued";
    } else {
      f.reconcileState = "target_needs_issue";
    }
  } else if (f.seenCurrent && (backed || !f.hasAuthorityState)) {
    // A stale record blocks this branch. With the channel and the member both at key generation 2
    // and a single issue from generation 1, nothing backs the member and the result is
    // needs_issue; with no record at all it is current.
    f.reconcileState = kRefreshCurrent;
  } else if (f.queued) {
    f.reconcileState = kRefreshQueued;
  } else if (f.issued) {
    f.reconcileState = kRefreshIssued;
  } else if (f.genericQueued) {
    f.reconcileState = kRefreshGenericQueued;
  } else if (f.genericIssued) {
    f.reconcileState = kRefreshGenericIssued;
  } else if (c.KeyVersion > 0 || c.MemberVersion > 0) {
    f.reconcileState = kRefreshNeedsIssue;
  } else {
    // The channel has no generations yet, so there is nothing to issue for and the presence name
    // stands in.
    f.reconcileState = f.presenceState;
  }
  return f;
}

// The owner's role wins even if the last transition names the owner. A member who is still listed
// although the last transition removed that fingerprint gets the conflict state.
std::string MemberPresenceState(const Channel& c, const Member& m) {
  if (m.Role == kRoleOwner) return std::string(kPresenceOwner);
  if (identity::NormalizeFingerprint(c.LastTransitionFingerprint) ==
      identity::NormalizeFingerprint(m.Fingerprint)) {
    const std::string_view kind = TrimSpace(c.LastTransitionKind);
    if (kind == protocol::kTransitionAddMember || kind == protocol::kTransitionUpdateMember) {
      return std::string(kPresenceTargetActive);
    }
    if (kind == protocol::kTransitionRemoveMember) {
      return std::string(kPresenceTargetConflictActive);
    }
  }
  return std::string(kPresenceActive);
}

std::string RemovedMemberState(const Channel& c, const RemovedMember& r) {
  if (r.Role == kRoleOwner) return "";
  // Only the outcome of the lineage check is kept; the reason for a mismatch is dropped and shows
  // as stale.
  const bool current = static_cast<bool>(ValidateTransitionLineageToChannel(
      c, r.RemovedKeyVersion, r.RemovedMemberVersion, r.RemovedMemberHash, r.RemovedTransitionKind,
      r.RemovedTransitionFingerprint, r.RemovedTransitionKeyFromVersion,
      r.RemovedTransitionMemberFromVersion));
  return std::string(current ? kRemovedCurrent : kRemovedStale);
}

std::string MemberRefreshState(const Channel& c, const Member& m) {
  // Kept in a named string because the view below points into it.
  const std::string reconcile = buildMemberReconcileFacts(c, m).reconcileState;
  std::string_view state = reconcile;
  // Seven is the length of "target_", so target_queued and queued give the same answer. Owners and
  // conflicts match no name in the list and come out empty.
  if (state.starts_with("target_")) state.remove_prefix(7);
  for (std::string_view s : {kRefreshIssued, kRefreshQueued, kRefreshCurrent, kRefreshNeedsIssue,
                             kRefreshGenericIssued, kRefreshGenericQueued}) {
    if (state == s) return std::string(s);
  }
  return "";
}

// Takes the latest step of the current invite: issued at 10:00 and queued at 10:05 gives 10:05,
// and 10:00 again once an observation has cleared the queue. Stale records give the zero time.
Time MemberRefreshDispatchAt(const Channel& c, const Member& m) {
  const memberReconcileFacts f = buildMemberReconcileFacts(c, m);
  if (f.queued) return m.RefreshDMQueuedAt;
  if (f.issued) return m.RefreshInviteIssuedAt;
  if (f.genericQueued) return m.GenericRefreshDMQueuedAt;
  if (f.genericIssued) return m.GenericRefreshIssuedAt;
  return Time();
}

std::string MemberRefreshAuthorityMode(const Channel& c, const Member& m) {
  const memberReconcileFacts f = buildMemberReconcileFacts(c, m);
  if (f.queued || f.issued) return std::string(kModeRecipientBound);
  if (f.genericQueued || f.genericIssued) return std::string(kModeGeneric);
  // Covers a member who followed the channel's transition without holding a current invite: it was
  // not bound to a recipient, so it counts as generic.
  if (f.seenTransition && HasChannelTransition(c)) return std::string(kModeGeneric);
  return "";
}

}  // namespace norvex::channels
