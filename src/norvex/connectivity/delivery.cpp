/*
 * Delivers a direct message to a peer and records how it went. DeliverDirect stores the attempt,
 * turns the fingerprint into candidates through resolvePeerAddrInfos and passes them to
 * deliverEnvelope, which builds a plan and runs it with a direct and a hole punch step. The direct
 * step takes the candidates one by one, connects, and exchanges one packet on a stream of its own;
 * only a valid ack counts as delivery. The hint provider and the punch function are copied under
 * mu_ and called after it is released.
 */
#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/address_hints.h"
#include "norvex/connectivity/codec.h"
#include "norvex/connectivity/delivery_path.h"
#include "norvex/connectivity/hole_punch_internal.h"
#include "norvex/connectivity/holepunch/direct.h"
#include "norvex/connectivity/service.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/identity/identity.h"
#include "norvex/messages/messages.h"
#include "p2p/host/peer.h"

namespace norvex::connectivity {
namespace {

// Whether the host holds a direct connection to the peer: a circuit through this node then
// reaches it over that connection (see withoutSelf).
std::function<bool(const p2p::host::PeerID&)> directlyConnected(p2p::host::Host& host) {
  // Holds a reference to the host, so it must not outlive it. The connections are looked up at
  // each call, not when the predicate is made.
  return [&host](const p2p::host::PeerID& peer) {
    const auto conns = host.ConnsToPeer(peer);
    return std::ranges::any_of(
        conns, [](const p2p::host::ConnInfo& c) { return holepunch::ConnIsDirect(&c); });
  };
}

const Error errResolverNotConfigured = NewError("direct delivery resolver is not configured");
const Error errNoDialableCandidates = NewError("no dialable peer candidates");
const Error errInvalidAck = NewError("invalid direct message ack");
const Error errAckMismatch = NewError("direct message ack mismatch");
const Error errRejected = NewError("direct message rejected");

// The hints that name the recipient: the peer id at the end (a circuit address's target, not
// its relay) must hold the recipient's key. A hint of another peer, from an edited cache file
// or a stranger's local announcement, would let that peer confirm the delivery. Hints that are
// not peer addresses at all stay, so that the resolution fails with their parse error.
std::vector<std::string> hintsOfPeer(const std::vector<std::string>& hints,
                                     std::string_view fingerprint) {
  std::vector<std::string> kept;
  for (const auto& hint : hints) {
    const std::string_view text = TrimSpace(hint);
    if (text.empty()) continue;
    auto addr = p2p::host::Multiaddr::Parse(text);
    if (addr) {
      // An address that parses but names no peer is kept as well; only one that names somebody
      // else is dropped.
      auto [transport, peer] = addr->SplitPeer();
      if (peer && !peerHoldsFingerprint(*peer, fingerprint)) continue;
    }
    kept.emplace_back(text);
  }
  return kept;
}

}  // namespace

// Merges the lists in order, trimmed and without blanks or repeats. The first occurrence sets the
// place, so earlier lists take precedence: {"a", "b"} and {" b", "c"} give a, b, c.
std::vector<std::string> orderedAddressHints(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& list : lists) {
    for (const auto& hint : list) {
      const std::string_view text = TrimSpace(hint);
      if (text.empty() || seen.contains(text)) continue;
      seen.emplace(text);
      out.emplace_back(text);
    }
  }
  return out;
}

