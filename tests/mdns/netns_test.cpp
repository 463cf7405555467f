#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/json.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Two namespaces joined by a veth pair, 10.213.N.1/24 and 10.213.N.2/24, removed at the end.
// Names carry the process id so that parallel runs do not meet.
class Namespaces {
 public:
  Namespaces() {
    static int counter = 0;
    const int n = ++counter;
    const std::string tag = std::to_string(getpid()) + "x" + std::to_string(n);
    a = "nvxa" + tag;
    b = "nvxb" + tag;
    va = "nva" + tag;
    vb = "nvb" + tag;
    subnet = "10.213." + std::to_string(n % 250);
    if (!sh("ip netns add " + a)) {
      why = "cannot create a network namespace (ip netns add needs root)";
      return;
    }
    made_.push_back(a);
    if (!sh("ip netns add " + b)) {
      why = "cannot create a second network namespace";
      return;
    }
    made_.push_back(b);
    const std::vector<std::string> steps = {
        "ip link add " + va + " type veth peer name " + vb,
        "ip link set " + va + " netns " + a,
        "ip link set " + vb + " netns " + b,
        "ip -n " + a + " addr add " + subnet + ".1/24 dev " + va,
        "ip -n " + b + " addr add " + subnet + ".2/24 dev " + vb,
        "ip -n " + a + " link set " + va + " up",
        "ip -n " + b + " link set " + vb + " up",
        "ip -n " + a + " link set lo up",
        "ip -n " + b + " link set lo up",
    };
    for (const auto& step : steps) {
      if (!sh(step)) {
        why = "cannot set up the veth pair: " + step;
        return;
      }
    }
    ok = true;
  }
  ~Namespaces() {
    for (const auto& ns : made_) sh("ip netns del " + ns);
  }

  bool ok = false;
  std::string why;
  std::string a, b, subnet;
  std::string va, vb;  // the veth ends in a and in b

 private:
  std::vector<std::string> made_;
};

// A process in a namespace whose stdout is read line by line.
class Process {
 public:
  Process(const std::string& ns, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> raw;
      for (auto& s : argv) raw.push_back(s.data());
      raw.push_back(nullptr);
      execvp(raw[0], raw.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::lock_guard lock(mu_);
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      close(fd);
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }

  ~Process() {
    CloseInput();
    if (pid_ > 0) {
      // Our peer ends on EOF; the python scripts sleep out their time and are killed.
      bool ended = false;
      for (int i = 0; i < 10 && !ended; ++i) {
        ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(30ms);
      }
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }

  void Write(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] auto n = write(stdin_, text.data(), text.size());
  }
  void CloseInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // The first JSON line (from the start) that satisfies pred, waiting up to timeout.
  std::optional<Json> WaitFor(std::function<bool(const Json&)> pred,
                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      for (; seen < lines_.size(); ++seen) {
        auto j = norvex::ParseJSON(lines_[seen]);
        if (j && pred(*j)) return *j;
      }
      if (ended_) return std::nullopt;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == lines_.size()) {
        return std::nullopt;
      }
    }
  }

  std::string Last() {
    std::lock_guard lock(mu_);
    return lines_.empty() ? std::string("(no output)") : lines_.back();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

std::optional<Json> peerIn(const Json& line, const std::string& name) {
  for (const auto& p : line["peers"]) {
    if (p["display_name"] == name) return p;
  }
  return std::nullopt;
}

class MdnsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok) GTEST_SKIP() << "skipped: " << ns.why;
  }
  std::vector<std::string> peer(int seed, const std::string& name, int port) {
    return {MDNS_NETNS_PEER,      "peer",  "--seed", std::to_string(seed), "--name", name, "--port",
            std::to_string(port), "--fast"};
  }
  Namespaces ns;
};

