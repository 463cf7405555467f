#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/channels/channel.h"
#include "norvex/identity/local_identity.h"
#include "norvex/records/contact.h"
#include "norvex/storage/sqlite/conn.h"

namespace norvex::channels {

struct Member;
struct RemovedMember;
struct PresenceReport;
struct ProgressionEntry;
struct ProgressionLookup;
struct memberAuthorityResult;
struct progressionTransitionResult;

// Changes a stored member in place; returns whether it changed anything.
using MemberMutation = std::function<Result<bool>(Member&)>;

// Channel state over the store: records, history and the local user's channel operations. It
// keeps nothing between calls but the profile storage key that seals key seeds at rest; make
// one where it is needed. Roster code of this package runs its SQL through db(), so that it
// runs inside the transaction the service was made over, if any.
class Service {
 public:
  // storageKey is the profile storage key (32 bytes) that also protects the identity's keys.
  // The clock dates what the service writes.
  Service(sqlite::Conn db, SecretBytes storageKey, Clock& clock = SystemClock());

  sqlite::Conn db() const { return db_; }
  Clock& clock() const { return clock_; }

  // Oldest first, then by name.
  Result<std::vector<Channel>> List(const Context& ctx) const;
  // Matches the id (trimmed) or the normalised name; nullopt when no channel matches.
  Result<std::optional<Channel>> Lookup(const Context& ctx, std::string_view ref) const;
  // The channel with its messages in time order, notes and user messages together.
  Result<std::pair<Channel, std::vector<Message>>> History(const Context& ctx,
                                                           std::string_view ref) const;

  // Creates a channel owned by the local user, with its owner member row and its note.
  Result<Channel> Create(const Context& ctx, std::string_view name, std::string_view password,
                         const identity::LocalIdentity& local) const;
  Result<Channel> Join(const Context& ctx, std::string_view ref, std::string_view password,
                       const identity::LocalIdentity& local) const;
  Result<Channel> Part(const Context& ctx, std::string_view ref,
                       const identity::LocalIdentity& local) const;
  // Stores a message of the local user; sealing and delivery are the channel exchange's.
  Result<std::pair<Message, Channel>> SendMessage(const Context& ctx, std::string_view ref,
                                                  std::string_view text,
                                                  const identity::LocalIdentity& local) const;
  // Rotates the channel key; only the owner may.
  Result<Channel> Rekey(const Context& ctx, std::string_view ref,
                        const identity::LocalIdentity& local) const;

  // ---- roster changes by the owner (progression.cpp) ----

  // Adds the contact to a channel the local user owns, or rewrites its row, with the owner's
  // membership commit when its role or keys changed, and a history note; all in one
  // transaction.
  Result<Channel> AddMember(const Context& ctx, std::string_view ref,
                            const identity::LocalIdentity& local,
                            const records::Contact& contact) const;
  // Removes a member, rotating the channel key and leaving a tombstone, with a history note; all
  // in one transaction.
  Result<Channel> RemoveMember(const Context& ctx, std::string_view ref,
                               std::string_view fingerprint,
                               const identity::LocalIdentity& local) const;
  // Records that a member was seen at the given generations and transition; false when nothing
  // changed or the fingerprint is not tracked.
  Result<bool> ObserveMemberCurrentTransitionDetailed(
      const Context& ctx, std::string_view ref, std::string_view fingerprint, int64_t keyVersion,
      int64_t memberVersion, std::string_view memberHash, std::string_view transitionKind,
      std::string_view transitionFingerprint, int64_t transitionKeyFromVersion,
      int64_t transitionMemberFromVersion, Time at) const;
  // The same, saying whether the observation carried the transition itself.
  Result<bool> noteMemberSeenStateDetailed(
      const Context& ctx, std::string_view ref, std::string_view fingerprint, int64_t keyVersion,
      int64_t memberVersion, std::string_view memberHash, std::string_view transitionKind,
      std::string_view transitionFingerprint, int64_t transitionKeyFromVersion,
      int64_t transitionMemberFromVersion, Time at, bool observed) const;

