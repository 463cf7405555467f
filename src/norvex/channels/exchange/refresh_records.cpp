/*
 * Lets a channel's owner record that refresh invites were issued or queued as DMs, for one member
 * or for a batch. A single-member record checks the given generations, moves the member's refresh
 * state and, unless its note builder returns nullopt, writes a system note, all in one
 * transaction. A batch record changes no member: it holds its counts against the channel's
 * presence report and writes one note. Because the report reflects what the single records stored,
 * those have to be made before the batch that sums them up. The public functions mainly choose the
 * action, checks, bounds and wording for two shared helpers.
 */
#include "norvex/channels/exchange/refresh_records.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/outbound.h"
#include "norvex/channels/presence.h"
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

// The %s takes the channel's name; lookupOwnedRefreshChannel uses this text as a format with that
// one argument.
constexpr std::string_view kIssuanceRefusal =
    "channel #%s only allows refresh invite issuance by the owner";

// What differs between the single-member records.
struct singleRecord {
  std::string_view action;  // the progression action
  std::string_view kind;    // the refresh transition it runs
  // An initializer list that leaves this out gets false. The automatic queue record is the one
  // that passes true.
  bool rejectIfCurrent = false;
};

using channelCheck = std::function<Result<void>(const Channel&)>;
// The note for the channel and the changed member's label; nullopt writes none.
using singleNote = std::function<std::optional<std::string>(const Channel&, const std::string&)>;

// All checks run before the member is touched: ownership, the transition target, a recipient, then
// the caller's own check. The steps go through t, the service bound to the transaction's
// connection; a call through s would not use that connection. The returned Channel is the record
// read at the start, so a caller that needs the member's new refresh state must read it again.
Result<Channel> recordSingle(const Service& s, const Context& ctx,
                             const identity::LocalIdentity& local, std::string_view ref,
                             std::string_view recipientFingerprint, std::string_view shortCode,
                             std::string_view inviteHash, const singleRecord& record,
                             const channelCheck& check, const singleNote& note) {
  // The member's new refresh state and its note stand or fall together: the presence report
  // counts the notes, so a state without its note would leave the counts off the members.
  return s.db().InTx(ctx, [&](sqlite::Conn db) -> Result<Channel> {
    const Service t = s.over(db);
    auto found = lookupOwnedRefreshChannel(t, ctx, local, ref, kIssuanceRefusal);
    if (!found) return Fail(found.error());
    const auto& [channel, metadata] = *found;
    if (auto r = t.validateCurrentTransitionTargetState(ctx, channel); !r) return Fail(r.error());
    // Trimming comes before the test for empty, so a fingerprint made of blanks is refused like a
    // missing one.
    const std::string recipient(TrimSpace(recipientFingerprint));
    if (recipient.empty())
      return Fail(NewError("refresh invite recipient fingerprint is required"));
    if (auto r = check(channel); !r) return Fail(r.error());
    // The check above has passed on this same channel record, so a stale generation ends the call
    // before a transition is attempted. The callback builds its request from the caller's code and
    // hash and takes the time when it runs.
    auto moved = t.applyProgressionTransition(ctx, recipient, record.action, nullptr, false,
                                              channel, metadata, [&](Member& m) -> Result<bool> {
                                                channels::currentRefreshTransition request;
                                                request.Kind = std::string(record.kind);
                                                request.ShortCode = std::string(shortCode);
                                                request.InviteHash = std::string(inviteHash);
                                                request.At = t.clock().Now();
                                                request.RejectIfCurrent = record.rejectIfCurrent;
                                                return channels::applyCurrentRefreshTransition(
                                                    m, channel, request);
                                              });
    if (!moved) return Fail(moved.error());
    // The label comes from the member the transition returned, since the caller supplies just a
    // fingerprint while the note prefers a nickname. A builder that returns nullopt skips the
    // insert, and the state change stands without a note.
    if (auto text = note(channel, memberAuditLabel(moved->Member))) {
      auto written =
          t.insertMessage(ctx, channels::systemNote(channel, local, t.clock().Now(), *text));
      if (!written) return Fail(written.error());
    }
    return channel;
  });
}

