#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/service.h"
#include "norvex/records/contact.h"

namespace norvex::channels {

// One row of a channel's roster. Everything from RefreshIssuedKeyVersion on is the member's
// refresh bookkeeping, which the refresh code decides and this layer stores unchanged. A zero
// time means never, a zero generation or empty text none.
struct Member {
  std::string ChannelID;
  std::string Fingerprint;
  std::string Nickname;     // the fingerprint when none was given
  std::string Role;         // "owner" or "member"
  Bytes IdentityPublicKey;  // Ed25519; empty when not known
  Bytes DevicePublicKey;    // X25519; empty when not known
  Time CreatedAt;
  Time UpdatedAt;

  // The last refresh invite issued to this member alone.
  int64_t RefreshIssuedKeyVersion = 0;
  int64_t RefreshIssuedMemberVersion = 0;
  std::string RefreshIssuedMemberHash;
  std::string RefreshIssuedShortCode;
  std::string RefreshIssuedInviteHash;
  std::string RefreshIssuedTransitionKind;
  std::string RefreshIssuedTransitionFingerprint;
  int64_t RefreshIssuedTransitionKeyFromVersion = 0;
  int64_t RefreshIssuedTransitionMemberFromVersion = 0;
  Time RefreshInviteIssuedAt;
  // That invite as last queued to the member in a direct message.
  std::string RefreshQueuedShortCode;
  std::string RefreshQueuedInviteHash;
  Time RefreshDMQueuedAt;

  // The last refresh invite not bound to one recipient that was recorded for this member.
  int64_t GenericRefreshKeyVersion = 0;
  int64_t GenericRefreshMemberVersion = 0;
  std::string GenericRefreshMemberHash;
  std::string GenericRefreshShortCode;
  std::string GenericRefreshInviteHash;
  std::string GenericRefreshTransitionKind;
  std::string GenericRefreshTransitionFingerprint;
  int64_t GenericRefreshTransitionKeyFromVersion = 0;
  int64_t GenericRefreshTransitionMemberFromVersion = 0;
  Time GenericRefreshIssuedAt;
  Time GenericRefreshDMQueuedAt;

  // The highest generations, and the transition, at which the member has been seen.
  int64_t LastSeenKeyVersion = 0;
  int64_t LastSeenMemberVersion = 0;
  std::string LastSeenMemberHash;
  std::string LastSeenTransitionKind;
  std::string LastSeenTransitionFingerprint;
  int64_t LastSeenTransitionKeyFromVersion = 0;
  int64_t LastSeenTransitionMemberFromVersion = 0;
  bool LastSeenTransitionObserved = false;
  Time LastSeenKeyVersionAt;
  Time LastSeenMemberVersionAt;

  bool operator==(const Member&) const = default;
};

// A removed member: its roster fields when it was removed, and the generations, roster hash and
// transition that the removal produced.
struct RemovedMember {
  std::string ChannelID;
  std::string Fingerprint;
  std::string Nickname;
  std::string Role;
  Bytes IdentityPublicKey;
  Bytes DevicePublicKey;
  int64_t RemovedKeyVersion = 0;
  int64_t RemovedMemberVersion = 0;
  std::string RemovedMemberHash;
  std::string RemovedTransitionKind;
  std::string RemovedTransitionFingerprint;
  int64_t RemovedTransitionKeyFromVersion = 0;
  int64_t RemovedTransitionMemberFromVersion = 0;
  Time RemovedAt;