  // The one way a member row changes on the owner's side: with an authority record (changed by
  // the call) an add, re-add or update; action "remove" a removal; any other action runs
  // mutation on the stored row once the progression rules admit it. tolerant ignores refusals
  // for fingerprints that are not tracked. Runs in one transaction.
  Result<progressionTransitionResult> applyProgressionTransition(
      const Context& ctx, std::string_view fingerprint, std::string_view action, Member* authority,
      bool tolerant, const Channel& channel, const channelMetadata& metadata,
      const MemberMutation& mutation) const;
  // Writes an owner-authored member record (normalised first), re-adding a member whose
  // tombstone is on the current lineage.
  Result<memberAuthorityResult> applyMemberAuthorityTransition(const Context& ctx,
                                                               const Channel& channel,
                                                               Member record) const;
  // Raises the generations for a membership change of kind ("add", "readd", "update",
  // "remove"), rotating the key when asked, recomputes the roster hash and saves the channel;
  // with writeTombstone, tombstone takes the new generations and transition and is written.
  Result<std::pair<Channel, channelMetadata>> commitOwnerMembershipTransition(
      const Context& ctx, Channel channel, channelMetadata metadata, std::string_view kind,
      std::string_view targetFingerprint, bool rotateKey, RemovedMember* tombstone,
      bool writeTombstone) const;
  // Runs mutation on the stored member and writes it back when it changed; nullopt when there
  // is no such member.
  Result<std::optional<Member>> mutateMember(const Context& ctx, std::string_view channelID,
                                             std::string_view fingerprint,
                                             const MemberMutation& mutation) const;

  // ---- presence (presence.cpp) ----

  // The channel's presence report, built from its rows, tombstones and history.
  Result<channels::PresenceReport> PresenceReport(const Context& ctx, std::string_view ref) const;
  Result<ProgressionLookup> LookupProgressionEntry(const Context& ctx, std::string_view ref,
                                                   std::string_view fingerprint) const;
  // The progression entry and channel when action may be applied to the fingerprint.
  Result<std::pair<ProgressionEntry, Channel>> requireProgressionAction(
      const Context& ctx, std::string_view ref, std::string_view fingerprint,
      std::string_view action) const;

  // ---- transition target checks (transition_target.cpp) ----

  // The progression entry of the target of the channel's current transition; state "missing"
  // when the report has none.
  Result<ProgressionEntry> currentTransitionTargetProgression(const Context& ctx,
                                                              const Channel& channel) const;
  // Refuses a current membership transition whose target is not in the state its kind demands.
  Result<void> validateCurrentTransitionTargetState(const Context& ctx,
                                                    const Channel& channel) const;

  // For the rest of the channel code: "unknown channel <ref>" when nothing matches.
  Result<std::pair<Channel, channelMetadata>> lookupWithMetadata(const Context& ctx,
                                                                 std::string_view ref) const;
  // By id only; nullopt when there is no such channel.
  Result<std::optional<std::pair<Channel, channelMetadata>>> lookupExistingInviteTarget(
      const Context& ctx, std::string_view channelID) const;
  // Writes ID, Name, PasswordHint and CreatedAt from channel and the rest from metadata; a
  // channel stored before keeps its first created_at.
  Result<void> save(const Context& ctx, const Channel& channel,
                    const channelMetadata& metadata) const;
  // Writes a history row and, when it has a message id, its index row, together. A message id
  // that is already indexed fails with ErrDuplicateMessage and writes nothing.
  Result<Message> insertMessage(const Context& ctx, Message message) const;

