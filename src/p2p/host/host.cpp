/*
 * Gives callers on other threads a blocking interface to the host, whose connections and streams
 * are handled by a loop. Most methods post a lambda with Loop::Call, and the op passed to it
 * carries the result back; addresses, pings, events and the peer store are left to the shared
 * services. Connect and NewStream add a second attempt through a relay when the first fails and a
 * circuit dialer is set. Create wires loop and services together before the loop runs, and Close
 * ends them in that same order, loop first.
 */
#include "p2p/host/host.h"

#include <algorithm>

#include "p2p/host/loop.h"
#include "p2p/host/services.h"

namespace p2p::host {

namespace {

// Rejects bad options before anything is built, so a failed check leaves nothing to undo.
norvex::Result<void> checkOptions(const Options& o) {
  for (const Multiaddr& relay : o.staticRelays) {
    if (!relay.SplitPeer().second) {
      return norvex::Fail(norvex::Errorf("static relay %s: no /p2p/ peer id", relay.String()));
    }
  }
  if (o.maxConnections == 0 || o.maxConnectionsPerPeer == 0 || o.maxStreamsPerConnection == 0) {
    return norvex::Fail(norvex::NewError("connection and stream limits must be positive"));
  }
  // Equal values pass: with both at 4096 the options are accepted, with maxBufferedBytes at 4095
  // they are refused.
  if (o.maxBufferedBytes < o.maxStreamBuffer) {
    return norvex::Fail(norvex::Errorf("maxBufferedBytes (%d) is below maxStreamBuffer (%d)",
                                       o.maxBufferedBytes, o.maxStreamBuffer));
  }
  return {};
}

}  // namespace

norvex::Result<std::unique_ptr<Host>> Host::Create(Options options) {
  if (auto r = checkOptions(options); !r) {
    return norvex::Fail(norvex::Errorf("create libp2p host: %w", r.error()));
  }
  // The id and the services must be made while options is still intact, because Loop::Create takes
  // it by move. The services also come before the loop since they supply its hooks.
  PeerID id = PeerIDFromKey(options.identity.Public());
  auto services = std::make_shared<Services>(options, id);
  auto loop = Loop::Create(std::move(options), id, services->Hooks());
  if (!loop) return norvex::Fail(norvex::Errorf("create libp2p host: %w", loop.error()));
  // Attached before Run, so that the services already have the loop when it starts working.
  services->Attach(*loop);
  (*loop)->Run();
  return std::unique_ptr<Host>(new Host(std::move(*loop), std::move(services), std::move(id)));
}

Host::Host(std::shared_ptr<Loop> loop, std::shared_ptr<Services> services, PeerID id)
    : loop_(std::move(loop)), services_(std::move(services)), id_(std::move(id)) {}

// Runs Close again after an explicit Close, so both steps in there must bear being repeated.
Host::~Host() { Close(); }

std::vector<Multiaddr> Host::ListenAddrs() const { return loop_->Addrs(); }

std::vector<Multiaddr> Host::Addrs() const { return services_->Addrs(); }

void Host::SetExtraAddrs(std::string_view source, std::vector<Multiaddr> addrs) {
  services_->SetExtraAddrs(std::string(source), std::move(addrs));
}

norvex::Result<void> Host::Connect(const norvex::Context& ctx, const PeerID& peer,
                                   const std::vector<Multiaddr>& addrs) {
  auto direct = loop_->Call<void>(ctx, [loop = loop_.get(), peer, addrs](auto op) {
    loop->connect(std::move(op), peer, addrs);
  });
  // Without a dialer the direct result is final. Otherwise its error goes along, so that
  // connectRelayed can report it alone or together with the relay's.
  if (direct || !circuitDialer()) return direct;
  return connectRelayed(ctx, peer, addrs, direct.error());
}

// A relay is tried only if the caller allows limited connections, a dialer is set and the peer has
// no connection at all. ConnsToPeer also returns an empty list when its own call fails, which
// counts as no connection here.
norvex::Result<Stream> Host::NewStream(const norvex::Context& ctx, const PeerID& peer,
                                       std::string_view protocol, const NewStreamOptions& options) {
  // Used for both attempts; each call makes its own string of protocol, so the task does not lean
  // on the caller's view.
  auto open = [&] {
    return loop_->Call<Stream>(ctx, [loop = loop_.get(), peer, protocol = std::string(protocol),
                                     limited = options.allowLimited](auto op) {
      loop->newStream(std::move(op), peer, protocol, limited);
    });
  };
  auto s = open();
  // A stream that failed on a connection says nothing of what a circuit would bring.
  if (s || !options.allowLimited || !circuitDialer() || !ConnsToPeer(peer).empty()) return s;
  // No addresses are passed, so only circuit addresses from the peer store can be used.
  if (auto relayed = connectRelayed(ctx, peer, {}, s.error()); !relayed) {
    return norvex::Fail(relayed.error());
  }
  // One more attempt, now that a relayed connection was made; its result is returned as it is,
  // success or failure.
  return open();
}

norvex::Result<void> Host::SetStreamHandler(std::string protocol, StreamHandler handler,
                                            HandlerOptions options) {
  auto shared = std::make_shared<StreamHandler>(std::move(handler));
  std::shared_ptr<const FirstMessage> first;
  // Without this option first stays null, and the loop receives that null pointer.
  if (options.firstMessage) {
    first = std::make_shared<const FirstMessage>(std::move(*options.firstMessage));
  }
  auto r = loop_->Call<void>(norvex::Context::Background(),
                             [loop = loop_.get(), protocol, shared, first](auto op) {
                               // setHandler is not given the op, so the lambda settles it itself;
                               // that is what lets the waiting Call finish.
                               loop->setHandler(protocol, shared, first);
                               op->Settle({});
                             });
  // The services hear of the protocol only once the loop has its handler, and not at all if the
  // call failed.
  if (r) services_->ProtocolSet(protocol);
  return r;
}

norvex::Result<void> Host::RemoveStreamHandler(std::string_view protocol) {
  auto r = loop_->Call<void>(norvex::Context::Background(),
                             [loop = loop_.get(), protocol = std::string(protocol)](auto op) {
                               loop->removeHandler(protocol);
                               op->Settle({});
                             });
  // Reported after the handler is gone, the same order as when one is set.
  if (r) services_->ProtocolRemoved(std::string(protocol));
  return r;
}

std::vector<ConnInfo> Host::Conns() const {
  auto r = loop_->Call<std::vector<ConnInfo>>(
      norvex::Context::Background(),
      [loop = loop_.get()](auto op) { loop->listConns(std::move(op), std::nullopt); });
  // An empty list can mean no connections or a failed call; callers cannot tell the two apart.
  return r ? std::move(*r) : std::vector<ConnInfo>{};
}

size_t Host::BufferedBytes() const {
  auto r = loop_->Call<size_t>(norvex::Context::Background(), [loop = loop_.get()](auto op) {
    loop->bufferedBytes(std::move(op));
  });
  // Zero likewise stands for a failed call as well as for nothing buffered.
  return r ? *r : 0;
}

size_t Host::StreamCount() const {
  auto r = loop_->Call<size_t>(norvex::Context::Background(),
                               [loop = loop_.get()](auto op) { loop->streamCount(std::move(op)); });
  return r ? *r : 0;
}

std::vector<ConnInfo> Host::ConnsToPeer(const PeerID& peer) const {
  auto r = loop_->Call<std::vector<ConnInfo>>(
      norvex::Context::Background(),
      [loop = loop_.get(), peer](auto op) { loop->listConns(std::move(op), peer); });
  return r ? std::move(*r) : std::vector<ConnInfo>{};
}

std::vector<PeerID> Host::Peers() const {
  // Pairing each id with its text gives a stable order by that text. Sorting also puts duplicates
  // side by side, which unique needs: connections to B, A and B come out as A, B.
  std::vector<std::pair<std::string, PeerID>> named;
  for (const ConnInfo& c : Conns()) named.emplace_back(c.remotePeer.String(), c.remotePeer);
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::vector<PeerID> out;
  for (auto& [text, id] : named) out.push_back(std::move(id));
  return out;
}

norvex::Result<void> Host::ClosePeer(const PeerID& peer) {
  return loop_->Call<void>(norvex::Context::Background(), [loop = loop_.get(), peer](auto op) {
    loop->closePeer(std::move(op), peer);
  });
}

norvex::Result<norvex::Duration> Host::Ping(const norvex::Context& ctx, const PeerID& peer) {
  return services_->Ping(ctx, peer);
}

peerstore::Peerstore& Host::Peerstore() const { return services_->Peerstore(); }

std::vector<identify::ObservedAddrs::Entry> Host::ObservedAddrs() const {
  return services_->Observed();
}

EventBus& Host::Events() const { return services_->Events(); }

void Host::Close() {
  loop_->Close();
  services_->Stop();
}

}  // namespace p2p::host
