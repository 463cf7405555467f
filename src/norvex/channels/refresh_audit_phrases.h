#pragma once

#include <string_view>

// The fixed phrases of the history notes that the owner's refresh record keeping writes, and
// from which the refresh audit metrics are read back. Writer and reader share this one list: a
// phrase changed on one side only would silently stop a metric counting. Compared byte for
// byte; the blanks at the ends belong to the phrases.
namespace norvex::channels::refreshphrase {

inline constexpr std::string_view kIssued = "issued ";
inline constexpr std::string_view kQueued = "queued ";
inline constexpr std::string_view kAutoQueued = "auto-queued ";

// Batches of recipient-bound invites, by hand.
inline constexpr std::string_view kRecipientInvites =
    " recipient-bound refresh invites key_generation ";
inline constexpr std::string_view kStaleRecipientBound = " stale recipient-bound ";
inline constexpr std::string_view kStaleRecipientBoundBare = "stale recipient-bound";
inline constexpr std::string_view kStaleRecipientInvites =
    " stale recipient-bound refresh invites key_generation ";
inline constexpr std::string_view kStaleRecipientInvite = " stale recipient-bound refresh invite";

// One recipient-bound invite queued as a direct message, and batches of such messages.
inline constexpr std::string_view kQueuedRecipientInvite =
    "queued recipient-bound refresh invite key_generation ";
inline constexpr std::string_view kRecipientInviteDMs =
    "recipient-bound refresh invite DMs key_generation ";

// The automatic resend.
inline constexpr std::string_view kAutoIssuedRecipientInvite =
    "auto-issued recipient-bound refresh invite key_generation ";
inline constexpr std::string_view kAutoQueuedRecipientInvite =
    "auto-queued recipient-bound refresh invite key_generation ";

// Generic invites.
inline constexpr std::string_view kGenericInvites = " generic refresh invites key_generation ";
inline constexpr std::string_view kStaleGenericInvites =
    " stale generic refresh invites key_generation ";
inline constexpr std::string_view kGenericInviteDMs = " generic refresh invite DMs key_generation ";
inline constexpr std::string_view kStaleGenericInviteDMs =
    " stale generic refresh invite DMs key_generation ";

// Mixed batches, with both counts.
inline constexpr std::string_view kIssuedMixedInvites =
    "issued mixed refresh invites key_generation ";
inline constexpr std::string_view kQueuedMixedInviteDMs =
    "queued mixed refresh invite DMs key_generation ";
inline constexpr std::string_view kMixedGeneric = " generic=";
inline constexpr std::string_view kMixedRecipientBound = " recipient_bound=";

// A member's acknowledgements: "<label> applied refresh key_generation <k> member_generation
// <m> on #<channel>…", and the same with the transition phrase.
inline constexpr std::string_view kAppliedRefresh = " applied refresh key_generation ";
inline constexpr std::string_view kProvedCurrentTransition =
    " proved current transition key_generation ";
inline constexpr std::string_view kMemberGeneration = " member_generation ";

// Where a direct message note names its recipient and its channel: "… DM for <label> on #…".
inline constexpr std::string_view kDMFor = " DM for ";
inline constexpr std::string_view kOnChannel = " on #";

// The whole notes, as formats for Sprintf. Each contains the phrases above that the metrics look
// for; the last %s is the channel's transition suffix (empty, or a blank and the transition).
inline constexpr std::string_view kNoteIssuedRecipientInvite =
    "issued recipient-bound refresh invite key_generation %d member_generation %d for %s on #%s%s";
inline constexpr std::string_view kNoteIssuedGenericInvite =
    "issued generic refresh invite key_generation %d member_generation %d for %s on #%s%s";
inline constexpr std::string_view kNoteIssuedBatch =
    "issued %d %s key_generation %d member_generation %d on #%s%s";
inline constexpr std::string_view kNoteIssuedMixedBatch =
    "issued mixed refresh invites key_generation %d member_generation %d on #%s generic=%d "
    "recipient_bound=%d%s";
inline constexpr std::string_view kNoteQueuedRecipientInvite =
    "queued recipient-bound refresh invite key_generation %d member_generation %d DM for %s on "
    "#%s%s";
inline constexpr std::string_view kNoteAutoQueuedRecipientInvite =
    "auto-queued recipient-bound refresh invite key_generation %d member_generation %d DM for %s "
    "on #%s%s";
inline constexpr std::string_view kNoteQueuedBatch =
    "queued %d %s refresh invite DMs key_generation %d member_generation %d on #%s%s";
inline constexpr std::string_view kNoteQueuedMixedBatch =
    "queued mixed refresh invite DMs key_generation %d member_generation %d on #%s generic=%d "
    "recipient_bound=%d%s";
inline constexpr std::string_view kNoteAutoQueuedBatch =
    "auto-queued %d stale recipient-bound refresh invite DMs key_generation %d member_generation "
    "%d on #%s%s";
inline constexpr std::string_view kNoteAppliedRefresh =
    "%s applied refresh key_generation %d member_generation %d on #%s%s";
inline constexpr std::string_view kNoteProvedCurrentTransition =
    "%s proved current transition key_generation %d member_generation %d on #%s%s";

}  // namespace norvex::channels::refreshphrase