  // Reads channel_id, name, password_hint, metadata_json and created_at from any row reader.
  template <class RowScanner>
  Result<std::pair<Channel, channelMetadata>> scanChannel(const RowScanner& row) const {
    std::string id, name, json, createdAt;
    std::optional<std::string> hint;
    if (auto r = row.Scan(id, name, hint, json, createdAt); !r) return Fail(r.error());
    return decodeChannel(std::move(id), std::move(name), hint.value_or(""), json, createdAt);
  }

  // The metadata as stored: compact JSON with the key seed sealed.
  Result<std::string> marshalChannelMetadata(const channelMetadata& metadata) const;
  Result<channelMetadata> unmarshalChannelMetadata(std::string_view json) const;

  // The same service with its statements on db: for code beside this class that runs several of
  // its calls in one transaction it holds.
  Service over(sqlite::Conn db) const {
    Service s = *this;
    s.db_ = db;
    return s;
  }

 private:
  // Runs fn with a service whose statements go through one transaction, committed when fn
  // succeeds and rolled back otherwise; a service made over a transaction runs fn inside it.
  template <class F>
  auto withTx(const Context& ctx, F&& fn) const -> decltype(fn(*this)) {
    return db_.InTx(ctx, [&](sqlite::Conn db) { return fn(over(db)); });
  }

  // The presence report; without audit its RefreshAudit stays empty and the history is not
  // read, for the callers that only look at entries.
  Result<channels::PresenceReport> presenceReport(const Context& ctx, std::string_view ref,
                                                  bool audit) const;

  Result<std::pair<Channel, channelMetadata>> decodeChannel(std::string id, std::string name,
                                                            std::string hint, std::string_view json,
                                                            std::string_view createdAt) const;

  sqlite::Conn db_;
  std::shared_ptr<const SecretBytes> storageKey_;
  Clock& clock_;
};

// The cause of insertMessage's error for a message id that is already in the history.
inline const Error ErrDuplicateMessage = NewError("channel message already stored");

// Reads id, message id, channel_id, kind, sender_fingerprint, sender_label, body_plaintext and
// created_at from any row reader.
template <class RowScanner>
Result<Message> scanMessage(const RowScanner& row);

Result<Message> decodeMessage(Message message, std::string_view createdAt);

template <class RowScanner>
Result<Message> scanMessage(const RowScanner& row) {
  Message m;
  std::string createdAt;
  if (auto r = row.Scan(m.ID, m.MessageID, m.ChannelID, m.Kind, m.SenderFingerprint, m.SenderLabel,
                        m.BodyPlaintext, createdAt);
      !r) {
    return Fail(r.error());
  }
  return decodeMessage(std::move(m), createdAt);
}

// Trimmed, lower-cased, one leading "#" dropped.
std::string normalizeChannelRef(std::string_view ref);
// A reference that is not empty and holds only letters, digits, "-" and "_".
Result<std::string> normalizeChannelName(std::string_view name);
// n random bytes as 2n lower-case hex digits.
std::string randomHex(size_t n);
// n random bytes as unpadded base64url.
std::string randomBase64(size_t n);
// A fresh key hint: 16 hex digits of the SHA-256 of 32 random bytes.
std::string randomKeyFingerprint();
// A new channel key seed, leaving no unwiped copy behind.
SecretString freshKeySeed();
// The history note an operation writes about its own change.
Message systemNote(const Channel& channel, const identity::LocalIdentity& local, Time now,
                   std::string body);

// The password's salt and Argon2id verifier, each as unpadded base64url.
Result<std::pair<std::string, std::string>> passwordVerifier(std::string_view password);
// Whether password derives the verifier under salt; compared in constant time.
bool verifyPassword(std::string_view password, std::string_view salt, std::string_view verifier);

// Copies the metadata's last transition into channel.
void applyChannelTransitionMetadata(Channel& channel, const channelMetadata& metadata);
// Refuses to send while a newer announced generation has not been applied.
Result<void> validateChannelReadyForOutbound(const Channel& channel);

}  // namespace norvex::channels
