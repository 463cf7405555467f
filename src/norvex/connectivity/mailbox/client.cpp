/*
 * Leaves sealed messages at mailboxes run by other peers, collects what such a mailbox holds for
 * an owner, and remembers which delegates serve which owner. Deposit and fetch share one path: the
 * hints are reduced to peers whose id matches the mailbox's key, then tried in order until an
 * exchange succeeds. A fetch imports the messages before acknowledging them on the same stream,
 * and runs the configured follow-up once that exchange is over. The remembered delegates live in a
 * database table and are paired with locally known addresses when read.
 */
#include "norvex/connectivity/mailbox/client.h"

#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/address_hints.h"
#include "norvex/connectivity/codec.h"
#include "norvex/connectivity/mailbox/mailbox_internal.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/connectivity/stream_sites.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/identity/identity.h"
#include "norvex/messages/messages.h"
#include "norvex/storage/sqlite/conn.h"
#include "p2p/host/peer.h"

namespace norvex::mailbox {
namespace {

const Error errResolverNotConfigured = NewError("mailbox resolver is not configured");
const Error errInvalidAck = NewError("invalid mailbox ack");
const Error errAckMismatch = NewError("mailbox ack mismatch");
const Error errRejected = NewError("mailbox rejected envelope");
const Error errNoMailboxService = NewError("mailbox service is not configured");

// Used when the caller's limit is zero or negative.
constexpr int kDefaultFetchLimit = 32;

// What is kept of other owners' delegates: the senders of what this node imported from
// mailboxes name a handful of delegates each, and the owners noted longest ago go first.
constexpr int64_t kKnownDelegatesPerOwner = 4;
// Together with the limit per owner this bounds the table: after a completed note it holds at most
// 4 x 1024 = 4096 rows.
constexpr int64_t kKnownDelegateOwners = 1024;

// Noting a known pair again adds no row but renews its time, so a delegate still in use counts as
// recent when the trims below choose what goes.
constexpr std::string_view kNoteOwnerDelegate =
    "INSERT INTO mailbox_owner_delegates (owner_fingerprint, delegate_fingerprint, noted_at) "
    "VALUES (?, ?, ?) ON CONFLICT (owner_fingerprint, delegate_fingerprint) DO UPDATE SET "
    "noted_at = excluded.noted_at";
// Keeps one owner's newest rows: with a limit of 4 and five delegates noted, the one noted longest
// ago is deleted. The owner is bound twice, for the delete and for the inner select. The
// fingerprint settles equal times, so the choice is definite.
constexpr std::string_view kTrimOwnerDelegates =
    "DELETE FROM mailbox_owner_delegates WHERE owner_fingerprint = ? AND delegate_fingerprint "
    "NOT IN (SELECT delegate_fingerprint FROM mailbox_owner_delegates WHERE owner_fingerprint = ? "
    "ORDER BY julianday(noted_at) DESC, delegate_fingerprint LIMIT ?)";
// Ranks owners by their newest note and deletes all rows of those past the limit: with 1025
// owners, the one whose latest note is oldest goes entirely.
constexpr std::string_view kTrimDelegateOwners =
    "DELETE FROM mailbox_owner_delegates WHERE owner_fingerprint NOT IN (SELECT "
    "owner_fingerprint FROM mailbox_owner_delegates GROUP BY owner_fingerprint "
    "ORDER BY MAX(julianday(noted_at)) DESC, owner_fingerprint LIMIT ?)";
// Uses the same order as the trim, newest first, so callers get the most recently noted delegate
// at the front.
constexpr std::string_view kOwnerDelegates =
    "SELECT delegate_fingerprint FROM mailbox_owner_delegates WHERE owner_fingerprint = ? "
    "ORDER BY julianday(noted_at) DESC, delegate_fingerprint";

// Whether the peer id is that of the key whose fingerprint is given.
bool peerIsMailbox(const p2p::host::PeerID& peer, std::string_view fingerprint) {
  auto key = p2p::host::KeyFromPeerID(peer);
  // A peer id that yields no key cannot be tied to a fingerprint and counts as another peer.
  if (!key) return false;
  return identity::NormalizeFingerprint(identity::FingerprintFromPublicKey(
             ByteView(key->Bytes()))) == identity::NormalizeFingerprint(fingerprint);
}

protocol::TransportPacket packetOf(std::string_view kind) {
  protocol::TransportPacket p;
  p.Version = protocol::kTransportPacketVersion;
  p.Kind = std::string(kind);
  return p;
}

}  // namespace

Client::Client(Parts parts) : parts_(std::move(parts)) {}

void Client::ConfigureFollowUp(FollowUp followUp) {
  std::lock_guard lock(mu_);
  followUp_ = std::move(followUp);
}

// Hands out a copy, so the callback runs without the lock held and may be replaced while a fetch
// is still using the old one.
Client::FollowUp Client::followUp() const {
  std::lock_guard lock(mu_);
  return followUp_;
}

// The mailbox fingerprint decides which peers stay; the other name appears only in the error text.
// This node's own address is dropped first, when there is a host to compare with.
Result<std::vector<holepunch::AddrInfo>> Client::mailboxTargets(
    const std::vector<std::string>& hints, std::string_view mailboxFingerprint,
    std::string_view named) const {
  auto parsed = connectivity::addrInfosFromHints(hints);
  if (!parsed) return Fail(parsed.error());
  // Another peer answering "stored" at a hint that is not the mailbox's would lose the message.
  if (parts_.host != nullptr)
    *parsed = connectivity::withoutSelf(std::move(*parsed), parts_.host->ID());
  std::vector<holepunch::AddrInfo> targets;
  for (auto& target : *parsed) {
    if (peerIsMailbox(target.ID, mailboxFingerprint)) targets.push_back(std::move(target));
  }
  // A successful result thus has at least one target. The loops in deposit and fetch rely on this
  // when they report their last error.
  if (targets.empty()) return Fail(Errorf("mailbox %s has no dialable endpoint hints", named));
  return targets;
}

std::optional<ResolvedMailbox> Client::LocalDelegateMailbox(
    std::string_view ownerFingerprint, std::string_view delegateFingerprint) const {
  const std::string delegate(TrimSpace(delegateFingerprint));
  if (delegate.empty() || parts_.connectivity == nullptr) return std::nullopt;
  // Live hints come first, and cached ones are used only when there are none; the two are not
  // mixed. With neither, the caller gets nothing rather than a mailbox without addresses.
  std::vector<std::string> hints = parts_.connectivity->livePeerHints(delegate);
  if (hints.empty()) hints = parts_.connectivity->cachedPeerHints(delegate);
  if (hints.empty()) return std::nullopt;
  return ResolvedMailbox{.OwnerFingerprint = std::string(TrimSpace(ownerFingerprint)),
                         .MailboxFingerprint = delegate,
                         .EndpointHints = std::move(hints)};
}

// Asks the resolver first and falls back to addresses this node already knows. When both fail, the
// resolver's error is the one reported, since it says more than that nothing was known locally;
// without a resolver the error says that none is configured.
Result<ResolvedMailbox> Client::ResolveDelegateMailbox(const Context& ctx,
                                                       std::string_view ownerFingerprint,
                                                       std::string_view delegateFingerprint) {
  std::optional<Error> dhtErr;
  if (parts_.resolver != nullptr) {
    auto found = parts_.resolver->ResolveMailbox(ctx, ownerFingerprint, delegateFingerprint);
    if (found) {
      return ResolvedMailbox{.OwnerFingerprint = found->OwnerFingerprint,
                             .MailboxFingerprint = found->MailboxFingerprint,
                             .EndpointHints = found->Signed.Payload.EndpointHints};
    }
    dhtErr = found.error();
  }
  if (auto local = LocalDelegateMailbox(ownerFingerprint, delegateFingerprint)) return *local;
  return Fail(dhtErr ? *dhtErr : errResolverNotConfigured);
}

void Client::NoteOwnerDelegate(std::string_view ownerFingerprint,
                               std::string_view delegateFingerprint) {
  // Normalized before use, so that different spellings of a fingerprint share one row and the
  // comparison of owner and delegate below is sound.
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  const std::string delegate = identity::NormalizeFingerprint(delegateFingerprint);
  // The owner's own mailbox is the owner itself: its direct road, not a delegate.
  if (parts_.store == nullptr || owner.empty() || delegate.empty() || owner == delegate) return;
  // A note nobody waits for: a failed write leaves the receipt to the DHT, as before it.
  const Context ctx = Context::Background();
  (void)sqlite::Conn(*parts_.store).InTx(ctx, [&](sqlite::Conn tx) -> Result<void> {
    // The insert precedes both trims, so that the new row takes part in the ranking and the limits
    // hold when the transaction ends.
    if (auto r = tx.Exec(ctx, kNoteOwnerDelegate, owner, delegate, timeString(parts_.clock->Now()));
        !r) {
      return Fail(r.error());
    }
    if (auto r = tx.Exec(ctx, kTrimOwnerDelegates, owner, owner, kKnownDelegatesPerOwner); !r) {
      return Fail(r.error());
    }
    if (auto r = tx.Exec(ctx, kTrimDelegateOwners, kKnownDelegateOwners); !r) {
      return Fail(r.error());
    }
    return {};
  });
}

// Gives a list of roads that need no resolver, in the order the delegates were last noted. Every
// failure yields an empty list, so the caller cannot tell a failed read from an owner without
// known delegates.
std::vector<connectivity::MailboxRoad> Client::OwnerDelegatesNearby(
    std::string_view ownerFingerprint) const {
  std::vector<connectivity::MailboxRoad> out;
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  if (parts_.store == nullptr || owner.empty()) return out;
  const Context ctx = Context::Background();
  auto rows = parts_.store->Query(ctx, kOwnerDelegates, owner);
  if (!rows) return out;
  // All rows are collected before any address is looked up, so the connectivity calls below do not
  // run in the middle of reading the query.
  auto delegates = sqlite::CollectRows(*rows, "iterate mailbox owner delegates: %w",
                                       [](const sqlite::Rows& row) -> Result<std::string> {
                                         std::string delegate;
                                         if (auto r = row.Scan(delegate); !r) {
                                           return Fail(r.error());
                                         }
                                         return delegate;
                                       });
  if (!delegates) return out;
  for (const auto& delegate : *delegates) {
    // A noted delegate without a live or cached address is left out, as it could not be dialed
    // from here.
    if (auto near = LocalDelegateMailbox(owner, delegate)) {
      out.push_back({.MailboxFingerprint = std::move(near->MailboxFingerprint),
                     .EndpointHints = std::move(near->EndpointHints)});
    }
  }
  return out;
}

Result<void> Client::connectTo(const Context& ctx, const holepunch::AddrInfo& target) const {
  // Having no host is reported like a closed one, so callers have a single error to handle.
  if (parts_.host == nullptr) return Fail(p2p::host::ErrHostClosed);
  if (auto c = parts_.host->Connect(ctx, target.ID, target.Addrs); !c) {
    return Fail(Errorf("connect to mailbox %s: %w", target.ID.ToString(), c.error()));
  }
  return {};
}

Result<void> Client::DepositEnvelopeViaMailbox(const Context& ctx,
                                               std::string_view recipientFingerprint,
                                               std::string_view mailboxFingerprint,
                                               const std::vector<std::string>& endpointHints,
                                               const protocol::DirectMessageEnvelope& envelope) {
  // Computed before anything is dialed, because each acknowledgement is checked against it; an
  // envelope whose id cannot be computed is not sent.
  auto id = messages::MessageID(envelope);
  if (!id) return Fail(id.error());
  std::string mailbox(TrimSpace(mailboxFingerprint));
  std::vector<std::string> hints = endpointHints;
  // Hints given by the caller are used as they are. Only an empty list is resolved, and that takes
  // a configured resolver, even though the resolution may end in locally known addresses.
  if (hints.empty()) {
    if (parts_.resolver == nullptr) return Fail(errResolverNotConfigured);
    auto resolved = ResolveDelegateMailbox(ctx, recipientFingerprint, mailboxFingerprint);
    if (!resolved) return Fail(resolved.error());
    hints = resolved->EndpointHints;
    // The hints belong to the mailbox that was resolved, so its fingerprint must replace the one
    // asked for; the targets are matched against it next.
    mailbox = resolved->MailboxFingerprint;
  }
  // Without a named mailbox the recipient keeps its own.
  const std::string named = mailbox.empty() ? std::string(recipientFingerprint) : mailbox;
  auto targets = mailboxTargets(hints, named, named);
  if (!targets) return Fail(targets.error());

  protocol::TransportPacket packet = packetOf(protocol::kPacketKindMailboxStore);
  packet.MailboxStoreMember = protocol::MailboxStore{.DirectMessage = envelope};
  std::optional<Error> last;
  // Any failure moves on to the next target: no connection, a bad acknowledgement or a rejection.
  // The same packet can be sent again, since a mailbox that already has the message may answer
  // "duplicate", which counts as success.
  for (const auto& target : *targets) {
    if (auto c = connectTo(ctx, target); !c) {
      last = c.error();
      continue;
    }
    auto stored = depositAt(ctx, target, packet, *id);
    if (stored) return {};
    last = stored.error();
  }
  // Set for certain: there is at least one target, and each pass either returns or records an
  // error.
  return Fail(*last);
}

Result<void> Client::depositAt(const Context& ctx, const holepunch::AddrInfo& target,
                               const protocol::TransportPacket& packet,
                               std::string_view messageID) {
  auto answer = parts_.connectivity->exchangeTransportPacket(
      ctx, target.ID, connectivity::kMailboxDepositSite, packet, connectivity::kPacketReadBound);
  if (!answer) {
    return Fail(
        Errorf("mailbox deposit exchange with %s: %w", target.ID.ToString(), answer.error()));
  }
  const protocol::TransportPacket& reply = answer->Packet;
  // The version and kind are checked along with the presence of the member, which is read through
  // the optional right after.
  if (reply.Version != protocol::kTransportPacketVersion ||
      reply.Kind != protocol::kPacketKindMailboxStoreAck || !reply.MailboxStoreAckMember) {
    return Fail(errInvalidAck);
  }
  const protocol::MailboxStoreAck& ack = *reply.MailboxStoreAckMember;
  // An acknowledgement may leave the id out; only an id that is present and different is a
  // mismatch.
  if (!ack.MessageID.empty() && ack.MessageID != messageID) return Fail(errAckMismatch);
  // "Duplicate" means that the message is already there, which is all the sender needs.
  if (ack.Status == "stored" || ack.Status == "duplicate") return {};
  if (ack.Status == "rejected") {
    if (ack.Error.empty()) return Fail(errRejected);
    return Fail(Errorf("mailbox rejected envelope: %s", ack.Error));
  }
  return Fail(Errorf("unexpected mailbox ack status %q", ack.Status));
}

// Returns an outcome and not a plain result, because processed records and an error can come
// together: callers must look at both. The early returns carry an error only.
FetchOutcome Client::FetchMailbox(const Context& ctx, std::string_view ownerFingerprint,
                                  std::string_view mailboxFingerprint,
                                  const std::vector<std::string>& endpointHints, int limit) {
  FetchOutcome out;
  const std::string owner(TrimSpace(ownerFingerprint));
  if (owner.empty()) {
    out.Err = errOwnerRequired;
    return out;
  }
  if (parts_.mailbox == nullptr) {
    out.Err = errNoMailboxService;
    return out;
  }
  auto targets = mailboxTargets(endpointHints, mailboxFingerprint, mailboxFingerprint);
  if (!targets) {
    out.Err = targets.error();
    return out;
  }
  protocol::MailboxFetch request;
  request.OwnerFingerprint = owner;
  // A limit of 10 is sent as 10, while 0 or -1 becomes 32.
  request.Limit = limit > 0 ? limit : kDefaultFetchLimit;
  // The credential is looked up by mailbox and goes with the request; without one the fetch ends
  // before any target is dialed.
  auto credential = parts_.mailbox->LookupTransportCredential(ctx, mailboxFingerprint);
  if (!credential) {
    out.Err = credential.error();
    return out;
  }
  request.LeaseAuth = *credential;

  std::optional<Error> last;
  // The first target that completes the exchange ends the loop, even if it had no messages; later
  // targets are not asked.
  for (const auto& target : *targets) {
    if (auto c = connectTo(ctx, target); !c) {
      last = c.error();
      continue;
    }
    auto fetched = fetchAt(ctx, target, request);
    if (!fetched) {
      last = fetched.error();
      continue;
    }
    out = std::move(*fetched);
    // Every record is followed up, whatever an earlier one gave.
    std::optional<Error> firstFollowUp;
    // Runs after the stream exchange, on the records the import gave back, so a slow or failing
    // follow-up does not hold up the acknowledgement.
    if (FollowUp follow = followUp()) {
      for (const auto& processed : out.Processed) {
        auto r = follow(ctx, processed);
        if (!r && !firstFollowUp) firstFollowUp = r.error();
      }
    }
    // An earlier target's failure takes precedence over a follow-up's. If the first target refuses
    // the connection and the second delivers 3 records, the error is the refused connection and
    // the 3 records stand beside it.
    out.Err = last ? last : firstFollowUp;
    return out;
  }
  out.Err = last;
  return out;
}

// Runs request, response and acknowledgement over one stream, in that order. Only a fully
// completed exchange gives an outcome.
Result<FetchOutcome> Client::fetchAt(const Context& ctx, const holepunch::AddrInfo& target,
                                     const protocol::MailboxFetch& request) {
  const connectivity::StreamSite& site = connectivity::kMailboxFetchSite;
  auto opened = parts_.connectivity->openLimitedStream(ctx, target.ID, site.Protocol, site.Reason,
                                                       site.Deadline);
  if (!opened) {
    return Fail(
        Errorf("open mailbox fetch stream to %s: %w", target.ID.ToString(), opened.error()));
  }
  p2p::host::Stream& stream = opened->Stream;
  // For an exchange that breaks off midway: the reset ends the stream at once, where a close would
  // look like a regular finish.
  auto fail = [&](const Error& err) -> Result<FetchOutcome> {
    (void)stream.Reset();
    return Fail(err);
  };
  protocol::TransportPacket packet = packetOf(protocol::kPacketKindMailboxFetch);
  packet.MailboxFetchMember = request;
  // The sending side stays open: the acknowledgement follows on it.
  if (auto w = connectivity::writeJSONToStream(stream, packet, false); !w) {
    return fail(Errorf("encode mailbox fetch packet: %w", w.error()));
  }
  connectivity::PacketReader reader = connectivity::PacketReader::OverStream(stream);
  // The read is bounded, so the size of the answer is not left to the other side.
  auto response = connectivity::decodeMailboxFetchResponse(
      reader, connectivity::kMailboxFetchResponseReadBound);
  if (!response) return fail(Errorf("decode mailbox fetch response: %w", response.error()));
  // A refusal is a complete answer, so the stream is closed in the ordinary way and not reset.
  if (!response->Error.empty()) {
    (void)stream.Close();
    return Fail(Errorf("mailbox fetch rejected: %s", response->Error));
  }
  FetchOutcome out;
  std::vector<std::string> acknowledged;
  // Each message is imported before the acknowledgement is built, so that it names only those
  // whose import asked for it. Acknowledging and handing on are separate decisions: a message may
  // have either, both or neither.
  for (const auto& message : response->Messages) {
    FetchedImport imported = parts_.mailbox->ImportFetched(ctx, message);
    if (imported.Acknowledge) acknowledged.push_back(message.MessageID);
    if (imported.Processed) out.Processed.push_back(std::move(*imported.Processed));
  }
  // Sent even when no message is to be acknowledged; this last write also ends the sending side
  // that the request left open.
  auto ack = connectivity::mailboxFetchAckPacket(request, acknowledged);
  if (auto w = connectivity::writeJSONToStream(stream, ack, true); !w) {
    return fail(Errorf("encode mailbox fetch ack: %w", w.error()));
  }
  (void)stream.Close();
  // Counts the ids acknowledged, which need not equal the number of processed records.
  out.Acknowledged = static_cast<int>(acknowledged.size());
  return out;
}

}  // namespace norvex::mailbox
