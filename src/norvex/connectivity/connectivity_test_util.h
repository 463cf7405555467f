#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/testing/temp_dir.h"
#include "norvex/connectivity/mailbox_service.h"
#include "norvex/connectivity/service.h"
#include "norvex/records/local_identity.h"
#include "norvex/storage/sqlite/store.h"
#include "p2p/host/host_test_util.h"

namespace norvex::connectivity::fixtures {

// A mailbox service that serves nothing: its presence is all the connectivity service asks.
class FakeMailboxService final : public MailboxService {};

inline records::LocalIdentity localIdentity(std::string fingerprint) {
  records::LocalIdentity local;
  local.DisplayName = "Tester";
  local.Fingerprint = std::move(fingerprint);
  return local;
}

using norvex::TempDir;

// One peer of a test: a loopback host, a store in its own directory and a service over both.
struct Peer {
  explicit Peer(uint8_t n, bool withMailbox = false, Clock& clock = SystemClock())
      : host(p2p::host::fixtures::makeHost(n)) {
    auto opened =
        sqlite::Store::Open(Context::Background(), (dir.path() / "norvex.sqlite").string());
    EXPECT_TRUE(opened) << opened.error().Text();
    if (opened) store = std::move(*opened);
    service = Service::Start(store.get(), withMailbox ? &mailbox : nullptr, host.get(), nullptr,
                             localIdentity(std::string(32, static_cast<char>('a' + n))), clock);
  }
  ~Peer() {
    service->Close();
    host->Close();
  }

  // The hint that dials this peer's host.
  std::string hint() const {
    return host->ListenAddrs().front().ToString() + "/p2p/" + host->ID().String();
  }

  TempDir dir;
  FakeMailboxService mailbox;
  std::unique_ptr<p2p::host::Host> host;
  std::unique_ptr<sqlite::Store> store;
  std::shared_ptr<Service> service;
};

}  // namespace norvex::connectivity::fixtures