TEST_F(MdnsNetns, NeighboursFindEachOtherSeeTheGoodbyeAndRejectAForgery) {
  Process a(ns.a, peer(1, "Ada", 41001));
  Process b(ns.b, peer(2, "Bea", 41002));
  const auto lists = [](const std::string& name, int port, const std::string& address) {
    return [=](const Json& j) {
      auto p = peerIn(j, name);
      return p && (*p)["port"] == port && (*p)["addresses"] == Json::array({address}) &&
             (*p)["source"] == "mdns";
    };
  };
  auto aSeesB = a.WaitFor(lists("Bea", 41002, ns.subnet + ".2"), 5s);
  ASSERT_TRUE(aSeesB) << a.Last();
  auto bSeesA = b.WaitFor(lists("Ada", 41001, ns.subnet + ".1"), 5s);
  ASSERT_TRUE(bSeesA) << b.Last();
  auto bStarted = b.WaitFor([](const Json& j) { return j.contains("started_unix_ms"); }, 1s);
  auto aStarted = a.WaitFor([](const Json& j) { return j.contains("started_unix_ms"); }, 1s);
  std::cout << "figure: Start to listed by the other namespace: "
            << (*aSeesB)["unix_ms"].get<int64_t>() - (*bStarted)["started_unix_ms"].get<int64_t>()
            << " ms (B by A), "
            << (*bSeesA)["unix_ms"].get<int64_t>() - (*aStarted)["started_unix_ms"].get<int64_t>()
            << " ms (A by B)\n";
  const Json& state = (*aSeesB)["state"];
  EXPECT_EQ(state["service_name"], "_norvex._udp");
  EXPECT_EQ(state["advertised_port"], 41001);
  EXPECT_EQ(state["browse_started"], true);
  EXPECT_EQ(state["peers_seen"], 1);
  EXPECT_THAT((*aSeesB)["peers"][0]["host_name"].get<std::string>(),
              ::testing::StartsWith("norvex-"));
  // Our own announcement comes back to us and is counted, never listed.
  EXPECT_TRUE(a.WaitFor([](const Json& j) { return j["state"]["self_entries_seen"] >= 1; }, 3s))
      << a.Last();

  // B withdraws: A's browser hears the goodbye, and A keeps the record.
  b.Write("close");
  auto gone = a.WaitFor([](const Json& j) { return j["browse"]["goodbyes"] >= 1; }, 3s);
  ASSERT_TRUE(gone) << a.Last();
  EXPECT_TRUE(peerIn(*gone, "Bea"));

  // A third responder beside B announces a TXT record signed over another name.
  Process forger(ns.b, {MDNS_NETNS_PEER, "forge", "--seed", "3", "--port", "41003"});
  auto rejected = a.WaitFor(
      [](const Json& j) {
        return j["state"].value("last_parse_error", "") == "mdns signature verification failed";
      },
      4s);
  ASSERT_TRUE(rejected) << a.Last();
  EXPECT_FALSE(peerIn(*rejected, "Mallory"));
  EXPECT_EQ((*rejected)["peers"].size(), 1u);

  // A packet from a source off A's subnet is ignored, however it got onto the link (A routes
  // the other subnet over the veth, so that the kernel itself lets it through).
  const std::string other = "10.250." + ns.subnet.substr(ns.subnet.rfind('.') + 1);
  ASSERT_TRUE(sh("ip -n " + ns.b + " addr add " + other + ".2/24 dev " + ns.vb));
  ASSERT_TRUE(sh("ip -n " + ns.a + " route add " + other + ".0/24 dev " + ns.va));
  const int64_t entriesBefore = (*rejected)["state"]["entries_seen"].get<int64_t>();
  const std::string send =
      "import socket\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
      "s.bind(('" +
      other +
      ".2', 5353))\n"
      "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('" +
      other +
      ".2'))\n"
      "s.sendto(open('" MDNS_FUZZ_CORPUS
      "/mdns_message/announcement', 'rb').read(),"
      " ('224.0.0.251', 5353))\n";
  ASSERT_TRUE(sh("ip netns exec " + ns.b + " /usr/bin/python3 -c \"" + send + "\""));
  auto ignored = a.WaitFor([](const Json& j) { return j["browse"]["off_subnet"] >= 1; }, 3s);
  ASSERT_TRUE(ignored) << a.Last();
  EXPECT_EQ((*ignored)["state"]["entries_seen"].get<int64_t>(), entriesBefore);
}

// The application in A finds Bea in B over mDNS; only its Close writes her address hints into
// the profile's peer-hint cache, from the address and port she announced.
TEST_F(MdnsNetns, CloseRemembersTheLocalNetworkPeersInThePeerHintCache) {
  char tmpl[] = "/tmp/norvex-appnetns-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string cache = dir + "/peer_hints_cache.json";
  Process bea(ns.b, peer(2, "Bea", 41002));
  Process ann(ns.a, {APP_NETNS_PEER, "--data", dir});
  // Opening a first-run profile and starting its network takes many seconds in a sanitised build
  // on a busy machine, before any browse can begin.
  auto found =
      ann.WaitFor([](const Json& j) { return j.contains("peers") && peerIn(j, "Bea"); }, 40s);
  ASSERT_TRUE(found) << ann.Last();
  const Json seen = *peerIn(*found, "Bea");
  EXPECT_EQ(seen["port"], 41002);
  EXPECT_EQ(seen["addresses"], Json::array({ns.subnet + ".2"}));
  EXPECT_FALSE(std::ifstream(cache).good()) << "nothing asked for hints before the close";

  ann.Write("close");
  auto closed = ann.WaitFor([](const Json& j) { return j.contains("closed"); }, 8s);
  ASSERT_TRUE(closed) << ann.Last();
  EXPECT_EQ((*closed)["closed"], true) << (*closed)["error"];
  std::ifstream in(cache);
  ASSERT_TRUE(in.good()) << "no " << cache;
  std::stringstream text;
  text << in.rdbuf();
  auto file = norvex::ParseJSON(text.str());
  ASSERT_TRUE(file) << text.str();
  ASSERT_EQ((*file)["peers"].size(), 1u) << text.str();
  const Json& entry = (*file)["peers"][0];
  EXPECT_EQ(entry["fingerprint"], seen["fingerprint"]);
  ASSERT_EQ(entry["address_hints"].size(), 1u) << text.str();
  EXPECT_THAT(entry["address_hints"][0].get<std::string>(),
              ::testing::StartsWith("/ip4/" + ns.subnet + ".2/tcp/41002/p2p/12D3KooW"));
  std::filesystem::remove_all(dir);
}