// One count of a batch and the members it may not exceed.
struct batchBound {
  // The count is what the caller claims and available is what the presence report shows. The two
  // labels name these sides in the error text; they are views, so they must point to text that
  // outlives the check, as the string literals used below do.
  int64_t count = 0;
  int64_t available = 0;
  std::string_view batchLabel;
  std::string_view membershipLabel;
};

// Checks ownership, the transition target if asked, both generations and then the counts, and
// writes a single note at the end. An error at any earlier step leaves nothing written. The bounds
// come as a callback because they can be computed only once the report has been read, and the note
// as another because it needs the channel's name and last transition.
Result<Channel> recordBatch(
    const Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, int64_t keyVersion, int64_t memberVersion, bool checkTarget,
    const std::function<std::vector<batchBound>(const channels::PresenceReport&)>& bounds,
    const std::function<std::string(const Channel&)>& note) {
  auto found = lookupOwnedRefreshChannel(s, ctx, local, ref, kIssuanceRefusal);
  if (!found) return Fail(found.error());
  const Channel& channel = found->first;
  if (checkTarget) {
    if (auto r = s.validateCurrentTransitionTargetState(ctx, channel); !r) return Fail(r.error());
  }
  if (auto r = validateRefreshKeyGeneration(keyVersion, channel); !r) return Fail(r.error());
  // Equality is required, not a minimum. A batch made at member generation 3 is refused once the
  // channel has moved to 4, because its invites describe the earlier roster.
  if (memberVersion != channel.MemberVersion) {
    return Fail(
        Errorf("refresh invite member generation %d does not match current channel "
               "generation %d",
               memberVersion, channel.MemberVersion));
  }
  auto report = s.PresenceReport(ctx, channel.ID);
  if (!report) return Fail(report.error());
  // The first bound that fails is the one reported, and no note is written unless all of them
  // hold. A mixed batch passes two, so both of its counts must fit.
  for (const batchBound& b : bounds(*report)) {
    if (auto r = validateRefreshBatchCount(b.count, b.available, b.batchLabel, b.membershipLabel);
        !r) {
      return Fail(r.error());
    }
  }
  auto written =
      s.insertMessage(ctx, channels::systemNote(channel, local, s.clock().Now(), note(channel)));
  if (!written) return Fail(written.error());
  return channel;
}

// The closure copies the views, not the text behind them. It must be used while the arguments of
// the public function are still alive, which holds as long as it is just handed down to
// recordSingle.
channelCheck issuedStateCheck(int64_t keyVersion, int64_t memberVersion,
                              std::string_view memberHash, std::string_view shortCode,
                              std::string_view inviteHash) {
  return [=](const Channel& c) {
    return validateRefreshInviteIssuedState(keyVersion, memberVersion, memberHash, shortCode,
                                            inviteHash, c);
  };
}

// The queue records of recipient-bound invites use this lighter check, as they are given a key
// generation but no member generation or roster hash.
channelCheck keyGenerationCheck(int64_t keyVersion) {
  return [=](const Channel& c) { return validateRefreshKeyGeneration(keyVersion, c); };
}

// The issued single-member notes name the generations as given, the queued ones the given key
// generation with the channel's member generation.
singleNote issuedNote(std::string_view format, int64_t keyVersion, int64_t memberVersion) {
  // The format must take its arguments in this order: key generation, member generation, member
  // label, channel name, transition suffix. Formats are chosen at run time, so a new phrase with
  // another order would put values in the wrong places. The issued records have already checked
  // that both numbers equal the channel's.
  return [=](const Channel& c, const std::string& label) -> std::optional<std::string> {
    return Sprintf(format, keyVersion, memberVersion, label, c.Name,
                   channelTransitionAuditSuffix(c));
  };
}

singleNote queuedNote(std::string_view format, int64_t keyVersion) {
  return [=](const Channel& c, const std::string& label) -> std::optional<std::string> {
    return Sprintf(format, keyVersion, c.MemberVersion, label, c.Name,
                   channelTransitionAuditSuffix(c));
  };
}