Result<void> Service::DeliverDirect(const Context& ctx, std::string_view recipientFingerprint,
                                    const protocol::DirectMessageEnvelope& envelope) {
  auto messageID = messages::MessageID(envelope);
  if (!messageID) {
    noteDeliveryFailure(messageID.error());
    return Fail(messageID.error());
  }
  noteDeliveryAttempt(recipientFingerprint);
  // The attempt is stored before anything is sent; if that fails, nothing goes out.
  if (auto r = recordDeliveryAttempt(ctx, *messageID, clock_.Now()); !r) {
    noteDeliveryFailure(r.error());
    return Fail(r.error());
  }
  // Uses the background context and not ctx, so that a cancelled or expired delivery can still
  // write its failure. It serves only the failures from here on, once the attempt is on record.
  auto fail = [&](const Error& err) -> Result<void> {
    // The row keeps the failure for the retry passes; its own write error changes nothing.
    (void)markDeliveryFailed(Context::Background(), *messageID, err.Text());
    emitDeliveryUpdate(Context::Background(), recipientFingerprint, *messageID);
    return Fail(err);
  };
  // Checked here although resolvePeerAddrInfos can work with local hints alone: without a resolver
  // a direct delivery ends at this point.
  if (resolver_ == nullptr) {
    noteDeliveryFailure(errResolverNotConfigured);
    return fail(errResolverNotConfigured);
  }
  protocol::TransportPacket packet;
  packet.Version = protocol::kTransportPacketVersion;
  packet.Kind = std::string(protocol::kPacketKindDirectMessage);
  packet.DirectMessage = envelope;
  auto candidates = resolvePeerAddrInfos(ctx, recipientFingerprint);
  if (!candidates) {
    noteDeliveryFailure(candidates.error());
    return fail(candidates.error());
  }
  auto delivered = deliverEnvelope(ctx, recipientFingerprint, kOutcomeKindDM, packet, *candidates);
  if (!delivered) {
    // The punch noted its own failure; this outcome is the relay rung's.
    noteDeliveryFailureWithHolePunch(delivered.error(), false);
    return fail(delivered.error());
  }
  // The peer has already confirmed the message. If this write fails, the delivery is still
  // reported as failed; should a resend be answered as a duplicate, deliverEnvelopeToPeer counts
  // that as delivered.
  if (auto r = markDelivered(ctx, *messageID, delivered->At); !r) {
    noteDeliveryFailure(r.error());
    return fail(r.error());
  }
  emitDeliveryUpdate(ctx, recipientFingerprint, *messageID);
  noteDeliverySuccessAt(delivered->PeerID, delivered->Via, delivered->At);
  return {};
}

// Gathers hints from the local provider and the resolver, live ones first, and falls back to the
// cache only when both give none. Success always carries at least one candidate; an empty list
// becomes an error.
Result<std::vector<holepunch::AddrInfo>> Service::resolvePeerAddrInfos(
    const Context& ctx, std::string_view fingerprint) {
  LocalPeerHintsProvider provider;
  {
    std::lock_guard lock(mu_);
    provider = localHints_;
  }
  if (resolver_ == nullptr && !provider) return Fail(errResolverNotConfigured);
  // Filtered before anything is remembered: the merged list below goes to the cache.
  const std::vector<std::string> live =
      provider ? hintsOfPeer(provider(fingerprint), fingerprint) : std::vector<std::string>{};
  std::optional<Error> resolveErr;
  std::vector<std::string> advertised;
  if (resolver_ != nullptr) {
    // A resolver error is kept and not returned at once, because live or cached hints may still
    // do. It surfaces through none() when no candidate is left, and then takes the place of the
    // general message.
    auto ad = resolver_->ResolvePeer(ctx, fingerprint);
    if (ad) {
      advertised = hintsOfPeer(ad->Signed.Payload.AddressHints, fingerprint);
    } else {
      resolveErr = ad.error();
    }
  }
  std::vector<std::string> hints = orderedAddressHints({live, advertised});
  if (hints.empty()) hints = hintsOfPeer(cachedPeerHints(fingerprint), fingerprint);
  auto none = [&]() -> Error {
    if (resolveErr) return *resolveErr;
    return Errorf("peer %s has no dialable address hints", fingerprint);
  };
  if (hints.empty()) return Fail(none());
  rememberPeerHints(fingerprint, hints);
  auto candidates = addrInfosFromHints(hints);
  if (!candidates) return Fail(candidates.error());
  if (host_ != nullptr) {
    *candidates = withoutSelf(std::move(*candidates), host_->ID(), directlyConnected(*host_));
  }
  if (candidates->empty()) return Fail(none());
  return candidates;
}

