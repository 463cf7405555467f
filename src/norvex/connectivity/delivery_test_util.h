#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/test_util.h"
#include "norvex/base/testing/eventually.h"
#include "norvex/connectivity/codec.h"
#include "norvex/connectivity/resolver.h"
#include "norvex/connectivity/service.h"
#include "norvex/connectivity/stream_sites.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/messages/messages.h"
#include "norvex/messages/messages_test_util.h"
#include "p2p/host/host_test_util.h"

namespace norvex::connectivity::fixtures {

// A DHT stand-in backed by a map: a fingerprint's advertised hints, or the lookup's failure.
class MapResolver final : public Resolver {
 public:
  void Set(std::string fingerprint, std::vector<std::string> hints) {
    std::lock_guard lock(mu_);
    hints_[std::move(fingerprint)] = std::move(hints);
  }
  void FailWith(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }

  Result<dht::VerifiedMailboxAdvertisement> ResolveMailbox(const Context&, std::string_view,
                                                           std::string_view) override {
    return Fail(NewError("no mailbox advertisement found"));
  }
  Result<dht::VerifiedPeerAdvertisement> ResolvePeer(const Context&,
                                                     std::string_view fingerprint) override {
    std::lock_guard lock(mu_);
    if (fail_) return Fail(*fail_);
    auto it = hints_.find(std::string(fingerprint));
    if (it == hints_.end()) return Fail(NewError("peer advertisement not found"));
    dht::VerifiedPeerAdvertisement ad;
    ad.Fingerprint = it->first;
    ad.Signed.Payload.Fingerprint = it->first;
    ad.Signed.Payload.AddressHints = it->second;
    return ad;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> hints_;
  std::optional<Error> fail_;
};

// One profile on the network: a store and identity of its own (seed n), a loopback host with
// the same key, so that its peer id names its fingerprint, and a connectivity service.
struct Node {
  Node(const std::string& name, uint8_t seed, Resolver* resolver, Clock& clock = SystemClock())
      : clock(clock) {
    auto opened = messages::testing::OpenProfile(name, seed);
    EXPECT_TRUE(opened) << opened.error().Text();
    profile = std::move(*opened);
    host = p2p::host::fixtures::makeHost(seed);
    start(resolver);
  }
  ~Node() { stop(); }

  void start(Resolver* resolver) {
    service = Service::Start(profile->Store.get(), nullptr, host.get(), resolver, profile->Identity,
                             clock);
    service->ConfigureStorageKey(profile->StorageKey);
  }
  void stop() {
    if (service) service->Close();
    service.reset();
  }

  const std::string& fingerprint() const { return profile->Identity.Fingerprint; }
  std::string hint() const {
    return host->ListenAddrs().front().ToString() + "/p2p/" + host->ID().String();
  }
  messages::Service messages() const {
    return messages::Service(*profile->Store, profile->StorageKey, clock);
  }
  // A message to peer, stored as pending, and its envelope.
  messages::StoredMessage send(const Node& peer, std::string_view text) const {
    auto contact = messages::GetConversationContact(kCtx, *profile->Store, profile->StorageKey,
                                                    peer.fingerprint());
    EXPECT_TRUE(contact) << contact.error().Text();
    auto sent = messages().SendDirect(kCtx, profile->Identity, *contact, text);
    EXPECT_TRUE(sent) << sent.error().Text();
    return *sent;
  }
  messages::StoredMessage row(std::string_view messageID) const {
    auto found = messages().LookupMessageByID(kCtx, messageID);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : messages::StoredMessage{};
  }
  std::vector<Event> events() const { return service->DrainEvents(); }

  Clock& clock;
  std::unique_ptr<messages::testing::Profile> profile;
  std::unique_ptr<p2p::host::Host> host;
  std::shared_ptr<Service> service;
};

// Opens a raw stream of the direct-message protocol from host to peer, writes bytes (closing
// the sending side unless told not to) and reads what comes back: the answer, or the error
// that ended the read (a reset).
inline Result<std::string> rawExchange(p2p::host::Host& from, const Node& to,
                                       std::string_view bytes, bool closeWrite = true) {
  if (auto r = from.Connect(kCtx, to.host->ID(), to.host->ListenAddrs()); !r) {
    return Fail(r.error());
  }
  auto stream = from.NewStream(p2p::host::fixtures::within(std::chrono::seconds(5)), to.host->ID(),
                               kProtocolDM);
  if (!stream) return Fail(stream.error());
  (void)stream->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!bytes.empty()) {
    if (auto r = stream->Write(AsBytes(bytes)); !r) return Fail(r.error());
  }
  if (closeWrite) (void)stream->CloseWrite();
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = stream->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

// The receiver notes and reports an envelope after its answer is on the way, so the sender
// may look before that: wait for what the test expects, at most five seconds.
inline const Eventually eventually(std::chrono::seconds(5));

inline std::string packetText(const protocol::TransportPacket& packet) {
  return ToJSON(packet).dump() + "\n";
}

inline protocol::TransportPacket directPacket(const protocol::DirectMessageEnvelope& envelope) {
  protocol::TransportPacket p;
  p.Version = protocol::kTransportPacketVersion;
  p.Kind = std::string(protocol::kPacketKindDirectMessage);
  p.DirectMessage = envelope;
  return p;
}

}  // namespace norvex::connectivity::fixtures