// Here the order is count, label, both generations, channel name and suffix. The label is captured
// as a view and has to live until the note is written; the callers pass literals.
std::function<std::string(const Channel&)> batchNote(std::string_view format, int64_t count,
                                                     std::string_view label, int64_t keyVersion,
                                                     int64_t memberVersion) {
  return [=](const Channel& c) {
    return Sprintf(format, count, label, keyVersion, memberVersion, c.Name,
                   channelTransitionAuditSuffix(c));
  };
}

// Unlike batchNote, this puts the generations and the channel name before the two counts, so the
// formats of the two builders can't be swapped.
std::function<std::string(const Channel&)> mixedNote(std::string_view format, int64_t generic,
                                                     int64_t recipient, int64_t keyVersion,
                                                     int64_t memberVersion) {
  return [=](const Channel& c) {
    return Sprintf(format, keyVersion, memberVersion, c.Name, generic, recipient,
                   channelTransitionAuditSuffix(c));
  };
}

constexpr std::string_view kRB = channels::kModeRecipientBound;
constexpr std::string_view kGeneric = channels::kModeGeneric;

}  // namespace

// A nickname made only of blanks counts as none, and the trimmed fingerprint is used instead. The
// trimmed views point into the member, so the result is copied into a string of its own.
std::string memberAuditLabel(const Member& member) {
  const std::string_view nickname = TrimSpace(member.Nickname);
  return std::string(nickname.empty() ? TrimSpace(member.Fingerprint) : nickname);
}

// The leading blank belongs to the suffix, not to the note formats, so a channel for which no
// transition text is produced gets no stray blank in its notes.
std::string channelTransitionAuditSuffix(const Channel& c) {
  std::string t = channels::FormatChannelTransition(
      c.LastTransitionKind, c.LastTransitionFingerprint, c.LastTransitionKeyFromVersion,
      c.LastTransitionMemberFromVersion);
  return t.empty() ? t : " " + t;
}

// A lower and a higher generation are refused alike. With the channel at key 2, an invite for key
// 1 is out of date, and one for key 3 names a key generation the channel record does not have.
Result<void> validateRefreshKeyGeneration(int64_t keyVersion, const Channel& channel) {
  if (keyVersion != channel.KeyVersion) {
    return Fail(
        Errorf("refresh invite key generation %d does not match current channel "
               "generation %d",
               keyVersion, channel.KeyVersion));
  }
  return {};
}

// Ties an issued invite to the channel as it stands and its short code to its hash. The
// generations are compared first, so an out-of-date invite is reported by its generation and not
// by the roster hash that differs as a result. Blanks around the three texts are ignored, but the
// channel's own hash is compared as stored.
Result<void> validateRefreshInviteIssuedState(int64_t keyVersion, int64_t memberVersion,
                                              std::string_view memberHash,
                                              std::string_view shortCode,
                                              std::string_view inviteHash, const Channel& channel) {
  memberHash = TrimSpace(memberHash);
  shortCode = TrimSpace(shortCode);
  inviteHash = TrimSpace(inviteHash);
  if (auto r = validateRefreshKeyGeneration(keyVersion, channel); !r) return r;
  if (memberVersion != channel.MemberVersion) {
    return Fail(
        Errorf("refresh invite member generation %d does not match current channel "
               "generation %d",
               memberVersion, channel.MemberVersion));
  }
  // Equal numbers are not enough: the hash shows whether the invite was made for the same roster
  // at that generation.
  if (memberHash != channel.MemberHash) {
    return Fail(
        Errorf("refresh invite member hash does not match current channel roster "
               "generation %d",
               channel.MemberVersion));
  }
  if (!channels::isCanonicalRefreshShortCode(shortCode)) {
    return Fail(NewError("refresh invite short code must be canonical"));
  }
  if (!channels::isCanonicalRefreshInviteHash(inviteHash)) {
    return Fail(NewError("refresh invite hash must be canonical base64url sha256"));
  }
  // Both values have passed their form checks by now, so a mismatch means that the code belongs to
  // another invite and not that one of them is malformed.
  if (channels::deriveRefreshShortCode(inviteHash) != shortCode) {
    return Fail(NewError("refresh invite short code does not match invite hash"));
  }
  return {};
}

