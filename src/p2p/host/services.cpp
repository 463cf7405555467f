#include "p2p/host/services.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/random.h"

namespace p2p::host {
namespace {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;
using namespace std::chrono_literals;

// Identify and push streams, from opening to the remote's end.
constexpr auto kIdentifyTimeout = 5s;
// A ping server waits this long for the next payload before it gives up on the stream.
constexpr auto kPingIdle = 60s;
constexpr size_t kPingSize = 32;
// Ping streams of one peer served at once: the ping protocol's own rule.
constexpr size_t kPingStreamsPerPeer = 2;
// Identify work: an entry per identified connection, or per peer for a push. The queue has no
// bound of its own, so no connection goes unidentified; the connections bound it.
constexpr size_t kIdentifyThreads = 4;

// Fills buf completely; false at a clean end before the first byte.
Result<bool> readFull(Stream& s, const norvex::Context& ctx, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(ctx, buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      if (got == 0) return false;
      return Fail(Errorf("read: stream ended after %d of %d bytes", got, buf.size()));
    }
    got += *n;
  }
  return true;
}

// Whether a connection's local address is one of the listening sockets (the same transport and
// port, and the same IP unless the socket listens on any): what a peer saw of a connection from
// another socket, such as an ephemeral dial socket, tells nothing of where we can be reached.
bool onListenSocket(const std::vector<Multiaddr>& listen, const Multiaddr& local) {
  const auto l = local.Components();
  return std::any_of(listen.begin(), listen.end(), [&](const Multiaddr& m) {
    const auto p = m.Components();
    if (p.empty() || p.size() != l.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      const norvex::ByteView a = p[i].RawValue(), b = l[i].RawValue();
      const bool any = i == 0 && std::all_of(a.begin(), a.end(), [](uint8_t x) { return x == 0; });
      if (p[i].Code() != l[i].Code() ||
          (!any && !std::equal(a.begin(), a.end(), b.begin(), b.end()))) {
        return false;
      }
    }
    return true;
  });
}

// The interface address sa with the rest of a listen address after its IP ("/tcp/<port>",
// "/udp/<port>/quic-v1").
std::optional<Multiaddr> fromSockaddr(const sockaddr* sa, const std::string& rest) {
  char text[INET6_ADDRSTRLEN] = {};
  std::string ma;
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    ma = std::string("/ip4/") + text;
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // Link-local addresses need a zone to be dialled, which peers cannot use.
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) return std::nullopt;
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    ma = std::string("/ip6/") + text;
  } else {
    return std::nullopt;
  }
  auto m = Multiaddr::Parse(ma + rest);
  if (!m) return std::nullopt;
  return *m;
}

}  // namespace

std::vector<Multiaddr> ExpandUnspecified(const std::vector<Multiaddr>& listen) {
  std::vector<Multiaddr> out;
  ifaddrs* ifs = nullptr;
  bool haveIfs = false;
  for (const Multiaddr& m : listen) {
    const auto parts = m.Components();
    const auto unspecified = [&](uint64_t code) {
      if (parts.size() < 2 || parts[0].Code() != code) return false;
      const norvex::ByteView ip = parts[0].RawValue();
      return std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
    };
    const bool any4 = unspecified(multiformats::kProtoIP4);
    const bool any6 = unspecified(multiformats::kProtoIP6);
    const bool port =
        m.PortForProtocol(multiformats::kProtoTCP) || m.PortForProtocol(multiformats::kProtoUDP);
    if ((!any4 && !any6) || !port) {
      if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
      continue;
    }
    std::string rest;
    for (size_t i = 1; i < parts.size(); ++i) rest += parts[i].ToString();
    if (!haveIfs) {
      haveIfs = true;
      if (getifaddrs(&ifs) != 0) ifs = nullptr;
    }
    for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
      if (i->ifa_addr->sa_family != (any4 ? AF_INET : AF_INET6)) continue;
      auto a = fromSockaddr(i->ifa_addr, rest);
      if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
    }
  }
  if (ifs != nullptr) freeifaddrs(ifs);
  return out;
}

Services::Services(const Options& options, PeerID self)
    : self_(std::move(self)),
      publicKey_(options.identity.Public().Marshal()),
      agentVersion_(options.agentVersion),
      announceAddrs_(options.announceAddrs),
      peerstore_(std::make_shared<peerstore::Peerstore>()),
      pool_(norvex::TaskGroupOptions{.MaxThreads = kIdentifyThreads}) {
  if (options.forceReachability != ForcedReachability::kNone) {
    events_.Emit(LocalReachabilityChanged{options.forceReachability == ForcedReachability::kPublic
                                              ? Reachability::kPublic
                                              : Reachability::kPrivate});
  }
}

