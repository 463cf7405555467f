/*
 * Keeps channels and their message history in SQLite. A channel is one channel_state row whose
 * details sit in a JSON column: marshalChannelMetadata writes that JSON with the key seed sealed
 * under the storage key, and unmarshalChannelMetadata opens it again for decodeChannel, which
 * builds the Channel handed to callers. The lookups find the row by id or name and hand its
 * metadata only to callers that need it, and save replaces the row's state as a whole. Messages
 * are separate rows tied to the channel id, with an index row for those that carry a message id,
 * which is how insertMessage detects duplicates.
 */
#include "norvex/channels/service.h"

#include <sodium.h>

#include <array>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/random.h"
#include "norvex/base/text.h"
#include "norvex/crypto/at_rest.h"

namespace norvex::channels {
namespace {

// Sealed key seeds are bound to this place, so a sealed value moved elsewhere does not open.
constexpr std::string_view kSeedTable = "channel_state";
// Sealing and opening both pass these two names, so changing either constant would leave seeds
// already stored unable to open.
constexpr std::string_view kSeedColumn = "key_seed";

// Ordered by second, then fractions by their instant (to the millisecond) before a whole
// second, then row, which the history's instant index serves. The stored text drops the
// fraction's trailing zeros, so it does not sort fractions in time order (".12Z" before
// ".1Z"); times from the wire carry only the second they were sent in, so a whole second stays
// after the local fractions of its second, as it did in text order.
constexpr std::string_view kSelectChannels =
    "SELECT channel_id, name, password_hint, metadata_json, created_at FROM channel_state "
    "ORDER BY substr(created_at, 1, 19), instr(created_at, '.') = 0, julianday(created_at), name";

// The two placeholders take different forms of one reference: the id is matched against the
// trimmed text, the name against its normalized form. For " #Dev " that is id "#Dev" or name
// "dev".
constexpr std::string_view kSelectChannelByRef =
    "SELECT channel_id, name, password_hint, metadata_json, created_at FROM channel_state "
    "WHERE channel_id = ? OR name = ? LIMIT 1";

// Matches the id alone, so a channel whose name happens to equal the given text is not found.
constexpr std::string_view kSelectChannelByID =
    "SELECT channel_id, name, password_hint, metadata_json, created_at FROM channel_state "
    "WHERE channel_id = ?";

// created_at is missing from the update list on purpose of the conflict rule: saving an existing
// channel changes its name, hint and metadata but keeps the creation time of the first insert.
constexpr std::string_view kUpsertChannel =
    "INSERT INTO channel_state (channel_id, name, password_hint, metadata_json, created_at) "
    "VALUES (?, ?, ?, ?, ?) ON CONFLICT(channel_id) DO UPDATE SET name = excluded.name, "
    "password_hint = excluded.password_hint, metadata_json = excluded.metadata_json";

// The left join keeps messages that have no index row, and COALESCE turns their missing message id
// into empty text. Within one second the order is 05.1, 05.12, then 05 without a fraction, because
// the instr test yields 0 for the fractions and 1 for the whole second. The row id settles ties.
constexpr std::string_view kSelectHistory =
    "SELECT m.id, COALESCE(i.message_id, ''), m.channel_id, m.kind, m.sender_fingerprint, "
    "m.sender_label, m.body_plaintext, m.created_at FROM channel_messages m "
    "LEFT JOIN channel_message_index i ON i.channel_message_row_id = m.id "
    "WHERE m.channel_id = ? ORDER BY substr(m.created_at, 1, 19), instr(m.created_at, '.') = 0, "
    "julianday(m.created_at), m.id";

constexpr std::string_view kInsertMessage =
    "INSERT INTO channel_messages (channel_id, kind, sender_fingerprint, sender_label, "
    "body_plaintext, created_at) VALUES (?, ?, ?, ?, ?, ?)";

constexpr std::string_view kInsertMessageIndex =
    "INSERT INTO channel_message_index (message_id, channel_message_row_id, channel_id, "
    "created_at) VALUES (?, ?, ?, ?)";

// Empty text means the time was never set and gives a default Time, while any other text must
// parse. The field name only serves the error message.
Result<Time> parseOptionalTime(std::string_view text, std::string_view field) {
  if (text.empty()) return Time();
  auto t = ParseRFC3339(text);
  if (!t) return Fail(Errorf("parse channel %s: %w", field, t.error()));
  return *t;
}

}  // namespace

// The key is moved into a shared read-only buffer, so copying the pointer does not duplicate the
// key bytes.
Service::Service(sqlite::Conn db, SecretBytes storageKey, Clock& clock)
    : db_(db),
      storageKey_(std::make_shared<const SecretBytes>(std::move(storageKey))),
      clock_(clock) {}

// ---- names and references ----

std::string normalizeChannelRef(std::string_view ref) {
  // Spaces are trimmed first so that a "#" behind them is seen, and only one "#" is dropped: "
  // #Dev " gives "dev", "##dev" gives "#dev" and "#" alone gives empty text. Nothing is refused
  // here; normalizeChannelName does that.
  std::string out = ToLower(TrimSpace(ref));
  if (!out.empty() && out.front() == '#') out.erase(0, 1);
  return out;
}

// Returns the normalized name, not the text given, and checks it after normalizing, so "#" alone
// counts as empty and a second "#" is refused as a bad character.
Result<std::string> normalizeChannelName(std::string_view name) {
  std::string out = normalizeChannelRef(name);
  if (out.empty()) return Fail(NewError("channel name cannot be empty"));
  // The name is walked by code point rather than by byte, so letters outside ASCII are tested
  // whole.
  for (std::string_view rest = out; !rest.empty();) {
    const DecodedRune r = DecodeRune(rest);
    // A kRuneError of size 1 is a byte that does not decode. The same code point properly written
    // in the text takes three bytes, so it is left to the character test that follows.
    const bool invalid = r.rune == kRuneError && r.size == 1;
    if (invalid || !(IsLetter(r.rune) || IsDigit(r.rune) || r.rune == '-' || r.rune == '_')) {
      return Fail(NewError("channel names may only contain letters, digits, -, and _"));
    }
    rest.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

// Only builds the note; storing it is up to the caller. No message id is set, so insertMessage
// writes no index row for it as it stands. The fingerprint is the local identity's, while the
// label marks the note as a system one.
Message systemNote(const Channel& channel, const identity::LocalIdentity& local, Time now,
                   std::string body) {
  Message m;
  m.ChannelID = channel.ID;
  m.Kind = std::string(kMessageKindSystem);
  m.SenderFingerprint = local.Fingerprint;
  m.SenderLabel = std::string(kSystemSenderLabel);
  m.BodyPlaintext = std::move(body);
  m.CreatedAt = now;
  return m;
}

// ---- random values ----

std::string randomHex(size_t n) { return HexEncode(RandomBytes(n)); }

// n counts random bytes, not characters: 32 bytes give 43 characters. The result is an ordinary
// string, so a caller that needs it secret must wipe it, as freshKeySeed does.
std::string randomBase64(size_t n) {
  SecretBytes b(n);
  FillRandom(b);
  return Base64URLEncode(b);
}

// The seed is kept as its 43-character base64url text, not as 32 raw bytes, and the proof builders
// expect it in that form.
SecretString freshKeySeed() {
  std::string text = randomBase64(32);
  SecretString seed(text.begin(), text.end());
  // The wipe has to follow the copy into seed. Without it the seed's text would stay behind in the
  // freed string.
  WipeBytes(text.data(), text.size());
  return seed;
}

// Hashes 32 random bytes that are then dropped and keeps the first 8 digest bytes, which gives 16
// hex digits. The result is derived from no channel key seed, so it cannot be recomputed from one.
std::string randomKeyFingerprint() {
  SecretBytes seed(32);
  FillRandom(seed);
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), seed.data(), seed.size());
  return HexEncode(ByteView(digest.data(), 8));
}

// ---- metadata ----

Result<std::string> Service::marshalChannelMetadata(const channelMetadata& m) const {
  // Without a seed nothing is sealed and this stays empty, which unmarshalChannelMetadata likewise
  // takes as "no seed".
  std::string sealedSeed;
  if (!m.KeySeed.empty()) {
    auto sealed = crypto::SealAtRest(
        *storageKey_,
        ByteView(reinterpret_cast<const uint8_t*>(m.KeySeed.data()), m.KeySeed.size()), kSeedTable,
        kSeedColumn);
    // Failing here keeps a seed that could not be sealed from being dropped silently or written in
    // the clear.
    if (!sealed) return Fail(Errorf("marshal channel metadata: seal key seed: %w", sealed.error()));
    sealedSeed = Base64URLEncode(*sealed);
  }
  // The names written below must match the Read calls in unmarshalChannelMetadata. A field added
  // on one side only would not survive a save and a load.
  nlohmann::ordered_json j;
  j["version"] = m.Version;
  SetOptional(j, "topic", m.Topic);
  j["created_by"] = m.CreatedBy;
  j["role"] = m.Role;
  j["joined"] = m.Joined;
  SetOptional(j, "joined_at", m.JoinedAt);
  j["password_protected"] = m.PasswordProtected;
  SetOptional(j, "password_salt", m.PasswordSalt);
  SetOptional(j, "password_verifier", m.PasswordVerifier);
  SetOptional(j, "key_seed", sealedSeed);
  SetOptional(j, "key_fingerprint", m.KeyFingerprint);
  SetOptional(j, "key_version", m.KeyVersion);
  SetOptional(j, "member_version", m.MemberVersion);
  SetOptional(j, "member_hash", m.MemberHash);
  SetOptional(j, "pending_key_hint", m.PendingKeyHint);
  SetOptional(j, "pending_key_version", m.PendingKeyVersion);
  SetOptional(j, "pending_member_version", m.PendingMemberVersion);
  SetOptional(j, "pending_member_hash", m.PendingMemberHash);
  SetOptional(j, "pending_key_detected_at", m.PendingKeyDetectedAt);
  SetOptional(j, "pending_member_detected_at", m.PendingMemberDetectedAt);
  SetOptional(j, "last_transition_kind", m.LastTransitionKind);
  SetOptional(j, "last_transition_fingerprint", m.LastTransitionFingerprint);
  SetOptional(j, "last_transition_key_from_version", m.LastTransitionKeyFromVersion);
  SetOptional(j, "last_transition_member_from_version", m.LastTransitionMemberFromVersion);
  auto text = CanonicalJSON(j);
  if (!text) return Fail(Errorf("marshal channel metadata: %w", text.error()));
  return std::move(*text);
}

Result<channelMetadata> Service::unmarshalChannelMetadata(std::string_view json) const {
  auto j = ParseJSON(json);
  if (!j) return Fail(Errorf("decode channel metadata: %w", j.error()));
  channelMetadata m;
  // The stored value is read into a local because m.KeySeed holds the opened seed, never the
  // sealed text.
  std::string sealedSeed;
  // The result of the whole chain is checked once, after Finish, so nothing in m may be used
  // before that check.
  auto r = JSONObjectReader(*j, "channels.channelMetadata")
               .Read("version", m.Version)
               .Read("topic", m.Topic)
               .Read("created_by", m.CreatedBy)
               .Read("role", m.Role)
               .Read("joined", m.Joined)
               .Read("joined_at", m.JoinedAt)
               .Read("password_protected", m.PasswordProtected)
               .Read("password_salt", m.PasswordSalt)
               .Read("password_verifier", m.PasswordVerifier)
               .Read("key_seed", sealedSeed)
               .Read("key_fingerprint", m.KeyFingerprint)
               .Read("key_version", m.KeyVersion)
               .Read("member_version", m.MemberVersion)
               .Read("member_hash", m.MemberHash)
               .Read("pending_key_hint", m.PendingKeyHint)
               .Read("pending_key_version", m.PendingKeyVersion)
               .Read("pending_member_version", m.PendingMemberVersion)
               .Read("pending_member_hash", m.PendingMemberHash)
               .Read("pending_key_detected_at", m.PendingKeyDetectedAt)
               .Read("pending_member_detected_at", m.PendingMemberDetectedAt)
               .Read("last_transition_kind", m.LastTransitionKind)
               .Read("last_transition_fingerprint", m.LastTransitionFingerprint)
               .Read("last_transition_key_from_version", m.LastTransitionKeyFromVersion)
               .Read("last_transition_member_from_version", m.LastTransitionMemberFromVersion)
               .Finish();
  if (!r) return Fail(Errorf("decode channel metadata: %w", r.error()));
  // Undoes marshalChannelMetadata in reverse: base64url first, then opening with the same table
  // and column names. A seed that does not open, for instance under another storage key, fails the
  // whole decode instead of yielding a channel that seems to have no key.
  if (!sealedSeed.empty()) {
    auto sealed = Base64URLDecode(sealedSeed);
    if (!sealed) return Fail(Errorf("decode channel metadata: key seed: %w", sealed.error()));
    auto seed = crypto::OpenAtRest(*storageKey_, *sealed, kSeedTable, kSeedColumn);
    if (!seed) return Fail(Errorf("decode channel metadata: key seed: %w", seed.error()));
    m.KeySeed.assign(seed->begin(), seed->end());
  }
  return m;
}

// Returns the caller's view of the channel together with the full metadata. The key seed, password
// salt and password verifier are not copied into the Channel; they stay in the metadata half.
Result<std::pair<Channel, channelMetadata>> Service::decodeChannel(
    std::string id, std::string name, std::string hint, std::string_view json,
    std::string_view createdAt) const {
  auto m = unmarshalChannelMetadata(json);
  if (!m) return Fail(m.error());
  auto created = ParseRFC3339(createdAt);
  if (!created) return Fail(Errorf("parse channel created_at: %w", created.error()));
  Channel c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.PasswordHint = std::move(hint);
  c.CreatedAt = *created;
  c.PasswordProtected = m->PasswordProtected;
  c.Topic = m->Topic;
  c.CreatedBy = m->CreatedBy;
  c.Role = m->Role;
  c.Joined = m->Joined;
  c.KeyFingerprint = m->KeyFingerprint;
  c.KeyVersion = m->KeyVersion;
  c.MemberVersion = m->MemberVersion;
  c.MemberHash = m->MemberHash;
  c.PendingKeyHint = m->PendingKeyHint;
  c.PendingKeyVersion = m->PendingKeyVersion;
  c.PendingMemberVersion = m->PendingMemberVersion;
  c.PendingMemberHash = m->PendingMemberHash;
  c.LastTransitionKind = m->LastTransitionKind;
  c.LastTransitionFingerprint = m->LastTransitionFingerprint;
  c.LastTransitionKeyFromVersion = m->LastTransitionKeyFromVersion;
  c.LastTransitionMemberFromVersion = m->LastTransitionMemberFromVersion;
  // The three times below may be empty and then stay at the default Time, unlike created_at above,
  // which must parse.
  auto joined = parseOptionalTime(m->JoinedAt, "joined_at");
  if (!joined) return Fail(joined.error());
  c.JoinedAt = *joined;
  auto pendingKey = parseOptionalTime(m->PendingKeyDetectedAt, "pending_key_detected_at");
  if (!pendingKey) return Fail(pendingKey.error());
  c.PendingKeyAt = *pendingKey;
  auto pendingMember = parseOptionalTime(m->PendingMemberDetectedAt, "pending_member_detected_at");
  if (!pendingMember) return Fail(pendingMember.error());
  c.PendingMemberAt = *pendingMember;
  // The metadata is moved out only here, after the last of its fields has been read.
  return std::pair{std::move(c), std::move(*m)};
}

// Takes a message whose other fields are already filled and adds the time, which is required: text
// that does not parse fails the message.
Result<Message> decodeMessage(Message message, std::string_view createdAt) {
  auto t = ParseRFC3339(createdAt);
  if (!t) return Fail(Errorf("parse channel message created_at: %w", t.error()));
  message.CreatedAt = *t;
  return message;
}

// ---- reads ----

Result<std::vector<Channel>> Service::List(const Context& ctx) const {
  auto rows = db_.Query(ctx, kSelectChannels);
  if (!rows) return Fail(Errorf("query channels: %w", rows.error()));
  return sqlite::CollectRows(*rows, "iterate channels: %w",
                             [&](const sqlite::Rows& row) -> Result<Channel> {
                               auto c = scanChannel(row);
                               if (!c) return Fail(c.error());
                               // Only the Channel half is passed on, so the metadata with its
                               // opened key seed does not reach callers of List.
                               return std::move(c->first);
                             });
}

Result<std::optional<Channel>> Service::Lookup(const Context& ctx, std::string_view ref) const {
  // The arguments follow the placeholders of kSelectChannelByRef: the id form first, then the name
  // form.
  auto row = db_.QueryRow(ctx, kSelectChannelByRef, TrimSpace(ref), normalizeChannelRef(ref));
  if (!row) {
    // No matching row is an ordinary answer here, an empty optional, while other database errors
    // are passed on.
    if (IsError(row.error(), sqlite::ErrNoRows)) return std::nullopt;
    return Fail(row.error());
  }
  auto c = scanChannel(*row);
  if (!c) return Fail(c.error());
  return std::move(c->first);
}

Result<std::pair<Channel, channelMetadata>> Service::lookupWithMetadata(
    const Context& ctx, std::string_view ref) const {
  auto row = db_.QueryRow(ctx, kSelectChannelByRef, TrimSpace(ref), normalizeChannelRef(ref));
  if (!row) {
    // Here, unlike in Lookup, a missing channel is an error, and it names the reference as the
    // caller gave it, not its normalized form.
    if (IsError(row.error(), sqlite::ErrNoRows)) return Fail(Errorf("unknown channel %s", ref));
    return Fail(row.error());
  }
  return scanChannel(*row);
}

// Searches by id alone because the caller asks about one particular channel; a local channel that
// merely bears that text as its name must not be taken for it. A missing channel gives an empty
// optional.
Result<std::optional<std::pair<Channel, channelMetadata>>> Service::lookupExistingInviteTarget(
    const Context& ctx, std::string_view channelID) const {
  auto row = db_.QueryRow(ctx, kSelectChannelByID, TrimSpace(channelID));
  if (!row) {
    if (IsError(row.error(), sqlite::ErrNoRows)) return std::nullopt;
    return Fail(row.error());
  }
  auto c = scanChannel(*row);
  if (!c) return Fail(c.error());
  return std::move(*c);
}

Result<std::pair<Channel, std::vector<Message>>> Service::History(const Context& ctx,
                                                                  std::string_view ref) const {
  // The reference is resolved first because messages are tied to the channel id. A history is
  // therefore still found after a rename, and an unknown channel gives an error rather than an
  // empty history.
  auto found = lookupWithMetadata(ctx, ref);
  if (!found) return Fail(found.error());
  auto rows = db_.Query(ctx, kSelectHistory, found->first.ID);
  if (!rows) return Fail(Errorf("query channel history: %w", rows.error()));
  auto messages =
      sqlite::CollectRows(*rows, "iterate channel history: %w", scanMessage<sqlite::Rows>);
  if (!messages) return Fail(messages.error());
  return std::pair{std::move(found->first), std::move(*messages)};
}

// ---- writes ----

Result<void> Service::save(const Context& ctx, const Channel& channel,
                           const channelMetadata& metadata) const {
  // The metadata is encoded before the database is touched, so a sealing or encoding error leaves
  // the stored row as it was.
  auto json = marshalChannelMetadata(metadata);
  if (!json) return Fail(json.error());
  // The JSON column is replaced as a whole, so the caller must pass complete metadata; a field
  // left empty overwrites what was stored.
  auto r = db_.Exec(ctx, kUpsertChannel, channel.ID, channel.Name, channel.PasswordHint, *json,
                    channel.CreatedAt.FormatRFC3339Nano());
  if (!r) return Fail(Errorf("save channel state: %w", r.error()));
  return {};
}

Result<Message> Service::insertMessage(const Context& ctx, Message message) const {
  const std::string createdAt = message.CreatedAt.FormatRFC3339Nano();
  // This is a view into message.MessageID, so that field must stay unchanged until insertRow is
  // done. The index stores the trimmed id, while the returned message keeps its own text.
  const std::string_view messageID = TrimSpace(message.MessageID);
  // The connection is a parameter so that the same statements can run directly on db_ or inside
  // the transaction opened below.
  auto insertRow = [&](sqlite::Conn conn) -> Result<void> {
    auto r =
        conn.Exec(ctx, kInsertMessage, message.ChannelID, message.Kind, message.SenderFingerprint,
                  message.SenderLabel, message.BodyPlaintext, createdAt);
    if (!r) return Fail(Errorf("insert channel message: %w", r.error()));
    // The index row refers to this row id, so the message must be inserted first. It also reaches
    // the caller in the returned message.
    message.ID = r->LastInsertId;
    if (messageID.empty()) return {};
    auto idx =
        conn.Exec(ctx, kInsertMessageIndex, messageID, message.ID, message.ChannelID, createdAt);
    if (!idx) {
      // A constraint failure on the index insert means the message id is taken. The wrapped error
      // matches both ErrDuplicateMessage and the database error, so callers can tell a repeat from
      // a real failure.
      if (IsError(idx.error(), sqlite::ErrConstraint)) {
        return Fail(WrapError(Sprintf("insert channel message index: %s", idx.error().Text()),
                              {idx.error(), ErrDuplicateMessage}));
      }
      return Fail(Errorf("insert channel message index: %w", idx.error()));
    }
    return {};
  };
  // Without a message id there is a single insert, which needs no transaction of its own.
  if (messageID.empty()) {
    if (auto r = insertRow(db_); !r) return Fail(r.error());
    return message;
  }
  // The history row and its index row stand or fall together, so a message id that is
  // already stored leaves no second copy behind; inside a caller's transaction only these two
  // rows are undone, and the transaction goes on.
  auto tx = db_.Begin(ctx);
  if (!tx) return Fail(Errorf("insert channel message: %w", tx.error()));
  // Leaving before Commit is what undoes the message row when its index row was refused.
  if (auto r = insertRow(*tx); !r) return Fail(r.error());
  if (auto r = tx->Commit(); !r) return Fail(Errorf("insert channel message: %w", r.error()));
  return message;
}

}  // namespace norvex::channels