// The count must lie between 1 and available. With 2 available, a count of 2 passes and 3 fails
// with both numbers in the text; with none available, the error leaves the numbers out. A count of
// 0 is reported as not positive even when nothing is available, because that test comes first.
Result<void> validateRefreshBatchCount(int64_t count, int64_t available,
                                       std::string_view batchLabel,
                                       std::string_view membershipLabel) {
  if (count <= 0) return Fail(Errorf("%s count must be positive", batchLabel));
  if (available <= 0) return Fail(Errorf("%s count exceeds %s", batchLabel, membershipLabel));
  if (count > available) {
    return Fail(Errorf("%s count %d exceeds %s %d", batchLabel, count, membershipLabel, available));
  }
  return {};
}

// The refusal is a format with one %s for the channel's name, so other callers can supply their
// own wording. Ownership can be tested only after the lookup, which means that a reference that
// can't be found gives the lookup's error and not the refusal. The metadata is returned with the
// channel because the progression transition needs both.
Result<std::pair<Channel, channels::channelMetadata>> lookupOwnedRefreshChannel(
    const Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, std::string_view refusal) {
  auto found = s.lookupWithMetadata(ctx, ref);
  if (!found) return Fail(found.error());
  if (!localOwnsChannel(local, found->first)) return Fail(Errorf(refusal, found->first.Name));
  return found;
}

// ---- one member each ----

Result<Channel> RecordRefreshInviteIssued(const Service& s, const Context& ctx,
                                          const identity::LocalIdentity& local,
                                          std::string_view ref,
                                          const RefreshInviteRecipient& recipient,
                                          int64_t keyVersion, int64_t memberVersion,
                                          std::string_view memberHash, std::string_view shortCode,
                                          std::string_view inviteHash) {
  // The same values go to the check and to the note, so the generations named in the note are ones
  // that were found equal to the channel's. The action and the transition kind describe one step
  // and must be changed together.
  return recordSingle(
      s, ctx, local, ref, recipient.Fingerprint, shortCode, inviteHash,
      {channels::kActionRefreshIssue, channels::kRefreshTransitionIssue},
      issuedStateCheck(keyVersion, memberVersion, memberHash, shortCode, inviteHash),
      issuedNote(ph::kNoteIssuedRecipientInvite, keyVersion, memberVersion));
}

Result<Channel> RecordGenericRefreshInviteIssued(
    const Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, const RefreshInviteRecipient& recipient, int64_t keyVersion,
    int64_t memberVersion, std::string_view memberHash, std::string_view shortCode,
    std::string_view inviteHash) {
  // Differs from the recipient-bound record in its action, transition kind and wording; the full
  // check of generations, roster hash and short code is the same.
  return recordSingle(
      s, ctx, local, ref, recipient.Fingerprint, shortCode, inviteHash,
      {channels::kActionGenericIssue, channels::kRefreshTransitionGenericIssue},
      issuedStateCheck(keyVersion, memberVersion, memberHash, shortCode, inviteHash),
      issuedNote(ph::kNoteIssuedGenericInvite, keyVersion, memberVersion));
}

Result<Channel> RecordRefreshInviteDMQueued(const Service& s, const Context& ctx,
                                            const identity::LocalIdentity& local,
                                            std::string_view ref,
                                            const RefreshInviteRecipient& recipient,
                                            std::string_view shortCode, std::string_view inviteHash,
                                            int64_t keyVersion) {
  // The member generation in the note is the channel's own, read inside the transaction, since the
  // caller gives none.
  return recordSingle(s, ctx, local, ref, recipient.Fingerprint, shortCode, inviteHash,
                      {channels::kActionRefreshQueue, channels::kRefreshTransitionQueue},
                      keyGenerationCheck(keyVersion),
                      queuedNote(ph::kNoteQueuedRecipientInvite, keyVersion));
}

Result<Channel> RecordAutoRefreshInviteDMQueued(const Service& s, const Context& ctx,
                                                const identity::LocalIdentity& local,
                                                std::string_view ref,
                                                const RefreshInviteRecipient& recipient,
                                                std::string_view shortCode,
                                                std::string_view inviteHash, int64_t keyVersion) {
  // Shares the action and the transition kind with the queue record above. The extra true sets
  // rejectIfCurrent, and the note has its own wording, so automatic queueing can be told apart in
  // the channel's messages.
  return recordSingle(s, ctx, local, ref, recipient.Fingerprint, shortCode, inviteHash,
                      {channels::kActionRefreshQueue, channels::kRefreshTransitionQueue, true},
                      keyGenerationCheck(keyVersion),
                      queuedNote(ph::kNoteAutoQueuedRecipientInvite, keyVersion));
}

