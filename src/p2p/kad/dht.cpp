#include "p2p/kad/dht.h"

namespace p2p::kad {

struct DHT::Core {
  host::Host& host;
  DHTOptions options;
};

norvex::Result<std::unique_ptr<DHT>> DHT::Create(host::Host& host, DHTOptions options) {
  return std::unique_ptr<DHT>(new DHT(std::make_shared<Core>(host, std::move(options))));
}
DHT::DHT(std::shared_ptr<Core> core) : core_(std::move(core)) {}
DHT::~DHT() { Close(); }
norvex::Result<void> DHT::Bootstrap(const norvex::Context&) {
  return norvex::Fail(ErrNoPeersInTable);
}
norvex::Result<void> DHT::PutValue(const norvex::Context&, std::string_view, norvex::ByteView) {
  return norvex::Fail(ErrNoPeersInTable);
}
norvex::Result<norvex::Bytes> DHT::GetValue(const norvex::Context&, std::string_view) {
  return norvex::Fail(ErrNoPeersInTable);
}
size_t DHT::RoutingTableSize() const { return 0; }
std::string DHT::Protocol() const { return core_->options.protocolPrefix + "/kad/1.0.0"; }
DHTStats DHT::Stats() const { return {}; }
void DHT::Close() {}

}  // namespace p2p::kad