Services::~Services() { Stop(); }

Loop::Hooks Services::Hooks() {
  // On the loop thread, where its listen addresses may be read.
  return {.peerstore = peerstore_, .connected = [this](uint64_t conn, const ConnInfo& info) {
            identifyConn(conn, info.remotePeer,
                         loop_ && onListenSocket(loop_->Addrs(), info.localAddr));
          }};
}

void Services::Attach(std::shared_ptr<Loop> loop) {
  loop_ = std::move(loop);
  // Ping and identify are served on the loop: a thread per idle stream would let a few peers
  // hold the handler pool.
  loop_->serveOnLoop(std::string(identify::kProtocolID),
                     {.echoBlock = 0,
                      .announce = [this](const ConnInfo& conn) { return ourMessage(conn); },
                      .maxPerPeer = 0,
                      .idle = kIdentifyTimeout,
                      .receive = {},
                      .receiveLimit = 0});
  loop_->serveOnLoop(std::string(identify::kPushProtocolID),
                     {.echoBlock = 0,
                      .announce = {},
                      .maxPerPeer = 0,
                      .idle = kIdentifyTimeout,
                      .receive =
                          [this](const ConnInfo& conn, norvex::Bytes data) {
                            queue([this, peer = conn.remotePeer, data = std::move(data)] {
                              auto msg = identify::Decode(data);
                              if (msg) (void)apply(peer, *msg, true);
                            });
                          },
                      .receiveLimit = identify::kMaxStreamBytes});
  loop_->serveOnLoop(std::string(kPingProtocol), {.echoBlock = kPingSize,
                                                  .announce = {},
                                                  .maxPerPeer = kPingStreamsPerPeer,
                                                  .idle = kPingIdle,
                                                  .receive = {},
                                                  .receiveLimit = 0});
  std::lock_guard lock(mu_);
  protocols_.insert(std::string(identify::kProtocolID));
  protocols_.insert(std::string(identify::kPushProtocolID));
  protocols_.insert(std::string(kPingProtocol));
}

void Services::Stop() {
  pool_.Close();
  events_.Close();
}

bool Services::queue(std::move_only_function<void()> task) {
  return pool_.Go([task = std::move(task)](const norvex::Context&) mutable { task(); }).has_value();
}