Result<Channel> RecordGenericRefreshInviteDMQueued(
    const Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, std::string_view recipientFingerprint, std::string_view shortCode,
    std::string_view inviteHash, int64_t keyVersion, int64_t memberVersion) {
  // A member generation is given here, so it is checked along with the key generation. The roster
  // hash is not compared, as the function takes none.
  return recordSingle(
      s, ctx, local, ref, recipientFingerprint, shortCode, inviteHash,
      {channels::kActionGenericQueue, channels::kRefreshTransitionGenericQueue},
      [=](const Channel& c) -> Result<void> {
        if (auto r = validateRefreshKeyGeneration(keyVersion, c); !r) return r;
        if (memberVersion != c.MemberVersion) {
          return Fail(
              Errorf("refresh invite member generation %d does not match current "
                     "channel generation %d",
                     memberVersion, c.MemberVersion));
        }
        return {};
      },
      [](const Channel&, const std::string&) { return std::optional<std::string>(); });
}

// ---- batches ----

Result<Channel> RecordRefreshBatchIssued(const Service& s, const Context& ctx,
                                         const identity::LocalIdentity& local, std::string_view ref,
                                         int64_t count, int64_t keyVersion, int64_t memberVersion,
                                         bool stale) {
  // The stale flag picks the members that are counted as well as the labels, so the count, a
  // possible error and the note all speak of the same group. The bounds lambda may capture by
  // reference because recordBatch calls it before returning.
  return recordBatch(
      s, ctx, local, ref, keyVersion, memberVersion, true,
      [&](const channels::PresenceReport& r) {
        return std::vector<batchBound>{
            {count, r.IssuedDispatchMembers(kRB, stale),
             stale ? "stale refresh invite batch" : "refresh invite batch",
             stale ? "current issued non-current recipient-bound refresh membership"
                   : "current issued recipient-bound refresh membership"}};
      },
      batchNote(ph::kNoteIssuedBatch, count,
                stale ? "stale recipient-bound refresh invites" : "recipient-bound refresh invites",
                keyVersion, memberVersion));
}

Result<Channel> RecordGenericRefreshBatchIssued(const Service& s, const Context& ctx,
                                                const identity::LocalIdentity& local,
                                                std::string_view ref, int64_t count,
                                                int64_t keyVersion, int64_t memberVersion,
                                                bool stale) {
  // Counts members whose issued invite is generic. Recipient-bound invites do not raise the limit,
  // so a batch holding both kinds belongs in the mixed record.
  return recordBatch(
      s, ctx, local, ref, keyVersion, memberVersion, true,
      [&](const channels::PresenceReport& r) {
        return std::vector<batchBound>{
            {count, r.IssuedDispatchMembers(kGeneric, stale), "generic refresh invite batch",
             stale ? "current non-current generic issued refresh membership"
                   : "current generic issued refresh membership"}};
      },
      batchNote(ph::kNoteIssuedBatch, count,
                stale ? "stale generic refresh invites" : "generic refresh invites", keyVersion,
                memberVersion));
}

Result<Channel> RecordMixedRefreshBatchIssued(const Service& s, const Context& ctx,
                                              const identity::LocalIdentity& local,
                                              std::string_view ref, int64_t genericCount,
                                              int64_t recipientCount, int64_t keyVersion,
                                              int64_t memberVersion) {
  // Each kind is held against its own members, and neither count can make up for the other. With 2
  // generic and 3 recipient-bound members, counts of 3 and 2 are refused although the totals
  // agree. A count of 0 is refused too, so a batch of one kind has to use the record for that
  // kind.
  return recordBatch(
      s, ctx, local, ref, keyVersion, memberVersion, true,
      [&](const channels::PresenceReport& r) {
        return std::vector<batchBound>{
            {genericCount, r.IssuedDispatchMembers(kGeneric, false),
             "mixed refresh generic issue batch", "current issued generic refresh membership"},
            {recipientCount, r.IssuedDispatchMembers(kRB, false),
             "mixed refresh recipient-bound issue batch",
             "current issued recipient-bound refresh membership"}};
      },
      mixedNote(ph::kNoteIssuedMixedBatch, genericCount, recipientCount, keyVersion,
                memberVersion));
}

