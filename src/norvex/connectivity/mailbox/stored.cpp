/*
 * Keeps deposited envelopes in the mailbox_messages table and decides which deposits may enter it.
 * A deposit runs through storeIncoming: version and served owner, the search for a duplicate, for
 * the local owner a check that the envelope opens, then the quotas and the insert in one
 * transaction. Listing, deferring and deleting work on the same rows, which are read in order of
 * stored_at and row id. DeleteStoredForOwner feeds back into the quotas: acknowledging a row makes
 * its source a known depositor, which spares it the joint limit on unknown ones.
 */
#include <array>
#include <string>
#include <utility>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/mailbox/mailbox_internal.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/contacts/contacts.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/identity/identity.h"

namespace norvex::mailbox {
namespace {

// scanStoredEnvelopeInto reads these columns by position, so a change to their order or number has
// to be made in both places. The trailing space separates the table name from the clause that
// selectStored appends.
constexpr std::string_view kStoredColumns =
    "SELECT id, owner_fingerprint, message_id, sender_fingerprint, recipient_fingerprint, "
    "envelope_json, source_peer_id, stored_at FROM mailbox_messages ";

// The strings below are built with this during static initialisation; kStoredColumns is constexpr
// and therefore ready by then.
std::string selectStored(std::string_view rest) {
  std::string sql(kStoredColumns);
  sql.append(rest);
  return sql;
}

// Times are compared as instants, not as their text (see the architecture notes); the row id
// breaks ties, so rows stored at one instant keep their arrival order.
const std::string kListForOwner =
    selectStored("WHERE owner_fingerprint = ? ORDER BY julianday(stored_at), id LIMIT ?");
const std::string kListAllForOwner =
    selectStored("WHERE owner_fingerprint = ? ORDER BY julianday(stored_at), id");
// Looks for the message id alone, whoever the owner is, so a message held for one owner also
// counts as present when it is deposited again.
const std::string kLookupStored = selectStored("WHERE message_id = ?");

// What the owner holds in all and what one source holds of it, from the per-source totals the
// store's triggers keep: one row per source that deposited for the owner, however many
// envelopes it holds.
constexpr std::string_view kQuotaUse =
    "SELECT COALESCE(SUM(row_count), 0), COALESCE(SUM(byte_count), 0), "
    "COALESCE(SUM(CASE WHEN source_peer_id = ? THEN row_count ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN source_peer_id = ? THEN byte_count ELSE 0 END), 0) "
    "FROM mailbox_owner_usage WHERE owner_fingerprint = ?";
// What one checked sender holds for the local owner, and what every sender that is not a
// contact holds there together; a stranger stops being one when it becomes a contact.
constexpr std::string_view kSenderUse =
    "SELECT COUNT(*), COALESCE(SUM(length(envelope_json)), 0) FROM mailbox_messages "
    "WHERE owner_fingerprint = ? AND sender_fingerprint = ?";
// SQLite's length() counts bytes for a blob but characters for text. The envelope is bound as
// bytes on insert, so this sum can be compared with the encoded size of a new deposit.
constexpr std::string_view kStrangerUse =
    "SELECT COUNT(*), COALESCE(SUM(length(envelope_json)), 0) FROM mailbox_messages "
    "WHERE owner_fingerprint = ? AND sender_fingerprint NOT IN (SELECT fingerprint FROM contacts)";
// What the depositors a served owner never took a deposit from hold for it together.
constexpr std::string_view kUnknownDepositorUse =
    "SELECT COALESCE(SUM(row_count), 0), COALESCE(SUM(byte_count), 0) FROM mailbox_owner_usage "
    "WHERE owner_fingerprint = ? AND source_peer_id NOT IN "
    "(SELECT source_peer_id FROM mailbox_known_depositors WHERE owner_fingerprint = ?)";
// An aggregate without GROUP BY gives one row even when nothing matches, so an unknown depositor
// reads as 0 and not as a missing row.
constexpr std::string_view kKnownDepositor =
    "SELECT COUNT(*) FROM mailbox_known_depositors WHERE owner_fingerprint = ? AND "
    "source_peer_id = ?";
// The owner acknowledged a row it fetched: its depositor is one the owner takes deposits from,
// as of now.
constexpr std::string_view kRememberDepositor =
    "INSERT INTO mailbox_known_depositors (owner_fingerprint, source_peer_id, acknowledged_at) "
    "SELECT owner_fingerprint, source_peer_id, ? FROM mailbox_messages "
    "WHERE owner_fingerprint = ? AND message_id = ? AND source_peer_id <> '' "
    "ON CONFLICT (owner_fingerprint, source_peer_id) DO UPDATE SET "
    "acknowledged_at = excluded.acknowledged_at";
// The owner's known depositors beyond its newest ones (as many as the bound).
constexpr std::string_view kTrimKnownDepositors =
    "DELETE FROM mailbox_known_depositors WHERE owner_fingerprint = ? AND source_peer_id NOT IN "
    "(SELECT source_peer_id FROM mailbox_known_depositors WHERE owner_fingerprint = ? "
    "ORDER BY julianday(acknowledged_at) DESC, source_peer_id LIMIT ?)";
// The known depositors of owners this peer serves no longer (the local owner counts its
// senders otherwise and keeps none).
constexpr std::string_view kForgetUnservedDepositors =
    "DELETE FROM mailbox_known_depositors WHERE owner_fingerprint NOT IN "
    "(SELECT owner_fingerprint FROM mailbox_authorizations "
    "WHERE expires_at IS NULL OR expires_at = '' OR julianday(expires_at) > julianday(?))";
// Both times start out equal. Deferring later moves stored_at only, so received_at still tells
// when the row arrived and a deferred stranger's row does not gain a longer life.
constexpr std::string_view kInsertStored =
    "INSERT INTO mailbox_messages (owner_fingerprint, message_id, sender_fingerprint, "
    "recipient_fingerprint, envelope_json, source_peer_id, stored_at, received_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// A stranger's rows of the local owner received before the cutoff; a row from before the
// arrival time was kept is judged by its storage time.
constexpr std::string_view kExpireStrangerRows =
    "DELETE FROM mailbox_messages WHERE owner_fingerprint = ? AND "
    "julianday(COALESCE(received_at, stored_at)) < julianday(?) AND "
    "sender_fingerprint NOT IN (SELECT fingerprint FROM contacts)";
// The owner is part of the condition, so a request made for one owner cannot remove a row held for
// another, even if it names the right message id.
constexpr std::string_view kDeleteForOwner =
    "DELETE FROM mailbox_messages WHERE owner_fingerprint = ? AND message_id = ?";
// A newer stored_at sends the row towards the end of kListForOwner, which lets the rows behind it
// come within the limit.
constexpr std::string_view kDeferForOwner =
    "UPDATE mailbox_messages SET stored_at = ? WHERE owner_fingerprint = ? AND message_id = ?";
constexpr std::string_view kDeleteStored = "DELETE FROM mailbox_messages WHERE message_id = ?";
constexpr std::string_view kDeferStored =
    "UPDATE mailbox_messages SET stored_at = ? WHERE message_id = ?";

constexpr int kDefaultStoredLimit = 64;

// Fills e from one row, its ids first, so that a row whose envelope or time does not decode
// still names itself.
Result<void> scanStoredEnvelopeInto(const sqlite::Rows& row, StoredEnvelope& e) {
  // The envelope and the time need decoding, so they are scanned into locals while the ids go
  // straight into e.
  std::string envelopeJSON;
  std::string storedAt;
  if (auto r = row.Scan(e.ID, e.OwnerFingerprint, e.MessageID, e.SenderFingerprint,
                        e.RecipientFingerprint, envelopeJSON, e.SourcePeerID, storedAt);
      !r) {
    return Fail(r.error());
  }
  // Rows are written as canonical JSON, so that decoder is tried first. Its failure is not
  // reported: the general JSON decoder gets the same text, and only when that fails too is the row
  // an error.
  if (auto canonical = protocol::DecodeCanonicalDirectMessageEnvelope(envelopeJSON)) {
    e.Envelope = std::move(*canonical);
  } else if (auto r = DecodeJSON(envelopeJSON, e.Envelope); !r) {
    return Fail(Errorf("decode mailbox envelope: %w", r.error()));
  }
  auto t = ParseRFC3339(storedAt);
  if (!t) return Fail(Errorf("parse mailbox stored_at: %w", t.error()));
  e.StoredAt = *t;
  return {};
}

// Gives a whole row or an error; the ids read from a row that does not decode are dropped here.
// listForProcessing calls the Into form directly because it needs them.
Result<StoredEnvelope> scanStoredEnvelope(const sqlite::Rows& row) {
  StoredEnvelope e;
  if (auto r = scanStoredEnvelopeInto(row, e); !r) return Fail(r.error());
  return e;
}

Result<std::vector<StoredEnvelope>> listStored(const Context& ctx, sqlite::Conn db,
                                               std::string_view sql,
                                               std::span<const sqlite::Value> args) {
  auto rows = db.Query(ctx, sql, args);
  if (!rows) return Fail(Errorf("query mailbox messages: %w", rows.error()));
  return sqlite::CollectRows(*rows, "iterate mailbox messages: %w", scanStoredEnvelope);
}

}  // namespace

// Reads the oldest rows for an owner and reports a damaged row as an entry with Err set, so that
// the caller can still act on its message id. The limit goes to SQLite as it is: 0 gives no rows
// and a negative number gives them all, unlike in ListStoredForOwner.
Result<std::vector<Service::ReadRow>> Service::listForProcessing(const Context& ctx,
                                                                 std::string_view owner,
                                                                 int limit) const {
  const std::string normalized = identity::NormalizeFingerprint(owner);
  const std::array<sqlite::Value, 2> args{normalized, int64_t{limit}};
  auto rows = db_.Query(ctx, kListForOwner, args);
  if (!rows) return Fail(Errorf("query mailbox messages: %w", rows.error()));
  std::vector<ReadRow> out;
  auto walked =
      sqlite::ForEachRow(*rows, "iterate mailbox messages: %w", [&](const sqlite::Rows& row) {
        ReadRow r;
        // A scan failure is kept in the entry and the callback still returns success, so the walk
        // goes on. With three rows and a broken envelope in the second, the result has three
        // entries and only the second has Err set.
        if (auto scanned = scanStoredEnvelopeInto(row, r.Row); !scanned) {
          r.Err = Errorf("read stored mailbox message %s: %w", r.Row.MessageID, scanned.error());
        }
        out.push_back(std::move(r));
        return Result<void>{};
      });
  if (!walked) return Fail(walked.error());
  return out;
}

// Keys come out in the order assigned here, and source_peer_id is left out when it is empty. The
// envelope is nested as an object, not as the encoded text kept in the table.
nlohmann::ordered_json ToJSON(const StoredEnvelope& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.ID;
  j["message_id"] = e.MessageID;
  j["owner_fingerprint"] = e.OwnerFingerprint;
  j["sender_fingerprint"] = e.SenderFingerprint;
  j["recipient_fingerprint"] = e.RecipientFingerprint;
  j["envelope"] = protocol::ToJSON(e.Envelope);
  SetOptional(j, "source_peer_id", e.SourcePeerID);
  j["stored_at"] = e.StoredAt.FormatRFC3339Nano();
  return j;
}

// Passes checked as false, so a deposit for the local owner has to open before it is stored.
Result<StoreOutcome> Service::StoreIncoming(const Context& ctx, std::string_view sourcePeerID,
                                            const protocol::DirectMessageEnvelope& envelope) {
  return storeIncoming(ctx, sourcePeerID, envelope, false);
}

// Proves that an envelope for the local owner was made by the sender it names, and returns true
// when that sender is a stranger, false when it is a contact. Keys carried in the envelope are
// used if there are any, otherwise those known for a conversation. Opening is only the proof here;
// what was opened is not kept.
Result<bool> Service::checkLocalDeposit(const Context& ctx, const identity::LocalIdentity& local,
                                        const protocol::DirectMessageEnvelope& envelope) {
  // Marks a failure as a verdict on the envelope. Failures of the contact lookup are returned
  // without this prefix, because they say nothing about the deposit.
  auto fail = [](const Error& e) { return Fail(Errorf("mailbox deposit check failed: %w", e)); };
  auto contact = contacts::New(db_, storageKey_).Find(ctx, envelope.SenderFingerprint);
  if (!contact) return Fail(contact.error());
  // Keys that travel in the envelope must be the sender's own: its fingerprint names them.
  if (!TrimSpace(envelope.SenderIdentityKey).empty()) {
    auto identityKey = Base64URLDecode(TrimSpace(envelope.SenderIdentityKey));
    if (!identityKey) return fail(Errorf("decode sender identity key: %w", identityKey.error()));
    auto deviceKey = Base64URLDecode(TrimSpace(envelope.SenderDeviceKey));
    if (!deviceKey) return fail(Errorf("decode sender device key: %w", deviceKey.error()));
    // Without this match an envelope could open with one party's keys and still be counted under
    // another party's fingerprint. The texts are compared exactly, with no normalising.
    if (identity::FingerprintFromPublicKey(*identityKey) != envelope.SenderFingerprint) {
      return fail(NewError("envelope sender keys do not match its sender fingerprint"));
    }
    if (auto opened = crypto::OpenFromSenderKeys(local, envelope.SenderFingerprint, *identityKey,
                                                 *deviceKey, envelope);
        !opened) {
      return fail(opened.error());
    }
    // Bringing keys along does not make the sender a stranger; only its absence from the contacts
    // does.
    return !contact->has_value();
  }
  // The keys a conversation with the sender uses: the book's, or those a channel roster pins
  // (also for a member who is no contact, whose envelopes then count as a stranger's).
  auto keys = messages::GetConversationContact(ctx, db_, storageKey_, envelope.SenderFingerprint);
  if (!keys) {
    // For a contact, keys that cannot be had are a local failure and are returned as they are. For
    // anyone else it means that the envelope cannot be checked, which refuses the deposit.
    if (*contact) return Fail(keys.error());
    return fail(Errorf("sender %s is not a contact and the envelope carries no keys to check",
                       envelope.SenderFingerprint));
  }
  if (auto opened = crypto::OpenFromContact(local, *keys, envelope); !opened) {
    return fail(opened.error());
  }
  return !contact->has_value();
}

// The cheap tests and the search for duplicates come first, so a repeat is answered without
// opening the envelope or counting quotas. With checked set, the opening is skipped and stranger
// stays false, so a row for the local owner then counts against its sender's share.
Result<StoreOutcome> Service::storeIncoming(const Context& ctx, std::string_view sourcePeerID,
                                            const protocol::DirectMessageEnvelope& envelope,
                                            bool checked) {
  if (envelope.Version != protocol::kDirectMessageEnvelopeVersion) {
    return Fail(Errorf("unsupported encrypted envelope version %d", envelope.Version));
  }
  auto served = canServeOwner(ctx, envelope.RecipientFingerprint);
  if (!served) return Fail(served.error());
  if (!*served) {
    return Fail(Errorf("mailbox recipient %s is not served by this mailbox peer",
                       envelope.RecipientFingerprint));
  }
  auto id = messages::MessageID(envelope);
  if (!id) return Fail(id.error());
  const std::string owner = identity::NormalizeFingerprint(envelope.RecipientFingerprint);

  // A message may have been handled and its row deleted, in which case only the history can
  // recognise the repeat. This call also refuses envelope types it does not know, before anything
  // is stored.
  auto known = alreadyStoredInHistory(ctx, envelope.Type, *id);
  if (!known) return Fail(known.error());
  if (*known) {
    noteDuplicate(*id);
    StoreOutcome out;
    // There may be no table row to return, so the outcome carries the ids alone; Envelope and
    // StoredAt keep their defaults.
    out.Duplicate = true;
    out.Stored.MessageID = *id;
    out.Stored.OwnerFingerprint = owner;
    out.Stored.SenderFingerprint = envelope.SenderFingerprint;
    out.Stored.RecipientFingerprint = envelope.RecipientFingerprint;
    return out;
  }
  auto existing = lookupStored(ctx, *id);
  if (!existing) return Fail(existing.error());
  if (*existing) {
    noteDuplicate(*id);
    // Here the earlier row itself is returned, with the source and time of the first deposit and
    // not those of this one.
    return StoreOutcome{std::move(**existing), true};
  }

  // The local owner holds the keys, so what is deposited for it is checked before it takes any
  // room, and counted under its checked sender: a contact's own share, or the one budget every
  // stranger shares. A delegate cannot open what it holds and counts by depositing peer.
  const identity::LocalIdentity local = localIdentity();
  // Both sides are normalised, so a different spelling of the same fingerprint cannot send a local
  // deposit down the delegate's path.
  const bool forLocal = owner == identity::NormalizeFingerprint(local.Fingerprint);
  bool stranger = false;
  if (forLocal && !checked) {
    auto checkedSender = checkLocalDeposit(ctx, local, envelope);
    if (!checkedSender) return Fail(checkedSender.error());
    stranger = *checkedSender;
  }

  // The size is taken from the very bytes that are inserted, so what the quota check allows is
  // what the row takes up.
  auto encoded = CanonicalJSON(protocol::ToJSON(envelope));
  if (!encoded) return Fail(Errorf("marshal mailbox envelope: %w", encoded.error()));
  const auto size = static_cast<int64_t>(encoded->size());
  // One reading of the clock serves stored_at, received_at and the returned row.
  const Time now = clock_.Now();
  const std::string storedAt = timeString(now);
  const std::string source(sourcePeerID);
  const std::string sender = envelope.SenderFingerprint;

  // The counts and the insert share one transaction, which holds the connection: two deposits
  // at once cannot both find room for the last row.
  bool refused = false;  // the failure is the body's own, already worded
  auto inserted = db_.InTx(ctx, [&](sqlite::Conn tx) -> Result<int64_t> {
    // Set on entry and cleared just before the successful return. An error from the body thus
    // leaves with its own wording, while a transaction that fails to begin or to commit finds the
    // flag false and gets the insert prefix below.
    refused = true;
    // Runs a query that yields one row of two integers, the rows and the bytes held, in the shape
    // that over expects.
    auto two = [&](std::string_view sql, auto&&... args) -> Result<std::pair<int64_t, int64_t>> {
      auto use = tx.QueryRow(ctx, sql, args...);
      if (!use) return Fail(Errorf("check mailbox quota: %w", use.error()));
      std::pair<int64_t, int64_t> out;
      if (auto r = use->Scan(out.first, out.second); !r) {
        return Fail(Errorf("check mailbox quota: %w", r.error()));
      }
      return out;
    };
    // The source is bound twice, once for each CASE. An owner with no rows yet reads as four zeros
    // through COALESCE.
    auto use = tx.QueryRow(ctx, kQuotaUse, source, source, owner);
    if (!use) return Fail(Errorf("check mailbox quota: %w", use.error()));
    int64_t rows = 0, bytes = 0, sourceRows = 0, sourceBytes = 0;
    if (auto r = use->Scan(rows, bytes, sourceRows, sourceBytes); !r) {
      return Fail(Errorf("check mailbox quota: %w", r.error()));
    }
    const int64_t maxRows = options_.OwnerQuotaRows;
    const int64_t maxBytes = options_.OwnerQuotaBytes;
    // Counts the new envelope in before comparing, and a bound may be reached exactly. With a
    // bound of 10 rows, 9 held gives 10 and fits, while 10 held gives 11 and is refused; 900 bytes
    // held plus 100 fit a bound of 1000.
    const auto over = [&](std::pair<int64_t, int64_t> held, int64_t rowBound, int64_t byteBound) {
      return held.first + 1 > rowBound || held.second + size > byteBound;
    };
    // The owner's total applies to every deposit; the branches below only narrow it further.
    if (over({rows, bytes}, maxRows, maxBytes)) {
      return Fail(Errorf("mailbox quota exceeded for %s", owner));
    }
    if (forLocal && stranger) {
      // The budget is made of fixed constants, so raising the owner's quota in the options gives
      // strangers no more room.
      auto held = two(kStrangerUse, owner);
      if (!held) return Fail(held.error());
      if (over(*held, kStrangerBudgetRows, kStrangerBudgetBytes)) {
        return Fail(Errorf("mailbox stranger budget exceeded for %s", owner));
      }
    } else if (forLocal) {
      auto held = two(kSenderUse, owner, sender);
      if (!held) return Fail(held.error());
      // The division rounds down: a quota of 10 shared by 4 would allow 2 rows, and a quota
      // smaller than the divisor allows none.
      if (over(*held, maxRows / kSourceShareDivisor, maxBytes / kSourceShareDivisor)) {
        return Fail(Errorf("mailbox quota exceeded for %s", owner));
      }
    } else {
      // The figures for this source came with the first query. They count by depositing peer,
      // since the sender named in the envelope has not been checked here.
      if (over({sourceRows, sourceBytes}, maxRows / kSourceShareDivisor,
               maxBytes / kSourceShareDivisor)) {
        return Fail(Errorf("mailbox quota exceeded for %s", owner));
      }
      auto knownRow = tx.QueryRow(ctx, kKnownDepositor, owner, source);
      if (!knownRow) return Fail(Errorf("check mailbox quota: %w", knownRow.error()));
      int64_t isKnown = 0;
      if (auto r = knownRow->Scan(isKnown); !r) {
        return Fail(Errorf("check mailbox quota: %w", r.error()));
      }
      // An unknown depositor must fit its own share and also the one that all unknown depositors
      // of this owner have together. Once the owner has acknowledged a row from it, only the first
      // limit remains.
      if (isKnown == 0) {
        auto held = two(kUnknownDepositorUse, owner, owner);
        if (!held) return Fail(held.error());
        if (over(*held, maxRows / kUnknownDepositorShareDivisor,
                 maxBytes / kUnknownDepositorShareDivisor)) {
          return Fail(Errorf("mailbox quota for new depositors exceeded for %s", owner));
        }
      }
    }
    auto r = tx.Exec(ctx, kInsertStored, owner, *id, envelope.SenderFingerprint,
                     envelope.RecipientFingerprint, AsBytes(*encoded), source, storedAt, storedAt);
    if (!r) return Fail(Errorf("insert mailbox message: %w", r.error()));
    refused = false;
    return r->LastInsertId;
  });
  if (!inserted) {
    if (refused) return Fail(inserted.error());
    return Fail(Errorf("insert mailbox message: %w", inserted.error()));
  }
  // Runs after the commit, so that the counts include the new row.
  if (auto r = refreshCounts(ctx); !r) return Fail(r.error());

  StoredEnvelope row{.ID = *inserted,
                     .MessageID = *id,
                     .OwnerFingerprint = owner,
                     .SenderFingerprint = envelope.SenderFingerprint,
                     .RecipientFingerprint = envelope.RecipientFingerprint,
                     .Envelope = envelope,
                     .SourcePeerID = source,
                     .StoredAt = now};
  // Has to come before the return, which moves row away.
  noteAccepted(row.MessageID, row.StoredAt);
  return StoreOutcome{std::move(row), false};
}

// Keeps the list of known depositors bounded. With a bound of 2 and sources acknowledged at 10:00,
// 11:00 and 12:00, the one from 10:00 is removed and counts as unknown at its next deposit.
Result<void> Service::trimKnownDepositors(const Context& ctx, std::string_view owner) {
  if (auto r = db_.Exec(ctx, kTrimKnownDepositors, std::string(owner), std::string(owner),
                        options_.KnownDepositorsPerOwner);
      !r) {
    return Fail(Errorf("trim mailbox known depositors: %w", r.error()));
  }
  // This sweep covers all owners, not just the one passed in. An authorisation with no expiry,
  // null or empty, still counts as served.
  if (auto r = db_.Exec(ctx, kForgetUnservedDepositors, timeString(clock_.Now())); !r) {
    return Fail(Errorf("trim mailbox known depositors: %w", r.error()));
  }
  return {};
}

// Deletes by arrival time, and looks at the contacts at the moment of the deletion, so the rows of
// a sender that has become a contact meanwhile are kept. The owner must already be normalised, as
// it is compared as given.
Result<int64_t> Service::expireStrangerRows(const Context& ctx, std::string_view owner) {
  const std::string cutoff = timeString(clock_.Now().Add(-kStrangerRowMaxAge));
  auto r = db_.Exec(ctx, kExpireStrangerRows, std::string(owner), cutoff);
  if (!r) return Fail(Errorf("expire stranger mailbox rows: %w", r.error()));
  if (r->RowsAffected > 0) {
    {
      // The inner block releases mu_ before NoteAutoPrune is called.
      std::unique_lock lock(mu_);
      state_.ExpiredStrangerMessages += r->RowsAffected;
    }
    NoteAutoPrune(kAutoPruneClassStranger, kAutoPruneReasonAge, r->RowsAffected, Time());
  }
  return r->RowsAffected;
}

// Asks the handler for the envelope's type whether the message is already in its own history.
// False means only that the history does not know it; storeIncoming then looks in the table.
Result<bool> Service::alreadyStoredInHistory(const Context& ctx, std::string_view envelopeType,
                                             std::string_view messageID) {
  using namespace protocol;
  if (envelopeType == kEnvelopeTypeFileOffer || envelopeType == kEnvelopeTypeDirectMessage ||
      envelopeType == kEnvelopeTypeDeliveryReceipt ||
      envelopeType == kEnvelopeTypeChannelTransport) {
    // The handlers are held in a local, so the iterator stays valid while the handler runs.
    const EnvelopeHandlers all = handlers();
    auto it = all.ByType.find(envelopeType);
    // With no handler registered there is no history to ask, and the table is the only check left.
    if (it == all.ByType.end() || !it->second) return false;
    return it->second->AlreadyStored(ctx, messageID);
  }
  // These leave no record of their own message id here, so a repeat is only found in the
  // table itself.
  if (envelopeType == kEnvelopeTypeContactRequest ||
      envelopeType == kEnvelopeTypeContactRequestDecision ||
      envelopeType == kEnvelopeTypeFilePayloadChunk ||
      envelopeType == kEnvelopeTypeFilePayloadComplete) {
    return false;
  }
  // A new envelope type must be added to one of the two lists above, or storeIncoming refuses each
  // deposit of that type.
  return Fail(Errorf("unexpected message type %q", envelopeType));
}

Result<std::vector<StoredEnvelope>> Service::ListStored(const Context& ctx, int limit) const {
  return ListStoredForOwner(ctx, localFingerprint(), limit);
}

Result<std::vector<StoredEnvelope>> Service::ListStoredForOwner(const Context& ctx,
                                                                std::string_view ownerFingerprint,
                                                                int limit) const {
  // Both 0 and -5 become 64, while 10 stays 10. This also keeps a negative number from reaching
  // SQLite, where it would mean no limit.
  if (limit < 1) limit = kDefaultStoredLimit;
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  const std::array<sqlite::Value, 2> args{owner, int64_t{limit}};
  return listStored(ctx, db_, kListForOwner, args);
}

Result<std::vector<StoredEnvelope>> Service::listAllStoredForOwner(const Context& ctx,
                                                                   std::string_view owner) const {
  const std::string normalized = identity::NormalizeFingerprint(owner);
  const std::array<sqlite::Value, 1> args{normalized};
  return listStored(ctx, db_, kListAllForOwner, args);
}

// Deletes what the owner acknowledges and returns how many rows went. An id that is not held, or
// is listed twice, is no error and adds nothing: for a, a and x with only a held, the result is 1.
Result<int64_t> Service::DeleteStoredForOwner(const Context& ctx, std::string_view ownerFingerprint,
                                              std::span<const std::string> messageIDs) {
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  if (owner.empty()) return Fail(errOwnerRequired);
  int64_t deleted = 0;
  const std::string now = timeString(clock_.Now());
  for (const std::string& id : messageIDs) {
    // Must run before the delete, because it reads the source from the row about to go.
    if (auto r = db_.Exec(ctx, kRememberDepositor, now, owner, id); !r) {
      return Fail(Errorf("remember mailbox depositor: %w", r.error()));
    }
    auto r = db_.Exec(ctx, kDeleteForOwner, owner, id);
    if (!r) return Fail(Errorf("delete mailbox message: %w", r.error()));
    deleted += r->RowsAffected;
  }
  // Depends on ids being given, not on rows being deleted, so a repeated acknowledgement also
  // trims the list.
  if (!messageIDs.empty()) {
    if (auto r = trimKnownDepositors(ctx, owner); !r) return Fail(r.error());
  }
  if (deleted > 0) {
    noteDeleted(deleted);
    if (auto r = refreshCounts(ctx); !r) return Fail(r.error());
  }
  return deleted;
}

// Moves rows behind those not deferred by giving them the current time. They all get the same
// instant, so the row id keeps their order: of rows 1, 2 and 3, deferring 1 and 2 gives 3, 1, 2.
// Ids that are not held are skipped.
Result<int64_t> Service::DeferStoredForOwner(const Context& ctx, std::string_view ownerFingerprint,
                                             std::span<const std::string> messageIDs) {
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  if (owner.empty()) return Fail(errOwnerRequired);
  const std::string now = timeString(clock_.Now());
  int64_t moved = 0;
  for (const std::string& id : messageIDs) {
    auto r = db_.Exec(ctx, kDeferForOwner, now, owner, id);
    if (!r) return Fail(Errorf("defer mailbox message: %w", r.error()));
    moved += r->RowsAffected;
  }
  return moved;
}

// An empty optional means that no row has this id; a failed query or a row that does not decode is
// an error instead.
Result<std::optional<StoredEnvelope>> Service::lookupStored(const Context& ctx,
                                                            std::string_view messageID) const {
  const std::string id(messageID);
  const std::array<sqlite::Value, 1> args{id};
  auto rows = db_.Query(ctx, kLookupStored, args);
  if (!rows) return Fail(Errorf("lookup mailbox message: %w", rows.error()));
  auto found = sqlite::CollectRows(*rows, "lookup mailbox message: %w", scanStoredEnvelope);
  if (!found) return Fail(found.error());
  if (found->empty()) return std::optional<StoredEnvelope>{};
  return std::optional<StoredEnvelope>{std::move(found->front())};
}

// Reports a missing row as ErrNoRows, where DeleteStoredForOwner would return 0. It does not
// remember the depositor or refresh the counts either.
Result<void> Service::deleteStored(const Context& ctx, std::string_view messageID) {
  auto r = db_.Exec(ctx, kDeleteStored, std::string(messageID));
  if (!r) return Fail(Errorf("delete mailbox message: %w", r.error()));
  if (r->RowsAffected == 0) return Fail(sqlite::ErrNoRows);
  return {};
}

// The time only orders the row. The listings do not filter on it, so a row deferred to a future
// time is still returned, after those with earlier times. A zero time stands for now.
Result<void> Service::deferStored(const Context& ctx, std::string_view messageID, Time at) {
  if (at.IsZero()) at = clock_.Now();
  auto r = db_.Exec(ctx, kDeferStored, timeString(at), std::string(messageID));
  if (!r) return Fail(Errorf("defer mailbox message: %w", r.error()));
  if (r->RowsAffected == 0) return Fail(sqlite::ErrNoRows);
  return {};
}

}  // namespace norvex::mailbox
