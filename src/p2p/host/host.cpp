#include "p2p/host/host.h"

#include "p2p/host/loop.h"

namespace p2p::host {

norvex::Result<std::unique_ptr<Host>> Host::Create(Options options) {
  PeerID id = PeerIDFromKey(options.identity.Public());
  auto loop = Loop::Start(std::move(options), id);
  if (!loop) return norvex::Fail(loop.error());
  return std::unique_ptr<Host>(new Host(std::move(*loop), std::move(id)));
}

Host::Host(std::shared_ptr<Loop> loop, PeerID id) : loop_(std::move(loop)), id_(std::move(id)) {}

Host::~Host() { Close(); }

std::vector<Multiaddr> Host::Addrs() const { return loop_->Addrs(); }

norvex::Result<void> Host::Connect(const norvex::Context& ctx, const PeerID& peer,
                                   const std::vector<Multiaddr>& addrs) {
  return loop_->Call<void>(
      ctx, [l = loop_.get(), peer, addrs](auto op) { l->connect(std::move(op), peer, addrs); });
}

norvex::Result<Stream> Host::NewStream(const norvex::Context& ctx, const PeerID& peer,
                                       std::string_view protocol) {
  return loop_->Call<Stream>(ctx, [l = loop_.get(), peer, p = std::string(protocol)](auto op) {
    l->newStream(std::move(op), peer, p);
  });
}

norvex::Result<void> Host::SetStreamHandler(std::string protocol, StreamHandler handler) {
  auto shared = std::make_shared<StreamHandler>(std::move(handler));
  return loop_->Call<void>(norvex::Context::Background(),
                           [l = loop_.get(), p = std::move(protocol), shared](auto op) {
                             l->setHandler(p, shared);
                             op->Settle({});
                           });
}

norvex::Result<void> Host::RemoveStreamHandler(std::string_view protocol) {
  return loop_->Call<void>(norvex::Context::Background(),
                           [l = loop_.get(), p = std::string(protocol)](auto op) {
                             l->removeHandler(p);
                             op->Settle({});
                           });
}

void Host::Close() { loop_->Close(); }

}  // namespace p2p::host