// A shortcut around the resolver: when the host already holds an unlimited connection to one of
// the known candidates, the live and cached hints are enough, and all the candidates are returned,
// not just the connected one. Otherwise, as with an empty cache or hints that do not parse, it
// falls through to the full resolution.
Result<std::vector<holepunch::AddrInfo>> Service::connectedPeerAddrInfos(
    const Context& ctx, std::string_view fingerprint) {
  const std::vector<std::string> cached = hintsOfPeer(cachedPeerHints(fingerprint), fingerprint);
  if (host_ != nullptr && !cached.empty()) {
    LocalPeerHintsProvider provider;
    {
      std::lock_guard lock(mu_);
      provider = localHints_;
    }
    const std::vector<std::string> live =
        provider ? hintsOfPeer(provider(fingerprint), fingerprint) : std::vector<std::string>{};
    const std::vector<std::string> hints = orderedAddressHints({live, cached});
    auto candidates = addrInfosFromHints(hints);
    if (candidates) {
      *candidates = withoutSelf(std::move(*candidates), host_->ID(), directlyConnected(*host_));
      for (const auto& candidate : *candidates) {
        const auto conns = host_->ConnsToPeer(candidate.ID);
        if (std::ranges::any_of(conns, [](const p2p::host::ConnInfo& c) { return !c.limited; })) {
          rememberPeerHints(fingerprint, hints, false);
          return std::move(*candidates);
        }
      }
    }
  }
  return resolvePeerAddrInfos(ctx, fingerprint);
}

Result<attemptResult> Service::deliverEnvelope(const Context& ctx, std::string_view fingerprint,
                                               std::string_view kind,
                                               const protocol::TransportPacket& packet,
                                               const std::vector<holepunch::AddrInfo>& candidates) {
  const holepunch::Plan plan = holepunch::BuildPlan(candidates);
  holePunchDeliveryFn punch;
  {
    std::lock_guard lock(mu_);
    punch = holePunchDelivery_;
  }
  auto direct = [&](const Context& c, const std::vector<holepunch::AddrInfo>& list) {
    return deliverEnvelopeToAddrInfos(c, list, packet);
  };
  // Failures leave here marked as hole punch errors, so that they can be told from those of the
  // direct step; one that is already marked is not wrapped twice. With no punch function set, the
  // step fails in the same way.
  auto holePunch = [&](const Context& c, const holepunch::Plan& p) -> Result<attemptResult> {
    if (!punch) {
      return Fail(holePunchAttemptError(NewError("relay-assisted hole punch failed")));
    }
    auto punched = punch(c, kind, packet, p);
    if (!punched) {
      if (isHolePunchAttemptError(punched.error())) return punched;
      return Fail(holePunchAttemptError(punched.error()));
    }
    return punched;
  };
  return runPlanAttempts(ctx, fingerprint, direct, holePunch, plan);
}

// Tries the candidates in order and stops at the first that acknowledges the packet. A failed
// connection, a bad reply and even a rejection move on to the next, so the same packet may be sent
// more than once; only the last error is returned.
Result<attemptResult> Service::deliverEnvelopeToAddrInfos(
    const Context& ctx, const std::vector<holepunch::AddrInfo>& candidates,
    const protocol::TransportPacket& packet) {
  // This check also guarantees that last is set when the loop runs out, since each turn that does
  // not return stores an error.
  if (candidates.empty()) return Fail(errNoDialableCandidates);
  if (host_ == nullptr) return Fail(p2p::host::ErrHostClosed);
  std::optional<Error> last;
  for (const auto& candidate : candidates) {
    // A direct candidate is dialled at its address alone: the host's connect would settle for a
    // relayed connection when the dial fails, and the direct rung would then deliver over the
    // relay before the hole punch had its turn. A relay candidate is reached through its
    // circuits alone.
    const bool relayed = holepunch::isRelayCandidate(candidate);
    auto r = relayed ? connectThroughRelayCandidate(ctx, *host_, candidate)
                     : host_->DialDirect(ctx, candidate.ID, candidate.Addrs);
    // Only direct dials are noted, and under the first address alone even when the dial was given
    // several.
    if (!relayed && !candidate.Addrs.empty()) {
      noteHintDial(candidate.Addrs.front().ToString() + "/p2p/" + candidate.ID.ToString(),
                   static_cast<bool>(r));
    }
    if (!r) {
      last = Errorf("connect to %s: %w", candidate.ID.ToString(), r.error());
      continue;
    }
    auto delivered = deliverEnvelopeToPeer(ctx, candidate.ID, packet);
    if (delivered) return attemptResult{candidate.ID, delivered->AckAt, delivered->Via};
    last = delivered.error();
  }
  return Fail(*last);
}

