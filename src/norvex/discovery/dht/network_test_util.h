#pragma once

// A loopback network of DHT services for the tests of the service: each node its own fixed
// identity, listening on 127.0.0.1 with a port the system chooses, all bootstrapping off the
// first.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/format.h"
#include "norvex/base/task_group.h"
#include "norvex/base/testing/eventually.h"
#include "norvex/config/config.h"
#include "norvex/discovery/dht/advertisements_test_util.h"
#include "norvex/discovery/dht/service.h"
#include "p2p/host/host.h"
#include "p2p/kad/message.h"

namespace norvex::dht::testing {

// Whether a condition holds within 10 s, asked every 2 ms.
inline const Eventually eventually(std::chrono::seconds(10));

inline p2p::multiformats::Multiaddr ma(const char* text) {
  return *p2p::multiformats::Multiaddr::Parse(text);
}

inline config::Config NodeConfig(std::vector<std::string> bootstrap = {}) {
  config::Config cfg;
  cfg.Discovery.DhtEnabled = true;
  cfg.Discovery.DhtNamespace = "norvex/v1";
  cfg.Discovery.DhtBootstrap = std::move(bootstrap);
  return cfg;
}

inline StartOptions Loopback(Clock& clock = SystemClock()) {
  return StartOptions{.clock = &clock, .listenAddrs = {"/ip4/127.0.0.1/tcp/0"}};
}

// The service's first listen address, ending in its /p2p/ id: a bootstrap entry for others.
inline std::string DialAddr(const Service& s) {
  auto addrs = s.State().ListenAddresses;
  return addrs.empty() ? std::string() : addrs.front();
}

struct Node {
  identity::LocalIdentity id;
  std::shared_ptr<Service> svc;
};

// n services; node 0 starts alone, the others then start at once, bootstrapping off it.
class Network {
 public:
  explicit Network(size_t n, Clock& clock = SystemClock()) {
    nodes.resize(n);
    for (size_t i = 0; i < n; ++i) {
      nodes[i].id = MakeIdentity(Sprintf("node%d", i), static_cast<uint8_t>(i + 1));
    }
    if (n == 0) return;
    start(0, {}, clock);
    const std::string first = DialAddr(*nodes[0].svc);
    EachNode(1, [&](size_t i) { start(i, {first}, clock); });
  }
  ~Network() {
    EachNode(0, [&](size_t i) {
      if (nodes[i].svc) (void)nodes[i].svc->Close();
    });
  }

  // Runs fn(i) for every node from the first given on, all at once, and returns when all did.
  template <class Fn>
  void EachNode(size_t from, Fn fn) {
    TaskGroup group(TaskGroupOptions{.MaxThreads = nodes.size()});
    for (size_t i = from; i < nodes.size(); ++i) {
      ASSERT_TRUE(group.Go([&fn, i](const Context&) { fn(i); }));
    }
    group.Close();
  }

  std::vector<Node> nodes;

 private:
  void start(size_t i, std::vector<std::string> bootstrap, Clock& clock) {
    auto s = Service::Start(Context::Background(), NodeConfig(std::move(bootstrap)), nodes[i].id,
                            Loopback(clock));
    ASSERT_TRUE(s) << s.error().Text();
    nodes[i].svc = std::move(*s);
  }
};

// A peer to send raw requests to: its id and addresses.
struct RawPeer {
  p2p::multiformats::PeerID id;
  std::vector<p2p::multiformats::Multiaddr> addrs;
};
inline RawPeer PeerOf(const p2p::host::Host& h) { return {h.ID(), h.ListenAddrs()}; }

// One request straight to one peer, as any DHT client could send it; the peer's reply.
inline Result<p2p::kad::Message> RawRequest(p2p::host::Host& from, const RawPeer& to,
                                            p2p::kad::MessageType type, const std::string& key,
                                            const std::string& value = "") {
  CancelScope ctx(Context::Background(), std::chrono::seconds(10));
  if (auto c = from.Connect(ctx, to.id, to.addrs); !c) return Fail(c.error());
  auto s = from.NewStream(ctx, to.id, "/norvex/kad/1.0.0");
  if (!s) return Fail(s.error());
  p2p::kad::Message msg;
  msg.type = type;
  msg.key = Bytes(key.begin(), key.end());
  if (type == p2p::kad::MessageType::kPutValue) {
    msg.record = p2p::kad::Record{msg.key, Bytes(value.begin(), value.end()), {}};
  }
  std::vector<uint8_t> frame;
  p2p::kad::AppendFrame(frame, msg);
  if (auto w = s->Write(ctx, frame); !w) return Fail(w.error());
  p2p::kad::FrameReader reader;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto next = reader.Next();
    if (!next) return Fail(next.error());
    if (*next) {
      (void)s->Close();
      return std::move(**next);
    }
    auto n = s->Read(ctx, buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(NewError("no reply"));
    reader.Feed(std::span(buf).first(*n));
  }
}

inline Result<void> RawPut(p2p::host::Host& from, const RawPeer& to, const std::string& key,
                           const std::string& value) {
  auto reply = RawRequest(from, to, p2p::kad::MessageType::kPutValue, key, value);
  if (!reply) return Fail(reply.error());
  return {};
}

// The record the peer serves for key itself.
inline std::string RawGet(p2p::host::Host& from, const RawPeer& to, const std::string& key) {
  auto reply = RawRequest(from, to, p2p::kad::MessageType::kGetValue, key);
  if (!reply || !reply->record) return "";
  return std::string(AsText(reply->record->value));
}

}  // namespace norvex::dht::testing
