#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/members.h"
#include "norvex/channels/service.h"
#include "norvex/identity/local_identity.h"

// The owner's records of the refresh invites it issues and sends as direct messages: each
// single-member record moves that member's refresh state and notes it in the channel history in
// one transaction; each batch record checks its count against the members the presence report
// shows in the matching state and writes one note. The presence report counts these notes by
// their wording (channels/refresh_audit_phrases.h). Every record returns the channel as read at
// its start and never changes the channel itself.
namespace norvex::exchange {

// A member a refresh invite is made for, and how the application names it.
struct RefreshInviteRecipient {
  std::string Fingerprint;
  std::string Label;
};

// ---- one member each ----

// A recipient-bound invite issued; the invite carries the generations, roster hash, short code
// and invite hash given.
Result<channels::Channel> RecordRefreshInviteIssued(
    const channels::Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, const RefreshInviteRecipient& recipient, int64_t keyVersion,
    int64_t memberVersion, std::string_view memberHash, std::string_view shortCode,
    std::string_view inviteHash);
// The generic invite issued for this member.
Result<channels::Channel> RecordGenericRefreshInviteIssued(
    const channels::Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, const RefreshInviteRecipient& recipient, int64_t keyVersion,
    int64_t memberVersion, std::string_view memberHash, std::string_view shortCode,
    std::string_view inviteHash);
// The member's issued recipient-bound invite sent as a direct message, by the user or by the
// automatic resend; the automatic one refuses a member that is already current.
Result<channels::Channel> RecordRefreshInviteDMQueued(
    const channels::Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, const RefreshInviteRecipient& recipient, std::string_view shortCode,
    std::string_view inviteHash, int64_t keyVersion);
Result<channels::Channel> RecordAutoRefreshInviteDMQueued(
    const channels::Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, const RefreshInviteRecipient& recipient, std::string_view shortCode,
    std::string_view inviteHash, int64_t keyVersion);
// The generic invite sent to the member; the member changes, no note is written.
Result<channels::Channel> RecordGenericRefreshInviteDMQueued(
    const channels::Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, std::string_view recipientFingerprint, std::string_view shortCode,
    std::string_view inviteHash, int64_t keyVersion, int64_t memberVersion);

// ---- batches; stale means the batch went only to members that are not current ----

Result<channels::Channel> RecordRefreshBatchIssued(const channels::Service& s, const Context& ctx,
                                                   const identity::LocalIdentity& local,
                                                   std::string_view ref, int64_t count,
                                                   int64_t keyVersion, int64_t memberVersion,
                                                   bool stale);
Result<channels::Channel> RecordGenericRefreshBatchIssued(
    const channels::Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, int64_t count, int64_t keyVersion, int64_t memberVersion, bool stale);
Result<channels::Channel> RecordMixedRefreshBatchIssued(const channels::Service& s,
                                                        const Context& ctx,
                                                        const identity::LocalIdentity& local,
                                                        std::string_view ref, int64_t genericCount,
                                                        int64_t recipientCount, int64_t keyVersion,
                                                        int64_t memberVersion);
Result<channels::Channel> RecordRefreshBatchDMQueued(const channels::Service& s, const Context& ctx,
                                                     const identity::LocalIdentity& local,
                                                     std::string_view ref, int64_t count,
                                                     int64_t keyVersion, int64_t memberVersion,
                                                     bool stale);
Result<channels::Channel> RecordGenericRefreshBatchDMQueued(
    const channels::Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, int64_t count, int64_t keyVersion, int64_t memberVersion, bool stale);
Result<channels::Channel> RecordMixedRefreshBatchDMQueued(
    const channels::Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, int64_t genericCount, int64_t recipientCount, int64_t keyVersion,
    int64_t memberVersion);
// The automatic resend's batch; it runs without the transition target check.
Result<channels::Channel> RecordAutoRefreshBatchDMQueued(const channels::Service& s,
                                                         const Context& ctx,
                                                         const identity::LocalIdentity& local,
                                                         std::string_view ref, int64_t count,
                                                         int64_t keyVersion, int64_t memberVersion);

// ---- shared with the acknowledgement records ----

// The member's trimmed nickname, or its trimmed fingerprint when it has none.
std::string memberAuditLabel(const channels::Member& member);
// A blank and the channel's last transition, or empty when it has none.
std::string channelTransitionAuditSuffix(const channels::Channel& channel);
Result<void> validateRefreshKeyGeneration(int64_t keyVersion, const channels::Channel& channel);
// The invite's generations, roster hash and short code against the channel and its hash.
Result<void> validateRefreshInviteIssuedState(int64_t keyVersion, int64_t memberVersion,
                                              std::string_view memberHash,
                                              std::string_view shortCode,
                                              std::string_view inviteHash,
                                              const channels::Channel& channel);
Result<void> validateRefreshBatchCount(int64_t count, int64_t available,
                                       std::string_view batchLabel,
                                       std::string_view membershipLabel);
// The channel and its metadata when the local user owns it; refusal is the owner message, with
// the channel name for its %s.
Result<std::pair<channels::Channel, channels::channelMetadata>> lookupOwnedRefreshChannel(
    const channels::Service& s, const Context& ctx, const identity::LocalIdentity& local,
    std::string_view ref, std::string_view refusal);

}  // namespace norvex::exchange
