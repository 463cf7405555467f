/*
 * Agrees with another peer on a moment at which both dial each other, and serves both ends of that
 * exchange. The initiator sends its candidate addresses and a start time, then checks that the ack
 * echoes its own peer ID and that time. The responder refuses or admits the request, and queues a
 * background punch only after its answer is written; that punch waits for the start and dials.
 * Admission, replacement and completion of punches meet in punchTasks_ and punchAccepted_, used
 * under mu_. The delivery method at the end runs a punch, sends the envelope and records whether
 * it went direct.
 */
#include <algorithm>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/codec.h"
#include "norvex/connectivity/delivery_path.h"
#include "norvex/connectivity/hole_punch_internal.h"
#include "norvex/connectivity/holepunch/candidates.h"
#include "norvex/connectivity/holepunch/direct.h"
#include "norvex/connectivity/holepunch/host.h"
#include "norvex/connectivity/holepunch/plan.h"
#include "norvex/connectivity/service.h"
#include "norvex/identity/identity.h"
#include "norvex/messages/messages.h"

namespace norvex::connectivity {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Error errMissingStart = NewError("missing coordinated start time");
const Error errStaleStart = NewError("coordinated start time is stale");
const Error errFutureStart = NewError("coordinated start time is too far in the future");
const Error errInvalidAck = NewError("invalid hole punch coordination ack");
const Error errAckTargetMismatch = NewError("hole punch coordination ack target peer mismatch");
const Error errAckStartMismatch = NewError("hole punch coordination ack start time mismatch");
const Error errRejected = NewError("hole punch coordination rejected");

constexpr std::string_view kMissingTarget = "missing target peer id";
constexpr std::string_view kTargetMismatch = "target peer id mismatch";
constexpr std::string_view kUnknownContact = "hole punch coordination requires a known contact";
constexpr std::string_view kTooManyPunches = "too many hole punches in progress";
constexpr std::string_view kRateLimited = "hole punch rate limit exceeded";

constexpr Duration kMinStartLead = milliseconds(200);
constexpr Duration kStaleTolerance = milliseconds(500);
constexpr Duration kMinHorizon = seconds(2);
// Limits on what a request can ask of the responder, whatever numbers it carries; the last of the
// four values stands in when neither the request nor the strategy gives a wait.
constexpr Duration kResponderMaxWait = seconds(10);
constexpr int kResponderMaxAttempts = 8;
constexpr Duration kResponderMaxInterval = seconds(1);
constexpr Duration kResponderDefaultWait = seconds(5);

// What a peer may ask of this node's responder: tasks at once in all, and accepted requests per
// peer within the window.
constexpr size_t kMaxPunchTasks = 8;
constexpr size_t kMaxAcceptedPerPeer = 8;
constexpr Duration kAcceptWindow = std::chrono::minutes(1);

// Rounds down to whole milliseconds: 1.9 ms becomes 1, and zero or negative becomes 0. In a
// request's wait or interval the responder reads 0 as not given and takes the strategy's default.
int64_t wholeMillis(Duration d) {
  return d > Duration::zero() ? std::chrono::duration_cast<milliseconds>(d).count() : 0;
}

// A peer's milliseconds, bounded before they become a duration so that no value overflows.
Duration clampedMillis(int64_t ms, Duration max) {
  return ms >= wholeMillis(max) ? max : Duration(milliseconds(ms));
}

// The responder's dials. Both sides dial at the same moment, and over TCP the two dials can
// meet as one connection on which each side believes it dialled: the initiator leads, so the
// responder's TCP dials take the listener's side of the handshake. QUIC connections know their
// roles by themselves.
class respondingHost final : public holepunch::Host {
 public:
  explicit respondingHost(p2p::host::Host& host) : host_(host) {}
  std::vector<p2p::host::ConnInfo> ConnsToPeer(const p2p::host::PeerID& peer) const override {
    return host_.ConnsToPeer(peer);
  }
  Result<void> Connect(const Context& ctx, const holepunch::AddrInfo& candidate) override {
    return host_.DialDirect(ctx, candidate.ID, candidate.Addrs,
                            {.respond = !holepunch::isUDPCandidate(candidate)});
  }

 private:
  p2p::host::Host& host_;
};

}  // namespace

// Adds the longer of the priming interval and 200 ms: an interval of 50 ms gives a start 200 ms
// ahead, one of 400 ms gives 400 ms. A zero time means now.
Time coordinatedHolePunchStartAt(Time at, const holePunchPolicy& policy, Clock& clock) {
  if (at.IsZero()) at = clock.Now();
  return at.Add(std::max(policy.PrimingInterval, kMinStartLead));
}