  bool operator==(const RemovedMember&) const = default;
};

// The tombstone row as written and read one at a time; the same record as RemovedMember.
using memberTombstone = RemovedMember;

// Fingerprints, exactly as stored, that listMemberContacts leaves out.
using FingerprintSet = std::set<std::string, std::less<>>;

// The roster statements take the service first, as its operations; they run on s.db(), so they
// run inside the transaction the service was made over, if any, and date their rows by
// s.clock().

// The channel (by id or name) and its members: the owner first, then by nickname and
// fingerprint.
Result<std::pair<Channel, std::vector<Member>>> ListMembers(const Service& s, const Context& ctx,
                                                            std::string_view ref);
// The channel (by id or name) and its removed members, latest removal first.
Result<std::pair<Channel, std::vector<RemovedMember>>> ListRemovedMembers(const Service& s,
                                                                          const Context& ctx,
                                                                          std::string_view ref);

// The row ListMembers, and the one ListRemovedMembers, would list first among those whose
// fingerprint normalises to the given one; nullopt when there is none. Only that row is read in
// full, so the entry of one member costs the same in a channel of any size.
Result<std::optional<Member>> findMemberByFingerprint(const Service& s, const Context& ctx,
                                                      std::string_view channelID,
                                                      std::string_view fingerprint);
Result<std::optional<RemovedMember>> findRemovedMemberByFingerprint(const Service& s,
                                                                    const Context& ctx,
                                                                    std::string_view channelID,
                                                                    std::string_view fingerprint);

// The fingerprints of the channel's members as stored, in ListMembers' order, without reading
// the rest of their rows.
Result<std::vector<std::string>> listMemberFingerprints(const Service& s, const Context& ctx,
                                                        std::string_view channelID);

// nullopt when the channel has no such member.
Result<std::optional<Member>> lookupMember(const Service& s, const Context& ctx,
                                           std::string_view channelID,
                                           std::string_view fingerprint);
// Inserts or rewrites the member's row under the trimmed channel id. A rewrite keeps the stored
// created_at, and keeps a stored key where the record has none. A record whose identity key does
// not name its fingerprint is refused.
Result<void> upsertMember(const Service& s, const Context& ctx, std::string_view channelID,
                          const Member& member);
// Fails with "channel member <fingerprint> not found" when there was no such row.
Result<void> deleteMember(const Service& s, const Context& ctx, std::string_view channelID,
                          std::string_view fingerprint);

// Inserts or rewrites a tombstone whole, keys included.
Result<void> upsertMemberTombstone(const Service& s, const Context& ctx,
                                   const memberTombstone& tombstone);
// Deleting a missing tombstone is no error.
Result<void> deleteMemberTombstone(const Service& s, const Context& ctx, std::string_view channelID,
                                   std::string_view fingerprint);
Result<std::optional<memberTombstone>> lookupMemberTombstone(const Service& s, const Context& ctx,
                                                             std::string_view channelID,
                                                             std::string_view fingerprint);

// The recipients of a channel transport message: every member but those in exclude, by nickname
// and fingerprint, each with both keys.
Result<std::vector<records::Contact>> listMemberContacts(const Service& s, const Context& ctx,
                                                         std::string_view channelID,
                                                         const FingerprintSet& exclude = {});

// The member as a recipient contact; it needs a fingerprint and both keys.
Result<records::Contact> transportEnvelopeRecipient(const Member& member);
// The sender label of the member's channel transport messages: its nickname, or its
// fingerprint when the nickname is blank.
std::string canonicalTransportSenderLabel(const Member& member);

// The columns every member select reads, in the order scanMember expects them.
extern const std::string_view kMemberColumns;

// The member columns' values as read, before they become a Member.
struct memberRow {
  Member member;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> refreshIssuedMemberHash, refreshIssuedShortCode,
      refreshIssuedInviteHash, refreshIssuedTransitionKind, refreshIssuedTransitionFingerprint,
      refreshInviteIssuedAt, refreshQueuedShortCode, refreshQueuedInviteHash, refreshDMQueuedAt,
      genericRefreshMemberHash, genericRefreshShortCode, genericRefreshInviteHash,
      genericRefreshTransitionKind, genericRefreshTransitionFingerprint, genericRefreshIssuedAt,
      genericRefreshDMQueuedAt, lastSeenMemberHash, lastSeenTransitionKind,
      lastSeenTransitionFingerprint, lastSeenKeyVersionAt, lastSeenMemberVersionAt;
};

Result<Member> decodeMemberRow(memberRow row);

// Reads the kMemberColumns of the current row of any row reader.
template <class RowScanner>
Result<Member> scanMember(const RowScanner& row) {
  memberRow r;
  Member& m = r.member;
  if (auto scanned = row.Scan(
          m.ChannelID, m.Fingerprint, m.Nickname, m.Role, m.IdentityPublicKey, m.DevicePublicKey,
          r.createdAt, r.updatedAt, m.RefreshIssuedKeyVersion, m.RefreshIssuedMemberVersion,
          r.refreshIssuedMemberHash, r.refreshIssuedShortCode, r.refreshIssuedInviteHash,
          r.refreshIssuedTransitionKind, r.refreshIssuedTransitionFingerprint,
          m.RefreshIssuedTransitionKeyFromVersion, m.RefreshIssuedTransitionMemberFromVersion,
          r.refreshInviteIssuedAt, r.refreshQueuedShortCode, r.refreshQueuedInviteHash,
          r.refreshDMQueuedAt, m.GenericRefreshKeyVersion, m.GenericRefreshMemberVersion,
          r.genericRefreshMemberHash, r.genericRefreshShortCode, r.genericRefreshInviteHash,
          r.genericRefreshTransitionKind, r.genericRefreshTransitionFingerprint,
          m.GenericRefreshTransitionKeyFromVersion, m.GenericRefreshTransitionMemberFromVersion,
          r.genericRefreshIssuedAt, r.genericRefreshDMQueuedAt, m.LastSeenKeyVersion,
          m.LastSeenMemberVersion, r.lastSeenMemberHash, r.lastSeenTransitionKind,
          r.lastSeenTransitionFingerprint, m.LastSeenTransitionKeyFromVersion,
          m.LastSeenTransitionMemberFromVersion, m.LastSeenTransitionObserved,
          r.lastSeenKeyVersionAt, r.lastSeenMemberVersionAt);
      !scanned) {
    return Fail(scanned.error());
  }
  return decodeMemberRow(std::move(r));
}

// Trims the roster fields, fills a blank nickname with the fingerprint and an empty role with
// "member", and sets zero creation and update times to now.
void normalizeMemberRecord(Member& member, Time now);
// Copies the refresh bookkeeping (RefreshIssuedKeyVersion to LastSeenMemberVersionAt) of src
// into dst; dst keeps its roster fields and times.
void copyMemberLifecycleState(Member& dst, const Member& src);
// True when the roster fields that a membership change writes agree: trimmed nicknames, roles
// byte for byte, and both keys.
bool memberRecordEqual(const Member& a, const Member& b);

}  // namespace norvex::channels
