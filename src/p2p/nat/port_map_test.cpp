/*
 * Runs PortMapper against a gateway kept in memory and checks what it asks of the gateway, what it
 * does to the host's addresses and what it logs. The finder in the options hands the mapper a
 * FakeGateway, whose calls land in a log that the test holds too. The mapper works on a thread of
 * its own, so the tests wait for WaitReady before they look, and both recorders are guarded by a
 * mutex. The renewal test moves a manual clock.
 */
#include "p2p/nat/port_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "p2p/host/host_test_util.h"

namespace p2p::nat {
namespace {

using host::fixtures::ma;
using host::fixtures::within;
using namespace std::chrono_literals;

// A gateway in memory that records what it was asked.
struct FakeGateway : Gateway {
  // Shared between the gateway and the test: the mapper owns the gateway, and the record must
  // still be there after Close.
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(std::string s) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(s));
    }
    // Returns a copy, so the caller compares it without holding the lock.
    std::vector<std::string> get() {
      std::lock_guard lock(mu);
      return calls;
    }
  };
  std::shared_ptr<Log> log;
  std::string external = "198.51.100.9";
  bool refuse = false;
  std::string Name() const override { return "fake"; }
  norvex::Result<norvex::IP> ExternalIP(const norvex::Context&) override {
    log->add("external");
    // Dereferenced unchecked, so external must parse; the case with an empty one finds no gateway
    // and does not come here.
    return *norvex::IP::Parse(external);
  }
  norvex::Result<Mapping> MapTCP(const norvex::Context&, uint16_t in, uint16_t ext,
                                 norvex::Duration lease) override {
    // External port first, then the internal one, then the lease in whole seconds: one hour is
    // written as 3600s.
    log->add(norvex::Sprintf("map %d->%d %ds", ext, in,
                             std::chrono::duration_cast<std::chrono::seconds>(lease).count()));
    // The refusal comes after the log entry, so a refused request is on record too.
    if (refuse) return norvex::Fail(norvex::NewError("ConflictInMappingEntry"));
    // Grants exactly the port and lease asked for, so the half-lease point follows from the test's
    // own options.
    return Mapping{.internalPort = in, .externalPort = ext, .lease = lease};
  }
  norvex::Result<void> UnmapTCP(const norvex::Context&, const Mapping& m) override {
    log->add(norvex::Sprintf("unmap %d", m.externalPort));
    return {};
  }
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    // The function holds a bare pointer to this object, so a Lines must be declared before the
    // mapper that logs to it and thus be destroyed after it.
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
};

bool has(const std::vector<host::Multiaddr>& addrs, const host::Multiaddr& a) {
  return std::find(addrs.begin(), addrs.end(), a) != addrs.end();
}

TEST(PortMapper, MapsTheListenPortRenewsAtHalfTheLeaseAndRemovesAtClose) {
  norvex::ManualClock clock;
  auto h = host::fixtures::makeHost(1);
  const uint16_t port = *h->ListenAddrs().front().PortForProtocol(multiformats::kProtoTCP);
  auto log = std::make_shared<FakeGateway::Log>();
  auto pm =
      PortMapper::Start(*h, {.lease = 1h,
                             .find =
                                 [log](const norvex::Context&) {
                                   // The log is captured by value, which keeps it alive for as
                                   // long as the mapper keeps the finder.
                                   auto g = std::make_unique<FakeGateway>();
                                   g->log = log;
                                   return norvex::Result<std::unique_ptr<Gateway>>(std::move(g));
                                 },
                             .clock = &clock});
  ASSERT_TRUE(pm);
  ASSERT_TRUE((*pm)->WaitReady(within(5s)));
  const auto mapped = ma(norvex::Sprintf("/ip4/198.51.100.9/tcp/%d", port));
  EXPECT_TRUE(has(h->Addrs(), mapped));
  ASSERT_EQ((*pm)->Mappings().size(), 1u);

  // Time may move only once the renewal timer is registered with the clock; WaitReady speaks for
  // the first attempt, not for the timer.
  clock.WaitForTimers(1);
  // Half of the one-hour lease is 30 minutes: at 29 nothing may be renewed, and one minute more
  // makes the renewal due.
  clock.Advance(29min);
  EXPECT_EQ((*pm)->Renewals(), 0u);
  clock.Advance(1min);
  // Advancing the clock only makes the renewal due; the worker does it in real time, so poll for
  // up to 500 times 10 ms, five seconds.
  for (int i = 0; i < 500 && (*pm)->Renewals() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*pm)->Renewals(), 1u);

  (*pm)->Close();
  EXPECT_FALSE(has(h->Addrs(), mapped));
  // The same text is expected twice, for the first mapping and its renewal. The external address
  // is asked for once, and Close adds the unmap.
  const std::string m = norvex::Sprintf("map %d->%d 3600s", port, port);
  EXPECT_EQ(log->get(),
            (std::vector<std::string>{"external", m, m, norvex::Sprintf("unmap %d", port)}));
}

TEST(PortMapper, NoGatewayARefusalOrASecondNATLeaveTheHostAsItWas) {
  struct Case {
    const char* name;
    bool found;
    std::string external;
    bool refuse;
    // A part of the one line the mapper is expected to log.
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"no gateway", false, "", false, "port mapping: no gateway: nothing answered"},
      {"refused", true, "198.51.100.9", true, "ConflictInMappingEntry"},
      {"private external address", true, "10.0.0.1", false, "another NAT stands in front"},
      {"unspecified external address", true, "0.0.0.0", false, "another NAT stands in front"},
  };
  for (const auto& c : cases) {
    auto h = host::fixtures::makeHost(2);
    // Taken before the mapper starts, so that the comparison below catches an added address as
    // well as a lost one.
    const auto before = h->Addrs();
    Lines lines;
    auto log = std::make_shared<FakeGateway::Log>();
    auto pm = PortMapper::Start(
        *h, {.find = [&](const norvex::Context&) -> norvex::Result<std::unique_ptr<Gateway>> {
               if (!c.found) return norvex::Fail(norvex::NewError("nothing answered"));
               auto g = std::make_unique<FakeGateway>();
               g->log = log;
               g->external = c.external;
               g->refuse = c.refuse;
               return std::unique_ptr<Gateway>(std::move(g));
             },
             .log = lines.sink()});
    ASSERT_TRUE(pm);
    ASSERT_TRUE((*pm)->WaitReady(within(5s)));
    EXPECT_EQ(h->Addrs(), before) << c.name;
    EXPECT_TRUE((*pm)->Mappings().empty()) << c.name;
    (*pm)->Close();
    std::lock_guard lock(lines.mu);
    // Exactly one line: a silent failure breaks the test just as a repeated message does.
    ASSERT_EQ(lines.lines.size(), 1u) << c.name;
    EXPECT_NE(lines.lines[0].find(c.logged), std::string::npos) << lines.lines[0];
  }
}

}  // namespace
}  // namespace p2p::nat