Time unixMillisTime(int64_t ms) { return ms <= 0 ? Time() : Time::FromUnixMilli(ms); }

Result<void> waitUntilHolePunchStart(const Context& ctx, Time start, Clock& clock) {
  if (start.IsZero()) return {};
  const Duration left = start.Sub(clock.Now());
  if (left <= Duration::zero()) return {};
  return clock.Sleep(ctx, left);
}

// Accepts starts from 500 ms before now up to the horizon, both ends included. With a 5 s wait and
// a 100 ms interval the horizon is 5 s; with a 1 s wait and a 1 s interval it is 4 s. The
// responder applies it to the request, the initiator again once the ack is in.
Result<void> validateHolePunchCoordinationTiming(Time now, Time start,
                                                 const holePunchPolicy& policy) {
  if (start.IsZero()) return Fail(errMissingStart);
  if (start.Before(now.Add(-kStaleTolerance))) return Fail(errStaleStart);
  const Duration horizon = std::max({policy.WaitTimeout, kMinHorizon, 4 * policy.PrimingInterval});
  if (start.After(now.Add(horizon))) return Fail(errFutureStart);
  return {};
}

// Turns the requester's numbers into a bounded policy. Missing ones come from the strategy's
// defaults, which pass through the same limits. A request for 60 s, 50 attempts and 5 s between
// them becomes 10 s, 8 attempts and 1 s.
holePunchPolicy coordinationPolicy(const protocol::HolePunchCoordination& request) {
  const holePunchPolicy def = defaultHolePunchPolicyForStrategy(request.Strategy);
  holePunchPolicy p;
  p.WaitTimeout = request.WaitTimeoutMs > 0
                      ? clampedMillis(request.WaitTimeoutMs, kResponderMaxWait)
                      : def.WaitTimeout;
  if (p.WaitTimeout <= Duration::zero()) p.WaitTimeout = kResponderDefaultWait;
  p.WaitTimeout = std::min(p.WaitTimeout, kResponderMaxWait);
  // Zero is a real choice here, no priming at all, which makes performCoordinatedPunch dial each
  // direct candidate once; only a negative number selects the default.
  const int64_t attempts =
      request.PrimingAttempts >= 0 ? request.PrimingAttempts : int64_t{def.PrimingAttempts};
  p.PrimingAttempts = static_cast<int>(std::clamp<int64_t>(attempts, 0, kResponderMaxAttempts));
  p.PrimingInterval = request.PrimingIntervalMs > 0
                          ? clampedMillis(request.PrimingIntervalMs, kResponderMaxInterval)
                          : def.PrimingInterval;
  if (p.PrimingAttempts == 0) p.PrimingInterval = Duration::zero();
  p.PrimingInterval = std::min(p.PrimingInterval, kResponderMaxInterval);
  return p;
}

