#pragma once

// Hosts for the host package's tests: fixed identities, loopback listeners and an echo service.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/host.h"

namespace p2p::host::fixtures {

inline crypto::PrivateKey key(uint8_t n) {
  std::vector<uint8_t> seed(crypto::PrivateKey::kSeedSize, n);
  return *crypto::PrivateKey::FromSeed(seed);
}

inline Multiaddr ma(const std::string& text) { return *Multiaddr::Parse(text); }

// A host of identity n listening on an IPv4 loopback port; tune adjusts its options first.
inline std::unique_ptr<Host> makeHost(uint8_t n, std::function<void(Options&)> tune = nullptr) {
  Options o{.identity = key(n), .listenAddrs = {ma("/ip4/127.0.0.1/tcp/0")}};
  if (tune) tune(o);
  auto h = Host::Create(std::move(o));
  EXPECT_TRUE(h) << h.error().Text();
  return h ? std::move(*h) : nullptr;
}

inline constexpr std::string_view kEcho = "/test/echo/1.0.0";
// Served by tests that keep streams open until the other side ends them.
inline constexpr std::string_view kHold = "/test/hold/1.0.0";

// Writes back what the stream brings until its end, then closes it.
inline void echo(Stream s) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = s.Read(buf);
    if (!n || *n == 0) break;
    if (!s.Write(std::span(buf).first(*n))) return;
  }
  (void)s.Close();
}

// The TCP port of the host's first listen address.
inline uint16_t portOf(const Host& h) {
  return *h.ListenAddrs().front().PortForProtocol(multiformats::kProtoTCP);
}

inline void serveEcho(Host& h) { ASSERT_TRUE(h.SetStreamHandler(std::string(kEcho), echo)); }

// A context that ends after d; its own timer ends it, so the cancel call is not needed.
inline norvex::Context within(norvex::Duration d) {
  auto [ctx, cancel] = norvex::WithTimeout(norvex::Context::Background(), d);
  (void)cancel;
  return ctx;
}

// Sends a short message on a new stream of the echo protocol and reads it back whole.
inline norvex::Result<void> echoOnce(Host& from, const PeerID& to,
                                     const norvex::Context& ctx = {}) {
  auto s = from.NewStream(ctx, to, kEcho);
  if (!s) return norvex::Fail(s.error());
  uint8_t msg[5] = {'h', 'e', 'l', 'l', 'o'};
  if (auto w = s->Write(ctx, msg); !w) return w;
  if (auto c = s->CloseWrite(); !c) return c;
  uint8_t back[8];
  size_t got = 0;
  for (;;) {
    auto n = s->Read(ctx, std::span(back).subspan(got));
    if (!n) return norvex::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got != 5 || !std::equal(msg, msg + 5, back)) return norvex::Fail(norvex::NewError("echo"));
  return {};
}

}  // namespace p2p::host::fixtures
