/*
 * Serves mailbox streams: a peer either deposits one envelope or fetches what is stored for it.
 * handleMailboxStream reads the request under a time limit and passes it to the store or the fetch
 * handler. A deposit goes to the service, and its outcome is sent back as an acknowledgement. A
 * fetch is checked in order against the connection's key, the served owners and the lease
 * credential; then a size-bounded batch is sent and the fetcher's acknowledgement awaited.
 * Messages are deleted only after that acknowledgement, so a connection lost before it leaves them
 * stored.
 */
#include "norvex/connectivity/mailbox/server.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/codec.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/identity/identity.h"
#include "norvex/messages/messages.h"
#include "norvex/storage/sqlite/store.h"
#include "p2p/host/peer.h"

namespace norvex::mailbox {
namespace {

const Error errHostNotConfigured = NewError("host is not configured");

// These three texts are sent to the fetcher in the response's Error field.
constexpr std::string_view kOwnerMismatch = "owner authentication mismatch";
constexpr std::string_view kOwnerNotServed = "mailbox owner is not served here";
constexpr std::string_view kLeaseAuthRequired = "mailbox lease auth is required";
// What a depositing peer reads when this side's store failed; the detail stays here.
constexpr std::string_view kStorageFailure = "mailbox storage failure";

// Sets only version and kind; the caller must fill the member that belongs to the kind, as
// handleMailboxStream drops requests where the two do not match.
protocol::TransportPacket packetOf(std::string_view kind) {
  protocol::TransportPacket p;
  p.Version = protocol::kTransportPacketVersion;
  p.Kind = std::string(kind);
  return p;
}

// The size of a record as the stream codec writes it.
size_t encodedSize(const nlohmann::ordered_json& j) {
  auto text = CanonicalJSON(j);
  return text ? text->size() : 0;
}

// Reads the next packet, waiting at most wait on the clock for it.
template <class Decode>
auto readWithin(p2p::host::Stream& stream, Clock& clock, Duration wait, Decode decode) {
  // One context spans all reads of the packet, so wait limits the packet as a whole: a peer that
  // sends a byte at a time does not gain time with each byte.
  auto [waitCtx, endWait] = WithCancel(Context::Background());
  Timer timer = clock.AfterFunc(wait, endWait);
  connectivity::PacketReader reader(
      [&stream, &waitCtx](std::span<uint8_t> buf) { return stream.Read(waitCtx, buf); });
  auto got = decode(reader);
  endWait();
  return got;
}

}  // namespace

Server::Server(mailbox::Service& mailbox, p2p::host::Host* host, Clock& clock)
    : mailbox_(mailbox), host_(host), clock_(clock) {}

void Server::handleMailboxStream(p2p::host::Stream stream) {
  auto packet = readWithin(stream, clock_, kRequestWait, [](connectivity::PacketReader& reader) {
    return connectivity::decodeTransportPacket(reader, connectivity::kPacketReadBound);
  });
  if (!packet) {
    (void)stream.Reset();
    return;
  }
  // The kind is only what the peer wrote, so the body is tested as well before it is dereferenced.
  // A known kind without its body falls through to the reset.
  if (packet->Kind == protocol::kPacketKindMailboxFetch && packet->MailboxFetchMember) {
    const protocol::MailboxFetch& f = *packet->MailboxFetchMember;
    handleMailboxFetch(stream, f.OwnerFingerprint, f.Limit, f.LeaseAuth);
  } else if (packet->Kind == protocol::kPacketKindMailboxStore && packet->MailboxStoreMember &&
             packet->MailboxStoreMember->DirectMessage) {
    handleMailboxStore(stream, *packet->MailboxStoreMember->DirectMessage);
  } else {
    (void)stream.Reset();
    return;
  }
  (void)stream.Close();
}

void Server::handleMailboxStore(p2p::host::Stream& stream,
                                const protocol::DirectMessageEnvelope& envelope) {
  const Context ctx = Context::Background();
  auto id = messages::MessageID(envelope);
  protocol::TransportPacket reply = packetOf(protocol::kPacketKindMailboxStoreAck);
  protocol::MailboxStoreAck ack;
  // If no id can be computed the field stays empty, and the envelope still goes to StoreIncoming,
  // whose answer decides the status. "rejected" stands until that call has succeeded.
  ack.MessageID = id ? *id : "";
  ack.Status = "rejected";
  auto stored = mailbox_.StoreIncoming(ctx, stream.RemotePeer().ToString(), envelope);
  if (!stored) {
    // The service's refusals are the peer's to read; a failure of this side's store is not.
    ack.Error = IsError(stored.error(), sqlite::ErrStore) ? std::string(kStorageFailure)
                                                          : stored.error().Text();
    reply.MailboxStoreAckMember = ack;
    (void)connectivity::writeJSONToStream(stream, reply, true);
    return;
  }
  // The id the service stored under takes precedence over the one computed above.
  if (!stored->Stored.MessageID.empty()) ack.MessageID = stored->Stored.MessageID;
  // A duplicate is a success for the depositor, but its acknowledgement is given no storage time.
  if (stored->Duplicate) {
    ack.Status = "duplicate";
  } else {
    ack.Status = "stored";
    ack.StoredAtUnix = stored->Stored.StoredAt.Unix();
  }
  reply.MailboxStoreAckMember = ack;
  if (auto w = connectivity::writeJSONToStream(stream, reply, true); !w) (void)stream.Reset();
}

// Takes the key from the peerstore if it is known there and otherwise extracts it from the peer
// id. Without a host it fails, and handleMailboxFetch then refuses the fetch.
Result<std::string> Server::remotePeerFingerprint(const p2p::host::PeerID& peer) const {
  if (host_ == nullptr) return Fail(errHostNotConfigured);
  std::optional<p2p::crypto::PublicKey> key = host_->Peerstore().PubKey(peer);
  if (!key) {
    auto extracted = p2p::host::KeyFromPeerID(peer);
    if (!extracted) return Fail(Errorf("extract remote public key: %w", extracted.error()));
    key = *extracted;
  }
  // Every key of this stack is Ed25519; its raw bytes are the identity key's.
  return identity::FingerprintFromPublicKey(ByteView(key->Bytes()));
}

// Returns the text to send as refusal. A failed lookup counts as a refusal too, so a store error
// does not let a fetch through. Whether the owner is served at all is a separate question, which
// handleMailboxFetch puts to CanServeOwner first.
std::optional<std::string> Server::leaseRefusal(
    const Context& ctx, std::string_view owner,
    const std::optional<protocol::MailboxLeaseAuth>& auth) {
  auto served = mailbox_.LookupServedOwner(ctx, owner);
  if (!served) return served.error().Text();
  // Manual and invite grants need no credential, nor does an owner without a row, such as the
  // local one.
  if (!*served || (*served)->SourceKind != kSourceKindLease) return std::nullopt;
  if (!auth) return std::string(kLeaseAuthRequired);
  if (auto ok = mailbox_.VerifyTransportCredential(ctx, owner, *auth); !ok) {
    return ok.error().Text();
  }
  return std::nullopt;
}

void Server::handleMailboxFetch(p2p::host::Stream& stream, std::string_view ownerFingerprint,
                                int limit,
                                const std::optional<protocol::MailboxLeaseAuth>& leaseAuth) {
  const Context ctx = Context::Background();
  protocol::MailboxFetchResponse response;
  // The response repeats the owner as the fetcher wrote it, only trimmed; the checks and queries
  // use the normalised form.
  response.OwnerFingerprint = std::string(TrimSpace(ownerFingerprint));
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  // Can be used once, because it moves response away; that is why each call is also the return.
  auto refuse = [&](std::string text) {
    response.Error = std::move(text);
    protocol::TransportPacket reply = packetOf(protocol::kPacketKindMailboxFetchResponse);
    reply.MailboxFetchResponseMember = std::move(response);
    (void)connectivity::writeJSONToStream(stream, reply, true);
  };
  // The fetcher is who secured the connection, whatever it writes.
  auto fetcher = remotePeerFingerprint(stream.RemotePeer());
  if (!fetcher) return refuse(fetcher.error().Text());
  if (identity::NormalizeFingerprint(*fetcher) != owner) return refuse(std::string(kOwnerMismatch));
  auto served = mailbox_.CanServeOwner(ctx, owner);
  if (!served) return refuse(served.error().Text());
  if (!*served) return refuse(std::string(kOwnerNotServed));
  if (auto refusal = leaseRefusal(ctx, owner, leaseAuth)) return refuse(*refusal);
  auto rows = mailbox_.ListStoredForOwner(ctx, owner, limit);
  if (!rows) return refuse(rows.error().Text());

  protocol::TransportPacket reply = packetOf(protocol::kPacketKindMailboxFetchResponse);
  reply.MailboxFetchResponseMember = response;
  // The fetcher reads at most kMailboxFetchResponseReadBound: a response past it would fail
  // every fetch for good, so it takes what fits of the service's bound, and always the oldest.
  static_assert(kDefaultFetchResponseBytes == connectivity::kMailboxFetchResponseReadBound);
  // The smaller bound wins: the configured one can lower the response size but not raise it above
  // what the fetcher reads.
  const auto bound = static_cast<size_t>(
      std::min(mailbox_.Limits().FetchResponseBytes, connectivity::kMailboxFetchResponseReadBound));
  // Counts the envelope of the response before any message: its encoding without messages, one
  // more byte, and the 14 bytes of the messages key with its brackets. A reply of 200 bytes thus
  // starts at 215.
  size_t size =
      encodedSize(protocol::ToJSON(reply)) + 1 + std::string_view(",\"messages\":[]").size();
  std::vector<std::string> sent;
  for (const StoredEnvelope& row : *rows) {
    protocol::MailboxStoredMessage m{.MessageID = row.MessageID,
                                     .SenderFingerprint = row.SenderFingerprint,
                                     .RecipientFingerprint = row.RecipientFingerprint,
                                     .StoredAtUnix = row.StoredAt.Unix(),
                                     .DirectMessage = row.Envelope};
    // Each message after the first costs one byte more, for its comma. Starting from 215 with
    // messages of 300 bytes, the first brings the size to 515 and the second to 816; under a bound
    // of 800 only the first is sent.
    const size_t add = encodedSize(protocol::ToJSON(m)) + (sent.empty() ? 0 : 1);
    // The first message goes out whatever its size, since an empty response would leave it
    // blocking the queue. Stopping here, rather than trying smaller rows further on, keeps the
    // batch an unbroken run from the front.
    if (!sent.empty() && size + add > bound) break;
    size += add;
    sent.push_back(row.MessageID);
    reply.MailboxFetchResponseMember->Messages.push_back(std::move(m));
  }
  // The only write here that passes false: the exchange is not over, as the acknowledgement is
  // still to be read from this stream.
  if (auto w = connectivity::writeJSONToStream(stream, reply, false); !w) {
    (void)stream.Reset();
    return;
  }
  auto ack = readWithin(stream, clock_, kAckWait, [&](connectivity::PacketReader& reader) {
    return connectivity::decodeMailboxFetchAck(reader, owner,
                                               connectivity::kMailboxFetchAckReadBound);
  });
  // Without a readable acknowledgement nothing is deleted or deferred, so the same messages can be
  // offered again at the next fetch.
  if (!ack) return;
  applyMailboxFetchAck(ctx, owner, *ack, sent);
}

void Server::applyMailboxFetchAck(const Context& ctx, std::string_view ownerFingerprint,
                                  const std::optional<protocol::MailboxFetchAck>& ack,
                                  const std::vector<std::string>& sent) {
  if (!ack) return;
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  // The acknowledgement carries its own credential, checked afresh; the one from the fetch request
  // does not cover it. A refusal is silent, since the response has already been sent.
  if (leaseRefusal(ctx, owner, ack->LeaseAuth)) return;
  if (!ack->MessageIDs.empty()) {
    (void)mailbox_.DeleteStoredForOwner(ctx, owner, ack->MessageIDs);
  }
  // What the owner was sent and did not take goes behind its others, so that it never keeps
  // the newer ones from being fetched.
  const std::set<std::string, std::less<>> taken(ack->MessageIDs.begin(), ack->MessageIDs.end());
  // With a, b and c sent and a and c acknowledged, b is left and deferred. An acknowledgement that
  // names no ids defers the whole batch.
  std::vector<std::string> left;
  for (const auto& id : sent) {
    if (!taken.contains(id)) left.push_back(id);
  }
  if (!left.empty()) (void)mailbox_.DeferStoredForOwner(ctx, owner, left);
}

}  // namespace norvex::mailbox
