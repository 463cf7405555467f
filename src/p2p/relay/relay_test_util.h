#pragma once

// Hosts and an echo check for the relay package's tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <vector>

#include "norvex/base/format.h"
#include "p2p/host/host.h"
#include "p2p/host/host_test_util.h"

namespace p2p::relay::fixtures {

// The peer id of identity n.
inline host::PeerID peer(uint8_t n) { return host::PeerIDFromKey(host::fixtures::key(n).Public()); }

// A host of identity n on 127.0.0.<ip>, so that a relay sees it at that address.
inline std::unique_ptr<host::Host> hostAt(uint8_t n, int ip) {
  return host::fixtures::makeHost(n, [ip](host::Options& o) {
    o.listenAddrs = {host::fixtures::ma(norvex::Sprintf("/ip4/127.0.0.%d/tcp/0", ip))};
  });
}

// Writes n bytes and reads them back on another thread; the reader's error first, then the
// writer's, or none when all came back in order.
inline norvex::Result<void> echoBytes(host::Stream& s, size_t n) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  auto writer = std::async(std::launch::async, [&]() -> norvex::Result<void> {
    for (size_t off = 0; off < n; off += 100'000) {
      auto w = s.Write(std::span(data).subspan(off, std::min<size_t>(100'000, n - off)));
      if (!w) return w;
    }
    return s.CloseWrite();
  });
  std::vector<uint8_t> back;
  std::vector<uint8_t> buf(64 << 10);
  norvex::Result<void> res;
  for (;;) {
    auto r = s.Read(buf);
    if (!r) {
      res = norvex::Fail(r.error());
      break;
    }
    if (*r == 0) break;
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
  }
  auto w = writer.get();
  if (!res) return res;
  if (!w) return w;
  if (back != data) return norvex::Fail(norvex::NewError("echo differs"));
  return {};
}

}  // namespace p2p::relay::fixtures