// Initiator's half of the exchange. An empty result without an error means there was nothing to
// coordinate: no host, no responder ID or no candidates of its own. A filled one has passed all
// the checks on the ack below.
Result<holePunchCoordinateResult> Service::coordinateHolePunch(const Context& ctx,
                                                               const p2p::host::PeerID& responder,
                                                               std::string_view strategy,
                                                               const holePunchPolicy& policy) {
  if (host_ == nullptr || responder.ToBytes().empty()) return holePunchCoordinateResult{};
  std::vector<protocol::HolePunchCandidate> own = selfPunchCandidates();
  if (own.empty()) return holePunchCoordinateResult{};

  const Time now = clock_.Now();
  const Time start = coordinatedHolePunchStartAt(now, policy, clock_);
  protocol::HolePunchCoordination request;
  request.Version = protocol::kHolePunchCoordinationVersion;
  request.Strategy = std::string(TrimSpace(strategy));
  request.SenderFingerprint = localIdentity().Fingerprint;
  // The target is the peer the responder is to dial, hence this node's own ID. The responder
  // compares it with the peer at the far end of the stream, and the ack must echo it.
  request.TargetPeerID = host_->ID().ToString();
  request.CandidateHints = holepunch::holePunchCandidateAddresses(own);
  request.Candidates = std::move(own);
  request.StartAtUnixMs = start.UnixMilli();
  request.WaitTimeoutMs = wholeMillis(policy.WaitTimeout);
  request.PrimingAttempts = policy.PrimingAttempts;
  request.PrimingIntervalMs = wholeMillis(policy.PrimingInterval);
  request.RequestedAtUnix = now.Unix();
  protocol::TransportPacket packet;
  packet.Version = protocol::kTransportPacketVersion;
  packet.Kind = std::string(protocol::kPacketKindHolePunchCoordination);
  packet.HolePunchCoordination = protocol::ToJSON(request);

  const StreamSite& site = kHolePunchCoordinationSite;
  auto opened = openLimitedStream(ctx, responder, site.Protocol, site.Reason, site.Deadline);
  if (!opened) {
    return Fail(Errorf("open hole punch coordination stream to %s: %w", responder.ToString(),
                       opened.error()));
  }
  p2p::host::Stream& stream = opened->Stream;
  if (auto w = writeJSONToStream(stream, packet, true); !w) {
    (void)stream.Reset();
    return Fail(Errorf("encode hole punch coordination: %w", w.error()));
  }
  PacketReader reader = PacketReader::OverStream(stream);
  auto reply = decodeTransportPacket(reader, kPacketReadBound);
  if (!reply) {
    (void)stream.Reset();
    return Fail(Errorf("decode hole punch coordination ack: %w", reply.error()));
  }
  const bool overLoopback = connIsLoopback(stream.Conn());
  (void)stream.Close();  // the answer is in; a failed close changes nothing of it

  if (reply->Kind != protocol::kPacketKindHolePunchCoordinationAck ||
      !reply->HolePunchCoordinationAck) {
    return Fail(errInvalidAck);
  }
  protocol::HolePunchCoordinationAck ack;
  if (auto d = protocol::FromJSON(*reply->HolePunchCoordinationAck, ack); !d) {
    return Fail(Errorf("decode hole punch coordination ack: %w", d.error()));
  }
  if (TrimSpace(ack.TargetPeerID) != host_->ID().ToString()) return Fail(errAckTargetMismatch);
  if (ack.Status != protocol::kHolePunchAccepted) {
    if (const std::string_view why = TrimSpace(ack.Error); !why.empty()) {
      return Fail(Errorf("hole punch coordination rejected: %s", why));
    }
    return Fail(errRejected);
  }
  if (ack.StartAtUnixMs != request.StartAtUnixMs) return Fail(errAckStartMismatch);
  // The exchange took time of its own. With the shortest lead of 200 ms and 500 ms of tolerance,
  // an ack that is checked more than 700 ms after now was taken is stale, and the punch is given
  // up.
  if (auto t = validateHolePunchCoordinationTiming(clock_.Now(), start, policy); !t) {
    return Fail(Errorf("invalid hole punch coordination ack timing: %w", t.error()));
  }
  auto candidates = coordinationAckAddrInfos(responder, ack, overLoopback);
  if (!candidates) {
    return Fail(Errorf("decode hole punch coordination ack candidates: %w", candidates.error()));
  }
  holePunchCoordinateResult result;
  result.Candidates = std::move(*candidates);
  if (ack.AcceptedAtUnix > 0) result.AcceptedAt = Time::FromUnix(ack.AcceptedAtUnix);
  result.StartAt = start;
  return result;
}

// A packet without a request, or with one that does not decode, gets a reset and no ack, as there
// is no target or start to echo.
void Service::handleHolePunchCoordinationPacket(p2p::host::Stream& stream,
                                                const protocol::TransportPacket& packet) {
  protocol::HolePunchCoordination request;
  if (!packet.HolePunchCoordination ||
      !protocol::FromJSON(*packet.HolePunchCoordination, request)) {
    (void)stream.Reset();
    return;
  }
  handleHolePunchCoordination(stream, request);
}

// Returns nothing when the requester may proceed. Each refusal carries the same text, so an absent
// store, a fingerprint the peer does not hold and an unlisted contact look alike to the requester.
std::optional<std::string> Service::holePunchRequesterRefusal(
    const p2p::host::PeerID& remote, const protocol::HolePunchCoordination& request) {
  // Only a peer this profile knows may make it dial: anyone else could point it at chosen
  // addresses, over and over, through any relay.
  const std::string sender = identity::NormalizeFingerprint(request.SenderFingerprint);
  if (store_ == nullptr || sender.empty() || !peerHoldsFingerprint(remote, sender)) {
    return std::string(kUnknownContact);
  }
  // A stranger, the usual sender of a refused request, is told apart by one statement.
  auto listed = messages::ConversationPeerListed(Context::Background(), *store_, sender);
  if (!listed || !*listed) return std::string(kUnknownContact);
  auto contact =
      messages::GetConversationContact(Context::Background(), *store_, storageKey(), sender);
  if (!contact || identity::NormalizeFingerprint(contact->Fingerprint) != sender) {
    return std::string(kUnknownContact);
  }
  return std::nullopt;
}