Result<Channel> RecordRefreshBatchDMQueued(const Service& s, const Context& ctx,
                                           const identity::LocalIdentity& local,
                                           std::string_view ref, int64_t count, int64_t keyVersion,
                                           int64_t memberVersion, bool stale) {
  // Works like the issued batch but is limited by the members counted as queued, so an invite that
  // was issued and not yet queued does not count towards it.
  return recordBatch(
      s, ctx, local, ref, keyVersion, memberVersion, true,
      [&](const channels::PresenceReport& r) {
        return std::vector<batchBound>{
            {count, r.QueuedDispatchMembers(kRB, stale),
             stale ? "stale refresh invite DM batch" : "refresh invite DM batch",
             stale ? "current queued non-current recipient-bound refresh membership"
                   : "current queued refresh membership"}};
      },
      batchNote(ph::kNoteQueuedBatch, count, stale ? "stale recipient-bound" : "recipient-bound",
                keyVersion, memberVersion));
}

Result<Channel> RecordGenericRefreshBatchDMQueued(const Service& s, const Context& ctx,
                                                  const identity::LocalIdentity& local,
                                                  std::string_view ref, int64_t count,
                                                  int64_t keyVersion, int64_t memberVersion,
                                                  bool stale) {
  // The bound takes generic invites in the queued state, which the single generic queue record
  // sets even though it writes no note.
  return recordBatch(
      s, ctx, local, ref, keyVersion, memberVersion, true,
      [&](const channels::PresenceReport& r) {
        return std::vector<batchBound>{
            {count, r.QueuedDispatchMembers(kGeneric, stale),
             stale ? "stale generic refresh invite DM batch" : "generic refresh invite DM batch",
             stale ? "current non-current queued generic refresh membership"
                   : "current queued generic refresh membership"}};
      },
      batchNote(ph::kNoteQueuedBatch, count, stale ? "stale generic" : "generic", keyVersion,
                memberVersion));
}

Result<Channel> RecordMixedRefreshBatchDMQueued(const Service& s, const Context& ctx,
                                                const identity::LocalIdentity& local,
                                                std::string_view ref, int64_t genericCount,
                                                int64_t recipientCount, int64_t keyVersion,
                                                int64_t memberVersion) {
  // Both counts must be positive and within their own queued membership. The generic bound is
  // tested first, so its error is the one seen when both fail.
  return recordBatch(
      s, ctx, local, ref, keyVersion, memberVersion, true,
      [&](const channels::PresenceReport& r) {
        return std::vector<batchBound>{
            {genericCount, r.QueuedDispatchMembers(kGeneric, false),
             "mixed refresh generic DM batch", "current queued generic refresh membership"},
            {recipientCount, r.QueuedDispatchMembers(kRB, false),
             "mixed refresh recipient-bound DM batch",
             "current queued recipient-bound refresh membership"}};
      },
      mixedNote(ph::kNoteQueuedMixedBatch, genericCount, recipientCount, keyVersion,
                memberVersion));
}

Result<Channel> RecordAutoRefreshBatchDMQueued(const Service& s, const Context& ctx,
                                               const identity::LocalIdentity& local,
                                               std::string_view ref, int64_t count,
                                               int64_t keyVersion, int64_t memberVersion) {
  // Passes false for checkTarget, the one batch that leaves out the check of the transition
  // target. Ownership, both generations and the count are still checked.
  return recordBatch(
      s, ctx, local, ref, keyVersion, memberVersion, false,
      [&](const channels::PresenceReport& r) {
        return std::vector<batchBound>{{count, r.QueuedDispatchMembers(kRB, false),
                                        "refresh invite DM batch",
                                        "current queued non-current membership"}};
      },
      [&](const Channel& c) {
        return Sprintf(ph::kNoteAutoQueuedBatch, count, keyVersion, memberVersion, c.Name,
                       channelTransitionAuditSuffix(c));
      });
}

}  // namespace norvex::exchange
