#pragma once

// Real programs on a local network segment, for the tests that follow what users live through:
// restarts, idle time, churn. How to use it:
//
//   life::Segment seg(3);                    // three program namespaces on one bridge
//   if (!seg.ok) GTEST_SKIP() << seg.why;     // no root, no `ip netns`
//   life::Program& a = seg.program(0);        // 10.88.0.2, profile in seg.dir()/p0
//   a.configure([](config::Config& c) { c.Discovery.MdnsEnabled = false; });  // while stopped
//   ASSERT_TRUE(a.start()) << a.why();        // waits for the program's network to run
//   ASSERT_TRUE(life::makeContacts(a, b));    // invite, request, accept, both sides agree
//   auto sent = a.call({{"cmd", "send"}, {"to", b.fingerprint()}, {"text", "hi"}});
//   EXPECT_TRUE(life::waitFor([&] { return b.hasInbound(a.fingerprint(), "hi"); }, 5s));
//   a.stop();  a.kill();  a.restart();        // the profile directory stays across all three
//   a.cpuSeconds();  seg.udpDatagrams();      // what the program burnt, what the segment carried
//
// The topology: a bridge namespace with br0 (multicast snooping off, so mDNS floods as on a
// switch) and, for each program i, a namespace of its own joined to br0 by a veth pair, eth0 at
// 10.88.0.(i+2)/24, loopback up, no route anywhere else. Namespace names begin with kPrefix, then
// the process id, so two runs coexist and what a killed run leaves is removed by the next one
// (tests/nat/netns_fixture.h does the bookkeeping for both fixtures).
//
// Each program is tests/life/life_peer: the application object started as `dovavarod --headless`
// starts it, every setting as shipped except what reaches off the segment (no public bootstrap
// peers, STUN servers or static relays: there is no route out), driven through one JSON line per
// request on its stdin (life_peer.cpp lists the commands; add one there when a test needs it).
// Its stderr goes to <profile>/../p<i>.stderr; the profile's own log is log().
//
// Waiting: every wait takes a bound and polls a state; there are no sleeps for luck. CI runs on
// two cores under the sanitizers, so bounds are generous and a test measures what it asserts on.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/json.h"
#include "norvex/config/config.h"

namespace life {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Polls cond every 50 ms until it holds or limit passes; whether it held.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);

class Segment;

// One program: its namespace, its profile directory (kept across stops), the running child.
class Program {
 public:
  Program(Segment& segment, int index);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int index() const { return index_; }
  const std::string& ns() const { return ns_; }
  // The segment address of eth0.
  std::string address() const;
  const fs::path& dir() const { return dir_; }

  // Edits the profile's config.json (made with the segment defaults on first use); only while
  // the program is stopped.
  bool configure(const std::function<void(norvex::config::Config&)>& edit);
  // An environment variable the program gets from its next start on (the test-only settings
  // life_peer reads).
  void setEnv(const std::string& name, const std::string& value);
  norvex::config::Config loadConfig() const;

  // Starts the program and waits (up to limit) for its network to run; false with why() set
  // when it fails or does not get there.
  bool start(std::chrono::milliseconds limit = 60s);
  // SIGTERM and a bounded wait for the close (then SIGKILL); true when it ended on its own.
  bool stop(std::chrono::milliseconds limit = 20s);
  // SIGKILL, as a crash or a power cut.
  void kill();
  bool restart() { return stop() && start(); }
  bool running() const;
  pid_t pid() const { return pid_; }
  const std::string& why() const { return why_; }

  // One request to the running program and its answer; {"ok":false,"error":...} when it does
  // not answer within limit or is not running.
  Json call(Json request, std::chrono::milliseconds limit = 30s);
  // call, with ok required: the answer, or nullopt with why() set.
  std::optional<Json> must(Json request, std::chrono::milliseconds limit = 30s);

  // Cached from the last start.
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& peerID() const { return peerID_; }
  // The listen addresses reported at the last start, and the TCP one as the segment dials it
  // (eth0's address, the port and the peer id), for bootstrap lists.
  const std::vector<std::string>& listen() const { return listen_; }
  std::string segmentAddress() const;

  // The conversation with a peer, as stored here; empty when the call fails.
  std::vector<Json> conversation(const std::string& peer);
  // Whether an inbound message with this text from peer is stored here.
  bool hasInbound(const std::string& peer, const std::string& text);
  // The stored state of one outbound message ("" when none).
  Json outbound(const std::string& peer, const std::string& messageID);

  // User plus system CPU time of the running program since its start, in seconds.
  double cpuSeconds() const;
  // The profile's log (norvex.log) and the program's stderr since the first start.
  std::string log() const;
  std::string stderrText() const;

 private:
  void reader(int fd);
  void reap();

  Segment& segment_;
  const int index_;
  std::string ns_;
  fs::path dir_;
  std::string why_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;

  mutable std::mutex mu_;
  // Told of every line read and of the end: a call waits for its answer on it, so that the
  // figures the tests take are not rounded up to a polling period.
  std::condition_variable arrived_;
  std::vector<Json> lines_;  // answers not yet taken, and the ready line
  bool ended_ = false;
  int64_t nextID_ = 1;

  std::string fingerprint_, peerID_;
  std::vector<std::string> listen_;
  std::vector<std::string> env_;  // NAME=value
};

class Segment {
 public:
  static constexpr const char* kPrefix = "nvlife";

  // Makes the bridge and n program namespaces; ok false with why set when they cannot be made.
  explicit Segment(int n);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  bool ok = false;
  std::string why;

  Program& program(int i) { return *programs_.at(static_cast<size_t>(i)); }
  int size() const { return static_cast<int>(programs_.size()); }
  const fs::path& dir() const { return dir_; }
  const std::string& bridgeNs() const { return bridge_; }
  std::string nsName(int i) const;

  // UDP datagrams sent by every program namespace since it was made (the kernel's UDP
  // OutDatagrams of each, summed), and the same for one namespace.
  uint64_t udpDatagrams() const;
  uint64_t udpDatagrams(int i) const;
  // TCP segments sent, as udpDatagrams.
  uint64_t tcpSegments() const;
  // Frames the bridge forwarded from the programs (the rx packets of its veth ends).
  uint64_t bridgeFrames() const;

  // The profile defaults of the segment: as shipped, less what reaches off the segment.
  static void segmentDefaults(norvex::config::Config& c);

 private:
  std::string tag_;
  std::string bridge_;
  fs::path dir_;
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<Program>> programs_;
};

// a imports b's invite and asks; b accepts; both wait until the request reads accepted at a.
// Leaves them contacts of each other; false with a note in why when a step fails.
bool makeContacts(Program& a, Program& b, std::string* why = nullptr,
                  std::chrono::milliseconds limit = 30s);

}  // namespace life