// Runs the checks in a fixed order, and the first refusal stands: known contact, target,
// candidates, timing, then admission. Admission comes last because it uses up one of the peer's
// eight places per minute and may replace its running punch, which a request that fails an earlier
// check must not do.
void Service::handleHolePunchCoordination(p2p::host::Stream& stream,
                                          const protocol::HolePunchCoordination& request) {
  const p2p::host::PeerID remote = stream.RemotePeer();
  const bool overLoopback = connIsLoopback(stream.Conn());
  protocol::HolePunchCoordinationAck ack;
  ack.Candidates = selfPunchCandidates();
  ack.CandidateHints = holepunch::holePunchCandidateAddresses(ack.Candidates);
  ack.TargetPeerID = std::string(TrimSpace(request.TargetPeerID));
  ack.Status = std::string(protocol::kHolePunchAccepted);
  ack.AcceptedAtUnix = clock_.Now().Unix();
  ack.StartAtUnixMs = request.StartAtUnixMs;

  std::optional<std::string> refusal = holePunchRequesterRefusal(remote, request);
  if (!refusal && ack.TargetPeerID.empty()) refusal = std::string(kMissingTarget);
  if (!refusal && (remote.ToBytes().empty() || ack.TargetPeerID != remote.ToString())) {
    refusal = std::string(kTargetMismatch);
  }
  if (!refusal) {
    if (auto infos = coordinationAddrInfos(remote, request, overLoopback); !infos) {
      refusal = infos.error().Text();
    }
  }
  if (!refusal) {
    auto timing = validateHolePunchCoordinationTiming(
        clock_.Now(), unixMillisTime(request.StartAtUnixMs), coordinationPolicy(request));
    if (!timing) refusal = timing.error().Text();
  }
  uint64_t task = 0;
  if (!refusal) {
    auto admitted = admitPunchTask(remote);
    if (admitted) {
      task = *admitted;
    } else {
      refusal = admitted.error().Text();
    }
  }
  if (refusal) {
    ack.Status = std::string(protocol::kHolePunchRejected);
    ack.Error = *refusal;
  }

  protocol::TransportPacket answer;
  answer.Version = protocol::kTransportPacketVersion;
  answer.Kind = std::string(protocol::kPacketKindHolePunchCoordinationAck);
  answer.HolePunchCoordinationAck = protocol::ToJSON(ack);
  // If the answer cannot be written, the initiator does not learn that its start was accepted, so
  // the admitted task is released instead of started. Its entry in the peer's one-minute count
  // stays.
  if (auto w = writeJSONToStream(stream, answer, true); !w) {
    (void)stream.Reset();
    if (task != 0) endPunchTask(remote, task);
    return;
  }
  if (task != 0) startPunchTask(remote, task, request, overLoopback);
}

// Reserves a place for the peer and returns the task's ID without starting anything;
// startPunchTask or endPunchTask must follow, or the place stays taken.
Result<uint64_t> Service::admitPunchTask(const p2p::host::PeerID& peer) {
  const std::string key = peer.ToString();
  const auto now = clock_.SteadyNow();
  std::vector<CancelFunc> cancel;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Times are appended in order, so expired ones sit at the front. An entry exactly one minute
    // old is already dropped, and refused requests are not added.
    auto& accepted = punchAccepted_[key];
    while (!accepted.empty() && now - accepted.front() >= kAcceptWindow) accepted.pop_front();
    if (accepted.size() >= kMaxAcceptedPerPeer) return Fail(NewError(std::string(kRateLimited)));
    auto running = punchTasks_.find(key);
    // A peer that already has a punch may pass even when eight are running, because it replaces
    // its own and the total stays the same.
    if (running == punchTasks_.end() && punchTasks_.size() >= kMaxPunchTasks) {
      return Fail(NewError(std::string(kTooManyPunches)));
    }
    accepted.push_back(now);
    id = ++punchTaskSeq_;
    // A newer request of the same peer supersedes its running punch.
    if (running != punchTasks_.end()) {
      cancel.push_back(std::move(running->second.cancel));
      punchTasks_.erase(running);
    }
    auto [ctx, stop] = WithCancel(punchGroup_.GroupContext());
    punchTasks_.emplace(key, punchTask{id, std::move(ctx), std::move(stop)});
  }
  // Called once mu_ is released, so whatever the cancellation sets off can take the lock itself.
  for (auto& c : cancel) c();
  return id;
}

