/*
 * Treats a transition's four values the same way whether it tests, prints, compares or checks
 * them: kind trimmed, fingerprint normalised, predecessors as plain numbers. HasChannelTransition
 * settles first whether there is a transition at all; the formatter and ValidateTransitionForState
 * return early when there is none. ValidateTransitionLineageToChannel builds on the others: it
 * checks the claim on its own with ValidateTransitionForState, then holds it against the channel,
 * through TransitionMatchesChannel at equal generations and by range otherwise. Nothing is stored
 * here, and a failed check comes back as a Result with a message.
 */
#include "norvex/channels/transition.h"

#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/service.h"
#include "norvex/identity/identity.h"
#include "norvex/protocol/channel_transition_kind.h"

namespace norvex::channels {
namespace {

// The low end of a lineage: the predecessor when it lies below the current generation, otherwise
// the current generation alone.
int64_t lineageStart(int64_t fromVersion, int64_t current) {
  // A predecessor of 3 with current 5 gives 3, so the span is 3 to 5. A predecessor of 0, or one
  // equal to 5, gives 5, and the span shrinks to one generation.
  return fromVersion > 0 && fromVersion < current ? fromVersion : current;
}

// An empty hash on either side leaves nothing to compare, so only two non-empty, different hashes
// conflict. The comparison is exact: the caller trims the claimed hash beforehand, and the
// channel's own is used as stored.
bool hashesConflict(std::string_view claimed, std::string_view current) {
  return !claimed.empty() && !current.empty() && claimed != current;
}

}  // namespace

bool HasChannelTransition(std::string_view kind, std::string_view fingerprint,
                          int64_t keyFromVersion, int64_t memberFromVersion) {
  // The kind is not looked up, so an unknown word still counts as present and is left for
  // ValidateTransitionForState to reject.
  return !TrimSpace(kind).empty() || !identity::NormalizeFingerprint(fingerprint).empty() ||
         keyFromVersion > 0 || memberFromVersion > 0;
}

bool HasChannelTransition(const Channel& c) {
  return HasChannelTransition(c.LastTransitionKind, c.LastTransitionFingerprint,
                              c.LastTransitionKeyFromVersion, c.LastTransitionMemberFromVersion);
}

std::string FormatChannelTransition(std::string_view kind, std::string_view fingerprint,
                                    int64_t keyFromVersion, int64_t memberFromVersion) {
  const std::string_view k = TrimSpace(kind);
  const std::string target = identity::NormalizeFingerprint(fingerprint);
  if (!HasChannelTransition(k, target, keyFromVersion, memberFromVersion)) return "";
  std::vector<std::string> parts;
  if (!k.empty()) parts.push_back(Sprintf("transition=%s", k));
  if (!target.empty()) parts.push_back(Sprintf("target=%s", target));
  if (keyFromVersion > 0) parts.push_back(Sprintf("from_key=%d", keyFromVersion));
  if (memberFromVersion > 0) parts.push_back(Sprintf("from_member=%d", memberFromVersion));
  std::string out;
  for (const std::string& part : parts) {
    // The separator goes in before each part but the first, as in "transition=rekey from_key=1".
    if (!out.empty()) out.push_back(' ');
    out.append(part);
  }
  return out;
}

bool TransitionMatchesChannel(std::string_view kind, std::string_view fingerprint,
                              int64_t keyFromVersion, int64_t memberFromVersion,
                              const Channel& channel) {
  // A channel without a transition matches only an absent claim. This must come before the field
  // comparison, which would tell a predecessor of -1 from one of 0 although both count as absent.
  if (!HasChannelTransition(channel)) {
    return !HasChannelTransition(kind, fingerprint, keyFromVersion, memberFromVersion);
  }
  return TrimSpace(kind) == TrimSpace(channel.LastTransitionKind) &&
         identity::NormalizeFingerprint(fingerprint) ==
             identity::NormalizeFingerprint(channel.LastTransitionFingerprint) &&
         keyFromVersion == channel.LastTransitionKeyFromVersion &&
         memberFromVersion == channel.LastTransitionMemberFromVersion;
}

Result<void> ValidateTransitionForState(std::string_view kind, std::string_view fingerprint,
                                        int64_t keyFromVersion, int64_t memberFromVersion,
                                        int64_t keyVersion, int64_t memberVersion) {
  const std::string_view k = TrimSpace(kind);
  const std::string target = identity::NormalizeFingerprint(fingerprint);
  if (!HasChannelTransition(k, target, keyFromVersion, memberFromVersion)) return {};

  // The target is checked first and decides the message when both rules are broken. The
  // predecessors must be exactly 0, so a negative one fails as well.
  if (k == protocol::kTransitionBootstrap) {
    if (!target.empty()) {
      return Fail(NewError("bootstrap transition must not carry a target fingerprint"));
    }
    if (keyFromVersion != 0 || memberFromVersion != 0) {
      return Fail(NewError("bootstrap transition must not carry predecessor generations"));
    }
    return {};
  }
  if (k == protocol::kTransitionRekey) {
    if (!target.empty()) {
      return Fail(NewError("rekey transition must not carry a target fingerprint"));
    }
    if (keyVersion <= 0) return Fail(NewError("rekey transition requires a key generation"));
    // The key has to move forward: for key generation 2 only predecessor 1 passes, for 5 anything
    // from 1 to 4.
    if (keyFromVersion <= 0 || keyFromVersion >= keyVersion) {
      return Fail(Errorf("rekey transition key predecessor %d is invalid for key generation %d",
                         keyFromVersion, keyVersion));
    }
    // A rekey leaves the roster alone, so its member predecessor must equal the member generation
    // itself: at member generation 1, a predecessor of 0 fails. With no member generation there is
    // nothing to compare, and any predecessor passes.
    if (memberVersion > 0 && memberFromVersion != memberVersion) {
      return Fail(
          Errorf("rekey transition member predecessor %d conflicts with member generation %d",
                 memberFromVersion, memberVersion));
    }
    return {};
  }
  if (protocol::IsMemberTransitionKind(k)) {
    if (target.empty()) return Fail(Errorf("%s transition requires a target fingerprint", k));
    if (memberVersion <= 0) return Fail(Errorf("%s transition requires a member generation", k));
    // The member generation must rise, but 0 is accepted as the predecessor, unlike the key
    // predecessor of a rekey.
    if (memberFromVersion < 0 || memberFromVersion >= memberVersion) {
      return Fail(Errorf("%s transition member predecessor %d is invalid for member generation %d",
                         k, memberFromVersion, memberVersion));
    }
    // Equality is allowed because a member change may keep its key: at key generation 2 a
    // predecessor of 2 passes and 3 fails. Without a key generation the predecessor is not
    // checked.
    if (keyVersion > 0 && (keyFromVersion < 0 || keyFromVersion > keyVersion)) {
      return Fail(Errorf("%s transition key predecessor %d is invalid for key generation %d", k,
                         keyFromVersion, keyVersion));
    }
    return {};
  }
  // An empty kind ends up here too when a target or a predecessor is set.
  return Fail(Errorf("transition kind %q is invalid", k));
}

Result<void> ValidateTransitionLineageToChannel(const Channel& channel, int64_t keyVersion,
                                                int64_t memberVersion, std::string_view memberHash,
                                                std::string_view kind, std::string_view fingerprint,
                                                int64_t keyFromVersion, int64_t memberFromVersion) {
  const std::string_view hash = TrimSpace(memberHash);
  // A claim with neither generations nor a transition passes against any channel, and its hash is
  // not looked at. This has to precede the two checks below, which would reject it on a versioned
  // channel.
  if (keyVersion <= 0 && memberVersion <= 0 &&
      !HasChannelTransition(kind, fingerprint, keyFromVersion, memberFromVersion)) {
    return {};
  }
  if (channel.KeyVersion > 0 && keyVersion <= 0) {
    return Fail(NewError("key generation is required for versioned channel lineage"));
  }
  if (channel.MemberVersion > 0 && memberVersion <= 0) {
    return Fail(NewError("member generation is required for versioned channel lineage"));
  }
  if (auto r = ValidateTransitionForState(kind, fingerprint, keyFromVersion, memberFromVersion,
                                          keyVersion, memberVersion);
      !r) {
    return r;
  }

  if (keyVersion == channel.KeyVersion && memberVersion == channel.MemberVersion) {
    if (hashesConflict(hash, channel.MemberHash)) {
      return Fail(Errorf("member hash conflicts with current channel roster generation %d",
                         channel.MemberVersion));
    }
    if (!TransitionMatchesChannel(kind, fingerprint, keyFromVersion, memberFromVersion, channel)) {
      return Fail(NewError("transition metadata conflicts with current accepted transition"));
    }
    return {};
  }

  // Without a transition there is no span to fall into, so only the exact match above can pass.
  if (!HasChannelTransition(channel)) {
    return Fail(NewError("state generations do not match current untransitioned channel state"));
  }
  // With a stored predecessor of 1 and key generation 3, claims of 1 to 3 pass and 4 fails. The
  // claimed transition is not compared with the channel's on this path, since an older state can
  // carry an earlier transition.
  const int64_t keyStart = lineageStart(channel.LastTransitionKeyFromVersion, channel.KeyVersion);
  if (keyVersion > 0 && (keyVersion < keyStart || keyVersion > channel.KeyVersion)) {
    return Fail(Errorf("key generation %d is not on the current transition lineage from %d to %d",
                       keyVersion, keyStart, channel.KeyVersion));
  }
  // Gets here without a member generation only if the channel has none either; the check further
  // up rejects the rest.
  if (memberVersion <= 0) return {};
  const int64_t memberStart =
      lineageStart(channel.LastTransitionMemberFromVersion, channel.MemberVersion);
  if (memberVersion < memberStart || memberVersion > channel.MemberVersion) {
    return Fail(
        Errorf("member generation %d is not on the current transition lineage from %d to %d",
               memberVersion, memberStart, channel.MemberVersion));
  }
  // While a membership change is in flight the older roster is still a legitimate claim.
  if (memberStart < channel.MemberVersion) return {};
  // The member span is a single generation here, so the claim stands at the channel's own member
  // generation and its roster hash must agree.
  if (hashesConflict(hash, channel.MemberHash)) {
    return Fail(Errorf("member hash conflicts with current channel roster generation %d",
                       channel.MemberVersion));
  }
  return {};
}

}  // namespace norvex::channels