std::vector<Multiaddr> Services::Addrs() const {
  std::vector<Multiaddr> out = loop_ ? ExpandUnspecified(loop_->Addrs()) : std::vector<Multiaddr>{};
  for (const Multiaddr& a : announceAddrs_) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  std::lock_guard lock(mu_);
  for (const auto& [source, addrs] : extraAddrs_) {
    for (const Multiaddr& a : addrs) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

void Services::SetExtraAddrs(std::string source, std::vector<Multiaddr> addrs) {
  {
    std::lock_guard lock(mu_);
    auto it = extraAddrs_.find(source);
    if (addrs.empty()) {
      if (it == extraAddrs_.end()) return;
      extraAddrs_.erase(it);
    } else {
      if (it != extraAddrs_.end() && it->second == addrs) return;
      extraAddrs_[std::move(source)] = std::move(addrs);
    }
  }
  queuePush();
}

std::vector<identify::ObservedAddrs::Entry> Services::Observed() const {
  std::lock_guard lock(mu_);
  return observed_.Entries();
}

Result<norvex::Bytes> Services::ourMessage(const ConnInfo& conn) const {
  identify::Message m{.protocolVersion = std::string(identify::kProtocolVersion),
                      .agentVersion = agentVersion_,
                      .publicKey = publicKey_,
                      .listenAddrs = Addrs()};
  if (!conn.remoteAddr.Empty()) m.observedAddr = conn.remoteAddr;
  {
    std::lock_guard lock(mu_);
    m.protocols.assign(protocols_.begin(), protocols_.end());
  }
  return identify::Encode(m);
}

Result<void> Services::apply(const PeerID& peer, const identify::Message& m, bool push) {
  if (m.publicKey) {
    auto key = crypto::UnmarshalPublicKey(*m.publicKey);
    if (!key) return Fail(Errorf("identify: public key: %w", key.error()));
    if (PeerIDFromKey(*key) != peer) {
      return Fail(norvex::NewError("identify: public key does not match the connection's peer"));
    }
    if (auto r = peerstore_->AddPubKey(peer, *key); !r) return r;
  } else if (!push) {
    return Fail(norvex::NewError("identify: no public key"));
  }
  std::vector<Multiaddr> addrs;
  for (const Multiaddr& a : m.listenAddrs) {
    auto [transport, id] = a.SplitPeer();
    if (!transport.Empty() && (!id || *id == peer)) addrs.push_back(std::move(transport));
  }
  peerstore_->AddAddrs(peer, addrs, peerstore::kAddressTTL);
  // A push may carry only what changed; an empty list there means nothing new.
  if (!push || !m.protocols.empty()) peerstore_->SetProtocols(peer, m.protocols);
  // Over a relayed connection the peer sees the relay, which says nothing of our own address.
  if (!push && m.observedAddr && !IsCircuitAddr(*m.observedAddr)) {
    std::lock_guard lock(mu_);
    observed_.Record(*m.observedAddr);
  }
  events_.Emit(
      PeerIdentified{peer, peerstore_->Protocols(peer), push ? std::nullopt : m.observedAddr});
  return {};
}

// On the loop thread, from its connected hook; the stream opens once the hook returned.
void Services::identifyConn(uint64_t conn, const PeerID& peer, bool observable) {
  if (!loop_) return;
  loop_->Post([this, loop = loop_.get(), conn, peer, observable] {
    loop->fetchOn(conn, std::string(identify::kProtocolID), identify::kMaxStreamBytes,
                  kIdentifyTimeout, [this, peer, observable](Result<norvex::Bytes> data) {
                    if (!data) return;  // nothing to apply: reset, closed or too slow
                    queue([this, peer, observable, data = std::move(*data)] {
                      identified(peer, data, observable);
                    });
                  });
  });
}

void Services::identified(const PeerID& peer, const norvex::Bytes& data, bool observable) {
  auto msg = identify::Decode(data);
  if (!msg) return;
  if (!observable) msg->observedAddr.reset();
  (void)apply(peer, *msg, false);
}

void Services::pushTo(const PeerID& peer) {
  norvex::CancelScope ctx(norvex::Context::Background(), kIdentifyTimeout);
  auto s = loop_->Call<Stream>(ctx, [loop = loop_.get(), peer](auto op) {
    loop->newStream(std::move(op), peer, std::string(identify::kPushProtocolID), true);
  });
  if (s) {
    auto msg = ourMessage(s->Conn());
    if (msg && s->Write(ctx, *msg)) {
      (void)s->Close();
    } else {
      (void)s->Reset();
    }
  }
}

void Services::queuePush() {
  if (!loop_) return;
  {
    std::lock_guard lock(mu_);
    if (pushQueued_) return;  // the queued one reads the protocols when it runs
    pushQueued_ = true;
  }
  bool queued = queue([this] {
    {
      std::lock_guard lock(mu_);
      pushQueued_ = false;
    }
    auto conns = loop_->Call<std::vector<ConnInfo>>(
        norvex::Context::Background(),
        [loop = loop_.get()](auto op) { loop->listConns(std::move(op), std::nullopt); });
    if (!conns) return;
    std::unordered_set<PeerID> peers;
    for (const ConnInfo& c : *conns) peers.insert(c.remotePeer);
    for (const PeerID& p : peers) queue([this, p] { pushTo(p); });
  });
  if (!queued) {
    std::lock_guard lock(mu_);
    pushQueued_ = false;
  }
}

void Services::ProtocolSet(const std::string& protocol) {
  bool added;
  {
    std::lock_guard lock(mu_);
    added = protocols_.insert(protocol).second;
  }
  if (added) queuePush();
}

void Services::ProtocolRemoved(const std::string& protocol) {
  bool removed;
  {
    std::lock_guard lock(mu_);
    removed = protocols_.erase(protocol) > 0;
  }
  if (removed) queuePush();
}

Result<norvex::Duration> Services::Ping(const norvex::Context& ctx, const PeerID& peer) {
  auto s = loop_->Call<Stream>(ctx, [loop = loop_.get(), peer](auto op) {
    loop->newStream(std::move(op), peer, std::string(kPingProtocol), false);
  });
  if (!s) return Fail(Errorf("ping: %w", s.error()));
  const norvex::Bytes payload = norvex::RandomBytes(kPingSize);
  std::array<uint8_t, kPingSize> back;
  const auto start = norvex::Context::Clock::now();
  if (auto w = s->Write(ctx, payload); !w) return Fail(Errorf("ping: %w", w.error()));
  auto full = readFull(*s, ctx, back);
  const auto rtt = norvex::Context::Clock::now() - start;
  if (!full) return Fail(Errorf("ping: %w", full.error()));
  if (!*full) return Fail(Errorf("ping: %w", ErrStreamClosed));
  if (!std::equal(back.begin(), back.end(), payload.begin())) {
    (void)s->Reset();
    return Fail(ErrPingMismatch);
  }
  (void)s->Close();
  return std::chrono::duration_cast<norvex::Duration>(rtt);
}

}  // namespace p2p::host