// Does nothing when the ID no longer matches. That lets a superseded punch finish late without
// removing the newer one stored under the same peer.
void Service::endPunchTask(const p2p::host::PeerID& peer, uint64_t id) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = punchTasks_.find(peer.ToString());
    if (it == punchTasks_.end() || it->second.id != id) return;
    cancel = std::move(it->second.cancel);
    punchTasks_.erase(it);
  }
  if (cancel) cancel();
}

void Service::startPunchTask(const p2p::host::PeerID& peer, uint64_t id,
                             const protocol::HolePunchCoordination& request, bool allowLoopback) {
  // The context is copied under the lock because a newer request may have replaced this task since
  // admission; in that case nothing is queued.
  Context ctx;
  {
    std::lock_guard lock(mu_);
    auto it = punchTasks_.find(peer.ToString());
    if (it == punchTasks_.end() || it->second.id != id) return;
    ctx = it->second.ctx;
  }
  // Captures by value, since the stream handler may return before the punch ends. The work runs on
  // the task's own ctx, so a newer request can cancel this punch alone.
  auto queued = punchGroup_.Go([this, peer, id, request, allowLoopback, ctx](const Context&) {
    performCoordinatedPunch(ctx, peer, request, allowLoopback);
    endPunchTask(peer, id);
  });
  if (!queued) endPunchTask(peer, id);
}

void Service::performCoordinatedPunch(const Context& ctx, const p2p::host::PeerID& peer,
                                      const protocol::HolePunchCoordination& request,
                                      bool allowLoopback) {
  if (host_ == nullptr || peer.ToBytes().empty()) return;
  auto infos = coordinationAddrInfos(peer, request, allowLoopback);
  if (!infos || infos->empty()) return;
  const holepunch::Plan plan = holepunch::BuildPlan(*infos);
  const holePunchPolicy policy = coordinationPolicy(request);
  // One deadline covers the wait and the dials together: with 10 s and a start 8 s ahead, about 2
  // s remain for dialling.
  CancelScope bounded(ctx, policy.WaitTimeout);
  if (!waitUntilHolePunchStart(bounded, unixMillisTime(request.StartAtUnixMs), clock_)) return;
  respondingHost host(*host_);
  if (policy.PrimingAttempts > 0) {
    const size_t dials =
        holepunch::PrimeCandidates(bounded, &host, plan.PunchCandidates(), policy.PrimingAttempts,
                                   policy.PrimingInterval, clock_);
    noteHolePunchPriming(dials);
    return;
  }
  // Reached only with zero priming attempts: one dial per direct candidate, stopping before the
  // next one once the deadline or a newer request has ended the context.
  for (const auto& candidate : plan.DirectCandidates()) {
    if (bounded.Ctx().Err()) return;
    (void)host.Connect(bounded, candidate);  // only the NAT mappings the dials leave matter
  }
}

// Sends one envelope over a freshly punched path. Success requires that the delivery itself
// reports the direct path; a punch that ran but whose message failed or went another way is
// recorded as a failure, wrapped by holePunchAttemptError.
Result<attemptResult> Service::deliverEnvelopeViaHolePunch(const Context& ctx,
                                                           std::string_view kind,
                                                           const protocol::TransportPacket& packet,
                                                           const holepunch::Plan& plan) {
  holePunchOps& ops = holeOps();
  auto run = runHolePunch(ctx, ops, plan);
  if (!run) return Fail(run.error());
  auto delivered = ops.Deliver(ctx, run->PeerID, packet);
  if (!delivered) {
    const Error err = *holePunchDeliverError(run->Strategy, run->RelayPath, run->AckCandidates,
                                             delivered.error());
    noteHolePunchFailureAt(plan.Peer, run->Strategy, run->RelayPath, err, Time());
    rewriteRecentOutcomeForKind(kind, "failed", run->Strategy, run->RelayPath, err.Text());
    return Fail(holePunchAttemptError(err));
  }
  if (delivered->Via == kPathDirect) {
    noteHolePunchSuccessAt(run->PeerID, run->Strategy, run->RelayPath, delivered->AckAt);
    rewriteRecentOutcomeForKind(kind, kPathHolePunched, run->Strategy, run->RelayPath, "");
    return attemptResult{run->PeerID, delivered->AckAt, std::string(kPathHolePunched)};
  }
  const Error err =
      holePunchNonDirectError(delivered->Via, run->Strategy, run->RelayPath, run->AckCandidates);
  noteHolePunchFailureAt(plan.Peer, run->Strategy, run->RelayPath, err, delivered->AckAt);
  rewriteRecentOutcomeForKind(kind, "failed", run->Strategy, run->RelayPath, err.Text());
  return Fail(holePunchAttemptError(err));
}

}  // namespace norvex::connectivity