TEST_F(MdnsNetns, ZeroconfResolvesUsAndWeFindWhatItRegisters) {
  if (!sh("/usr/bin/python3 -c 'import zeroconf'")) {
    GTEST_SKIP() << "skipped: python3-zeroconf is not installed (scripts/install-deps.sh)";
  }
  // In A: our service and a zeroconf responder, both on port 5353. In B: a zeroconf browser
  // and our service, again sharing the port.
  Process ours(ns.a, peer(1, "Ada", 41001));
  std::string strings;
  {
    FILE* f = popen((std::string(MDNS_NETNS_PEER) + " txt --seed 5 --name Zed").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, f) != nullptr) strings += buf;
    pclose(f);
  }
  Process registrar(ns.a, {"/usr/bin/python3", MDNS_ZEROCONF_SCRIPT, "register", ns.subnet + ".1",
                           "8", "zed-registered", "41005"});
  registrar.Write(strings);
  registrar.CloseInput();
  Process browser(ns.b,
                  {"/usr/bin/python3", MDNS_ZEROCONF_SCRIPT, "browse", ns.subnet + ".2", "8"});
  // Bea passes no port: the announcement carries 47070.
  Process theirs(ns.b, peer(2, "Bea", 0));

  // Bea in B is resolved too; the one to check is Ada across the veth.
  auto resolved = browser.WaitFor(
      [](const Json& j) {
        const auto& t = j["txt"];
        return std::find(t.begin(), t.end(), "name=Ada") != t.end();
      },
      6s);
  ASSERT_TRUE(resolved) << browser.Last();
  EXPECT_EQ((*resolved)["port"], 41001);
  EXPECT_EQ((*resolved)["addresses"], Json::array({ns.subnet + ".1"}));
  const auto& got = (*resolved)["txt"];
  ASSERT_EQ(got.size(), 7u) << resolved->dump();
  const char* keys[] = {"v=", "fp=", "name=", "dev=", "pub=", "ts=", "sig="};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_TRUE(got[i].get<std::string>().starts_with(keys[i])) << got[i];
  }
  EXPECT_EQ(got[0], "v=1");
  EXPECT_EQ(got[2], "name=Ada");
  EXPECT_EQ(got[3], "dev=device-1");
  auto bea = browser.WaitFor(
      [](const Json& j) {
        const auto& t = j["txt"];
        return std::find(t.begin(), t.end(), "name=Bea") != t.end();
      },
      3s);
  ASSERT_TRUE(bea) << browser.Last();
  EXPECT_EQ((*bea)["port"], 47070);

  // A legacy resolver (another port than 5353) gets a unicast reply with its id, the question
  // and lifetimes of at most 10 s, without cache-flush bits.
  Process legacy(ns.b, {"/usr/bin/python3", MDNS_ZEROCONF_SCRIPT, "legacy", ns.subnet + ".2", "2"});
  auto reply = legacy.WaitFor(
      [](const Json& j) {
        for (const auto& a : j["answers"]) {
          if (a["alias"].get<std::string>().starts_with("norvex-65b60673")) return true;
        }
        return false;
      },
      3s);
  ASSERT_TRUE(reply) << legacy.Last();
  EXPECT_EQ((*reply)["id"], 0x1234);
  EXPECT_EQ((*reply)["source_port"], 5353);
  EXPECT_EQ((*reply)["questions"], 1);
  for (const auto& a : (*reply)["answers"]) {
    EXPECT_LE(a["ttl"], 10) << a;
    EXPECT_EQ(a["unique"], false) << a;
  }

  // Ours in B finds the zeroconf registration from A, a valid signed entry.
  auto found = theirs.WaitFor(
      [](const Json& j) {
        auto p = peerIn(j, "Zed");
        return p && (*p)["port"] == 41005;
      },
      6s);
  ASSERT_TRUE(found) << theirs.Last();
  EXPECT_EQ((*peerIn(*found, "Zed"))["addresses"], Json::array({ns.subnet + ".1"}));
  EXPECT_EQ((*peerIn(*found, "Zed"))["host_name"], "zed-registered.local.");
}

}  // namespace
