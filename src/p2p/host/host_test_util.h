#pragma once

// Hosts for the host package's tests: fixed identities, loopback listeners and an echo service.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

inline void serveEcho(Host& h) { ASSERT_TRUE(h.SetStreamHandler(std::string(kEcho), echo)); }

}  // namespace p2p::host::fixtures
