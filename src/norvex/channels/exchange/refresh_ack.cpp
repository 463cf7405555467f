/*
 * Builds and checks the proofs by which a member shows that it applied a refresh or stands at the
 * channel's current transition, and records such acknowledgements on the owner's profile. Proofs
 * are derived from the channel's key seed, and validating one means rebuilding it from the local
 * channel state and comparing. The two Record functions take no proof, so checking one is a
 * separate call. Each works inside one transaction: it finds the owned channel, updates the
 * member, and writes a system note only if something changed.
 */
#include "norvex/channels/exchange/refresh_ack.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/refresh_records.h"
#include "norvex/channels/members.h"
#include "norvex/channels/password.h"
#include "norvex/channels/progression.h"
#include "norvex/channels/refresh_audit_phrases.h"
#include "norvex/channels/refresh_state.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/channels/transition.h"

namespace norvex::exchange {
namespace {

namespace ph = channels::refreshphrase;
using channels::Channel;
using channels::Member;
using channels::Service;

// The wording that tells the two proofs apart in their messages.
struct proofTexts {
  // A format with two numbers: the proof's member generation, then the channel's.
  std::string_view memberGeneration;
  // A format with one number, the channel's current member generation; the hashes themselves are
  // not printed.
  std::string_view memberHash;
  // This text and failed are used as they stand, without formatting, so they must hold no
  // placeholders.
  std::string_view notCanonical;
  // This format and decodeExpected wrap one underlying error each. They are kept apart because
  // this one concerns the received proof and the other the locally built one.
  std::string_view decode;
  std::string_view decodeExpected;
  std::string_view failed;
};

// The strings are matched to the fields by position. All fields have one type, so two swapped
// entries would still compile and give wrong messages.
constexpr proofTexts kRefreshTexts{
    "channel refresh proof member generation %d does not match current channel generation %d",
    "channel refresh proof member hash does not match current channel roster generation %d",
    "channel refresh proof must be canonical base64url sha256",
    "decode channel refresh proof: %w",
    "decode expected channel refresh proof: %w",
    "channel refresh proof verification failed"};

// Keep the same order and the same placeholders as in kRefreshTexts, because the same code formats
// both tables.
constexpr proofTexts kTransitionTexts{
    "channel transition proof member generation %d does not match current channel generation %d",
    "channel transition proof member hash does not match current channel roster generation %d",
    "channel transition proof must be canonical base64url sha256",
    "decode channel transition proof: %w",
    "decode expected channel transition proof: %w",
    "channel transition proof verification failed"};

// The channel and its metadata when the proof's generations and roster hash are the channel's.
Result<std::pair<Channel, channels::channelMetadata>> proofChannel(
    const Service& s, const Context& ctx, std::string_view ref, int64_t keyVersion,
    int64_t memberVersion, std::string_view memberHash, const proofTexts& texts) {
  auto found = s.lookupWithMetadata(ctx, ref);
  if (!found) return Fail(found.error());
  const Channel& c = found->first;
  // The generations are checked before the hash, so an outdated proof is reported by generation. A
  // proof for member generation 7 on a channel at 8 stops at the second check with "7 does not
  // match current channel generation 8". The key check uses a shared helper and so has no wording
  // of its own in texts.
  if (auto r = validateRefreshKeyGeneration(keyVersion, c); !r) return Fail(r.error());
  if (memberVersion != c.MemberVersion) {
    return Fail(Errorf(texts.memberGeneration, memberVersion, c.MemberVersion));
  }
  // Only the given hash is trimmed; the stored one is compared as it is. The Build functions trim
  // it again before hashing, so surrounding blanks change neither this check nor the proof.
  if (TrimSpace(memberHash) != c.MemberHash) {
    return Fail(Errorf(texts.memberHash, c.MemberVersion));
  }
  return found;
}

// Shared by both Validate functions. build yields the proof expected from local state and runs
// only once the received text has the canonical form, so a malformed proof causes no channel
// lookup.
template <class Build>
Result<void> validateProof(std::string_view proof, const proofTexts& texts, const Build& build) {
  const std::string_view received = TrimSpace(proof);
  if (!channels::isCanonicalRefreshProof(received))
    return Fail(NewError(std::string(texts.notCanonical)));
  // Errors from build pass through unchanged. A proof for an old generation therefore fails with
  // the generation message and never reaches the comparison below.
  auto expected = build();
  if (!expected) return Fail(expected.error());
  auto got = Base64URLDecode(received);
  if (!got) return Fail(Errorf(texts.decode, got.error()));
  auto want = Base64URLDecode(*expected);
  if (!want) return Fail(Errorf(texts.decodeExpected, want.error()));
  // The decoded bytes are compared in constant time, so the duration does not tell how much of a
  // wrong proof matched.
  if (!channels::constantTimeEqual(*got, *want)) return Fail(NewError(std::string(texts.failed)));
  return {};
}

// Reconcile states in which a member holds a current refresh invite of its own, or is current.
constexpr std::array<std::string_view, 6> kAppliedFrom{
    "issued", "queued", "current", "target_issued", "target_queued", "target_current"};

}  // namespace

// Ties the proof to the channel, both generations, the roster hash and the invite hash under the
// key seed. inviteHash is not compared with any channel state here and is passed on untrimmed, so
// the builder and the validator must supply the same value.
Result<std::string> BuildRefreshAppliedProof(const Service& s, const Context& ctx,
                                             std::string_view ref, int64_t keyVersion,
                                             int64_t memberVersion, std::string_view memberHash,
                                             std::string_view inviteHash) {
  auto found = proofChannel(s, ctx, ref, keyVersion, memberVersion, memberHash, kRefreshTexts);
  if (!found) return Fail(found.error());
  const auto& [channel, metadata] = *found;
  return channels::buildRefreshAppliedProof(metadata.KeySeed, channel.ID, keyVersion, memberVersion,
                                            TrimSpace(memberHash), inviteHash);
}

Result<void> ValidateRefreshAppliedProof(const Service& s, const Context& ctx, std::string_view ref,
                                         int64_t keyVersion, int64_t memberVersion,
                                         std::string_view memberHash, std::string_view inviteHash,
                                         std::string_view proof) {
  // The lambda captures by reference, which is sound because validateProof calls it before
  // returning and does not keep it.
  return validateProof(proof, kRefreshTexts, [&] {
    return BuildRefreshAppliedProof(s, ctx, ref, keyVersion, memberVersion, memberHash, inviteHash);
  });
}

Result<std::string> BuildTransitionCurrentProof(const Service& s, const Context& ctx,
                                                std::string_view ref, int64_t keyVersion,
                                                int64_t memberVersion, std::string_view memberHash,
                                                std::string_view transitionKind,
                                                std::string_view transitionFingerprint,
                                                int64_t transitionKeyFromVersion,
                                                int64_t transitionMemberFromVersion) {
  auto found = proofChannel(s, ctx, ref, keyVersion, memberVersion, memberHash, kTransitionTexts);
  if (!found) return Fail(found.error());
  const auto& [channel, metadata] = *found;
  // Besides the generations and the roster hash, all four transition values must agree with the
  // channel's last transition. Without this check a proof could be built for a transition the
  // channel is not at.
  if (!channels::TransitionMatchesChannel(transitionKind, transitionFingerprint,
                                          transitionKeyFromVersion, transitionMemberFromVersion,
                                          channel)) {
    return Fail(NewError(
        "channel transition proof transition metadata conflicts with current channel transition"));
  }
  return channels::buildTransitionCurrentProof(
      metadata.KeySeed, channel.ID, keyVersion, memberVersion, TrimSpace(memberHash),
      transitionKind, transitionFingerprint, transitionKeyFromVersion, transitionMemberFromVersion);
}

Result<void> ValidateTransitionCurrentProof(
    const Service& s, const Context& ctx, std::string_view ref, int64_t keyVersion,
    int64_t memberVersion, std::string_view memberHash, std::string_view transitionKind,
    std::string_view transitionFingerprint, int64_t transitionKeyFromVersion,
    int64_t transitionMemberFromVersion, std::string_view proof) {
  // Reusing the builder keeps both sides on the same inputs; a value added to the proof must be
  // added to the builder and to both parameter lists.
  return validateProof(proof, kTransitionTexts, [&] {
    return BuildTransitionCurrentProof(s, ctx, ref, keyVersion, memberVersion, memberHash,
                                       transitionKind, transitionFingerprint,
                                       transitionKeyFromVersion, transitionMemberFromVersion);
  });
}

// Marks that a member has applied the current refresh and returns the channel as it was looked up
// at the start. Acknowledgements for other generations are refused rather than stored.
Result<Channel> RecordRefreshAppliedDetailed(
    const Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, std::string_view senderFingerprint,
    std::string_view /*senderLabel: the note names the member by its row*/, int64_t keyVersion,
    int64_t memberVersion, std::string_view transitionKind, std::string_view transitionFingerprint,
    int64_t transitionKeyFromVersion, int64_t transitionMemberFromVersion) {
  return s.db().InTx(ctx, [&](sqlite::Conn db) -> Result<Channel> {
    // t is the service bound to this transaction's connection. Everything below goes through t, so
    // the checks, the member change and the note belong together; using s here would step outside
    // the transaction.
    const Service t = s.over(db);
    auto found = lookupOwnedRefreshChannel(
        t, ctx, local, ref,
        "channel #%s only allows refresh acknowledgements on the owner profile");
    if (!found) return Fail(found.error());
    const auto& [channel, metadata] = *found;
    if (auto r = t.validateCurrentTransitionTargetState(ctx, channel); !r) return Fail(r.error());
    // An owned copy of the trimmed fingerprint; a fingerprint of blanks only becomes empty and is
    // refused.
    const std::string sender(TrimSpace(senderFingerprint));
    if (sender.empty()) {
      return Fail(NewError("refresh acknowledgement sender fingerprint is required"));
    }
    if (auto r = validateRefreshKeyGeneration(keyVersion, channel); !r) return Fail(r.error());
    // Equality is required, not "at least": with the channel at member generation 5, an
    // acknowledgement for 4 is as wrong as one for 6.
    if (memberVersion != channel.MemberVersion) {
      return Fail(
          Errorf("refresh acknowledgement member generation %d does not match current "
                 "channel generation %d",
                 memberVersion, channel.MemberVersion));
    }

    channels::currentRefreshTransition request;
    request.Kind = std::string(channels::kRefreshTransitionObserve);
    request.KeyVersion = keyVersion;
    request.MemberVersion = memberVersion;
    // An acknowledgement brings no roster hash, so the channel's own is used; the generation check
    // above has already tied the two together.
    request.MemberHash = channel.MemberHash;
    // Judged only by what the acknowledgement itself carries, before any values are filled in from
    // the channel.
    request.TransitionObserved =
        channels::HasChannelTransition(transitionKind, transitionFingerprint,
                                       transitionKeyFromVersion, transitionMemberFromVersion);
    // An acknowledgement without a transition, on a channel that has one, is taken as seen at
    // the channel's transition, though not as having observed it.
    if (!request.TransitionObserved &&
        channels::HasChannelTransition(
            channel.LastTransitionKind, channel.LastTransitionFingerprint,
            channel.LastTransitionKeyFromVersion, channel.LastTransitionMemberFromVersion)) {
      // If the channel's last transition started from key generation 2 and member generation 5,
      // the request gets 2 and 5 while TransitionObserved stays false.
      request.TransitionKind = channel.LastTransitionKind;
      request.TransitionFingerprint = channel.LastTransitionFingerprint;
      request.TransitionKeyFromVersion = channel.LastTransitionKeyFromVersion;
      request.TransitionMemberFromVersion = channel.LastTransitionMemberFromVersion;
    } else {
      // Reached when the acknowledgement names a transition, and also when neither side has one.
      // The reported values are passed on as they came.
      request.TransitionKind = std::string(transitionKind);
      request.TransitionFingerprint = std::string(transitionFingerprint);
      request.TransitionKeyFromVersion = transitionKeyFromVersion;
      request.TransitionMemberFromVersion = transitionMemberFromVersion;
    }
    // Read once, so the member change and the system note carry the same time.
    request.At = t.clock().Now();

    auto moved = t.applyProgressionTransition(
        ctx, sender, channels::kActionRefreshApply, nullptr, false, channel, metadata,
        [&](Member& m) -> Result<bool> {
          // The state is worked out from the row before it is altered. Reading it after
          // applyCurrentRefreshTransition would judge the result of this acknowledgement instead
          // of what it is based on.
          const std::string state = channels::buildMemberReconcileFacts(channel, m).reconcileState;
          if (std::ranges::find(kAppliedFrom, state) == kAppliedFrom.end()) {
            return Fail(Errorf(
                "refresh acknowledgement is not backed by current issued refresh state for %s",
                sender));
          }
          // The returned bool tells whether the row changed.
          return channels::applyCurrentRefreshTransition(m, channel, request);
        });
    if (!moved) return Fail(moved.error());
    // An acknowledgement that changes nothing succeeds without a note, so repeats do not fill the
    // channel's history.
    if (!moved->Changed) return channel;
    // The label comes from the member row that the transition returned, and the suffix from the
    // channel's own transition, not from the reported one.
    const std::string note =
        Sprintf(ph::kNoteAppliedRefresh, memberAuditLabel(moved->Member), keyVersion, memberVersion,
                channel.Name, channelTransitionAuditSuffix(channel));
    auto written = t.insertMessage(ctx, channels::systemNote(channel, local, request.At, note));
    if (!written) return Fail(written.error());
    return channel;
  });
}

// Records that a member stands at the channel's current transition. Unlike the refresh variant, it
// leaves the generation and transition checks to ObserveMemberCurrentTransitionDetailed and passes
// the acknowledgement's values on unaltered.
Result<Channel> RecordTransitionCurrentDetailed(
    const Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, std::string_view senderFingerprint, std::string_view senderLabel,
    int64_t keyVersion, int64_t memberVersion, std::string_view transitionKind,
    std::string_view transitionFingerprint, int64_t transitionKeyFromVersion,
    int64_t transitionMemberFromVersion) {
  return s.db().InTx(ctx, [&](sqlite::Conn db) -> Result<Channel> {
    const Service t = s.over(db);
    auto found = lookupOwnedRefreshChannel(
        t, ctx, local, ref,
        "channel #%s only allows transition-current acknowledgements on the owner profile");
    if (!found) return Fail(found.error());
    const Channel& channel = found->first;
    // The channel's own roster hash is passed, as the caller supplies none.
    auto changed = t.ObserveMemberCurrentTransitionDetailed(
        ctx, channel.ID, senderFingerprint, keyVersion, memberVersion, channel.MemberHash,
        transitionKind, transitionFingerprint, transitionKeyFromVersion,
        transitionMemberFromVersion, t.clock().Now());
    if (!changed) return Fail(changed.error());
    // The outer Result was checked above; this reads the bool inside. False means nothing new was
    // recorded, so the call succeeds without a note.
    if (!*changed) return channel;
    // Looked up through t, so the row is read in the same transaction as the change just made.
    auto member = channels::lookupMember(t, ctx, channel.ID, senderFingerprint);
    if (!member) return Fail(member.error());
    // The roster row's label is preferred; the label sent by the caller is used only when no row
    // is found.
    const std::string label(
        TrimSpace(member->has_value() ? memberAuditLabel(**member) : std::string(senderLabel)));
    const std::string note =
        Sprintf(ph::kNoteProvedCurrentTransition, label, keyVersion, memberVersion, channel.Name,
                channelTransitionAuditSuffix(channel));
    // The clock is read again here, so the note's time can be slightly later than the time
    // recorded for the member.
    auto written =
        t.insertMessage(ctx, channels::systemNote(channel, local, t.clock().Now(), note));
    if (!written) return Fail(written.error());
    return channel;
  });
}

}  // namespace norvex::exchange