Result<holePunchDelivery> Service::deliverEnvelopeToPeer(const Context& ctx,
                                                         const p2p::host::PeerID& peer,
                                                         const protocol::TransportPacket& packet) {
  auto answer =
      exchangeTransportPacket(ctx, peer, kDirectMessageDeliverySite, packet, kPacketReadBound);
  if (!answer) {
    return Fail(Errorf("direct message exchange with %s: %w", peer.ToString(), answer.error()));
  }
  const protocol::TransportPacket& reply = answer->Packet;
  if (reply.Version != protocol::kTransportPacketVersion ||
      reply.Kind != protocol::kPacketKindDirectMessageAck || !reply.DirectMessageAckMember) {
    return Fail(errInvalidAck);
  }
  const protocol::DirectMessageAck& ack = *reply.DirectMessageAckMember;
  // Keeps an ack for another message from confirming this one. The ids are compared only when the
  // packet carries a direct message whose id can be computed and is not empty.
  if (packet.DirectMessage) {
    auto id = messages::MessageID(*packet.DirectMessage);
    if (id && !id->empty() && *id != ack.MessageID) return Fail(errAckMismatch);
  }
  // A duplicate counts as success, so a resend can still end well. The peer's time is used when it
  // is positive: 7 becomes Unix second 7, while 0 or less gives way to the local clock.
  if (ack.Status == protocol::kAckAccepted || ack.Status == protocol::kAckDuplicate) {
    const Time at = ack.ReceivedAtUnix > 0 ? Time::FromUnix(ack.ReceivedAtUnix) : clock_.Now();
    return holePunchDelivery{at, answer->Path};
  }
  if (ack.Status == protocol::kAckRejected) {
    // Trimming only decides whether there is a text to report; the error carries it as the peer
    // sent it.
    if (const std::string_view text = TrimSpace(ack.Error); !text.empty()) {
      return Fail(Errorf("direct message rejected: %s", ack.Error));
    }
    return Fail(errRejected);
  }
  return Fail(Errorf("unexpected direct message ack status %q", ack.Status));
}

// One request and one answer on a stream of its own. Success closes the stream and a failed write
// or decode resets it, so neither path leaves it open.
Result<Service::exchangeAnswer> Service::exchangeTransportPacket(
    const Context& ctx, const p2p::host::PeerID& peer, const StreamSite& site,
    const protocol::TransportPacket& packet, int64_t readBound) {
  auto opened = openLimitedStream(ctx, peer, site.Protocol, site.Reason, site.Deadline);
  if (!opened) return Fail(opened.error());
  p2p::host::Stream& stream = opened->Stream;
  auto fail = [&](const Error& err) -> Result<exchangeAnswer> {
    (void)stream.Reset();
    return Fail(err);
  };
  if (auto r = writeJSONToStream(stream, packet, true); !r) return fail(r.error());
  PacketReader reader = PacketReader::OverStream(stream);
  // Zero or a negative bound selects kPacketReadBound, so a caller cannot switch the limit off
  // that way.
  auto answer = decodeTransportPacket(reader, readBound > 0 ? readBound : kPacketReadBound);
  if (!answer) return fail(answer.error());
  (void)stream.Close();
  return exchangeAnswer{std::move(opened->Path), std::move(*answer)};
}

}  // namespace norvex::connectivity
