/*
 * Runs real programs in network namespaces joined by one bridge and drives each through JSON lines
 * on its stdin and stdout. A Segment makes the bridge namespace, then one namespace with a veth
 * pair per program; its destructor stops the programs before it removes the namespaces.
 * Program::start forks a child into its namespace and leaves a reader thread that parses the
 * child's stdout into a shared list. From that list start takes the ready line, and call takes the
 * line bearing its request's id. The list and the end flag pass between the threads under one
 * mutex. Start begins with reap, which collects an earlier child and joins its reader.
 */
#include "segment.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "netns_fixture.h"

#ifndef LIFE_PEER_BINARY
#error "LIFE_PEER_BINARY names the program each namespace runs"
#endif

namespace life {
namespace {

bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that cannot be opened reads as an empty string. Reading to the end, not to a reported
// size, matters for /proc, whose files report size 0.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One counter of a /proc/net/snmp table ("Udp", "OutDatagrams") as the thread in ns sees it.
uint64_t snmpCounter(const std::string& ns, const std::string& table, const std::string& field) {
  uint64_t value = 0;
  nattest::NatNetwork::RunIn(ns, [&] {
    // Network namespaces belong to threads, and /proc/self/net follows the main thread, so
    // thread-self is what shows the counters of the thread running this lambda.
    std::istringstream in(readAll("/proc/thread-self/net/snmp"));
    std::string header, values;
    // Each table is a line of names followed by a line of values, hence the reading in pairs. The
    // colon in the match keeps "Udp" from also matching "UdpLite:".
    while (std::getline(in, header) && std::getline(in, values)) {
      if (header.rfind(table + ":", 0) != 0) continue;
      std::istringstream h(header), v(values);
      std::string name, number;
      // Both lines start with the table label, so the columns stay in step: "Udp: InDatagrams
      // NoPorts" over "Udp: 12 3" gives 3 for NoPorts. A field that is not found leaves value at
      // 0.
      while (h >> name && v >> number) {
        if (name == field) value = std::strtoull(number.c_str(), nullptr, 10);
      }
    }
  });
  return value;
}

// The same directory that start passes to the child as NORVEX_DATA_DIR and HOME.
norvex::config::Environment environmentOf(const fs::path& dir) {
  return {.DataDir = dir.string(), .Home = dir.string()};
}

}  // namespace

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Tried before the clock is read, so cond runs at least once even with a limit of 0. The limit
    // does not interrupt cond, so a slow one can overrun it.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// ---- Segment

void Segment::segmentDefaults(norvex::config::Config& c) {
  c.Discovery.DhtEnabled = true;
  c.Discovery.MdnsEnabled = true;
  c.Discovery.DhtBootstrap.clear();
  c.Network.StunServers.clear();
  c.Network.StaticRelays.clear();
}

std::string Segment::nsName(int i) const { return tag_ + "p" + std::to_string(i); }

// A failed step returns early with ok still false. made_ then lists just the namespaces created so
// far, and the destructor removes those.
Segment::Segment(int n) {
  if (!sh("command -v ip")) {
    why = "the ip tool is missing";
    return;
  }
  nattest::RemoveLeftoversOf(kPrefix);
  static std::atomic<int> counter{0};
  // The process id separates runs and the counter separates segments within one: the second
  // segment of process 4711 is "nvlife4711x2", and its first program's namespace "nvlife4711x2p0".
  tag_ = kPrefix + std::to_string(getpid()) + "x" + std::to_string(++counter);
  bridge_ = tag_ + "br";
  std::error_code ec;
  dir_ = fs::temp_directory_path() / tag_;
  // A directory kept from an earlier run with the same process id would otherwise hand its
  // profiles to this one. Only the result of create_directories counts, since it overwrites ec.
  fs::remove_all(dir_, ec);
  fs::create_directories(dir_, ec);
  if (ec) {
    why = "cannot make " + dir_.string();
    return;
  }
  if (!nattest::AddNamespace(bridge_)) {
    why = "cannot create a network namespace (ip netns add needs root)";
    return;
  }
  made_.push_back(bridge_);
  const auto step = [&](const std::string& command) {
    if (sh(command)) return true;
    why = "segment setup failed: " + command;
    return false;
  };
  if (!step("ip -n " + bridge_ + " link set lo up") ||
      !step("ip -n " + bridge_ + " link add br0 type bridge mcast_snooping 0") ||
      !step("ip -n " + bridge_ + " link set br0 up")) {
    return;
  }
  for (int i = 0; i < n; ++i) {
    const std::string ns = nsName(i);
    if (!nattest::AddNamespace(ns)) {
      why = "cannot create namespace " + ns;
      return;
    }
    made_.push_back(ns);
    // bridgeFrames looks the ports up by this name, so the two must change together.
    const std::string port = "v" + std::to_string(i);
    const std::string addr = "10.88.0." + std::to_string(i + 2) + "/24";
    // Link names live inside the namespaces, so short fixed ones cannot meet across runs.
    for (const std::string& s : {
             "ip -n " + bridge_ + " link add " + port + " type veth peer name eth0 netns " + ns,
             "ip -n " + bridge_ + " link set " + port + " master br0 up",
             "ip -n " + ns + " addr add " + addr + " dev eth0",
             "ip -n " + ns + " link set eth0 multicast on up",
             "ip -n " + ns + " link set lo up",
         }) {
      if (!step(s)) return;
    }
    // The Program keeps a reference to this segment and reads its tag and directory at once, so
    // both must be set by now.
    programs_.push_back(std::make_unique<Program>(*this, i));
  }
  ok = true;
}

Segment::~Segment() {
  programs_.clear();  // each program is stopped before its namespace goes
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) nattest::DeleteNamespace(*it);
  std::error_code ec;
  // LIFE_KEEP set to anything, even an empty value, keeps the profiles and stderr files for a look
  // afterwards.
  if (std::getenv("LIFE_KEEP") == nullptr) fs::remove_all(dir_, ec);
}

uint64_t Segment::udpDatagrams(int i) const {
  return snmpCounter(nsName(i), "Udp", "OutDatagrams");
}

uint64_t Segment::udpDatagrams() const {
  uint64_t sum = 0;
  for (int i = 0; i < size(); ++i) sum += udpDatagrams(i);
  return sum;
}

uint64_t Segment::tcpSegments() const {
  uint64_t sum = 0;
  for (int i = 0; i < size(); ++i) sum += snmpCounter(nsName(i), "Tcp", "OutSegs");
  return sum;
}

uint64_t Segment::bridgeFrames() const {
  uint64_t sum = 0;
  for (int i = 0; i < size(); ++i) {
    // v<i> is the bridge's end of the pair, so what it receives is what program i sent. A port
    // whose figures cannot be read adds nothing to the sum.
    FILE* p = popen(("ip -n " + bridge_ + " -s -o link show v" + std::to_string(i)).c_str(), "r");
    if (p == nullptr) continue;
    std::string out;
    char buf[1024];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    // "... RX: bytes packets errors ... \    123 45 ..." on one line with -o.
    const size_t rx = out.find("RX:");
    if (rx == std::string::npos) continue;
    const size_t nums = out.find('\\', rx);
    if (nums == std::string::npos) continue;
    std::istringstream in(out.substr(nums + 1));
    uint64_t bytes = 0, packets = 0;
    in >> bytes >> packets;
    sum += packets;
  }
  return sum;
}

// ---- Program

Program::Program(Segment& segment, int index)
    : segment_(segment),
      index_(index),
      ns_(segment.nsName(index)),
      dir_(segment.dir() / ("p" + std::to_string(index))) {}

Program::~Program() {
  if (running()) stop(10s);
  // A program that ended by itself is not running, so stop was skipped, yet its reader is still
  // joinable; destroying a joinable std::thread terminates the process.
  if (reader_.joinable()) reader_.join();
}

std::string Program::address() const { return "10.88.0." + std::to_string(index_ + 2); }

norvex::config::Config Program::loadConfig() const {
  auto cfg = norvex::config::Load(environmentOf(dir_));
  // A profile that fails to load comes back as a default Config, with nothing in why().
  return cfg ? *cfg : norvex::config::Config{};
}

void Program::setEnv(const std::string& name, const std::string& value) {
  // Matching up to the "=" replaces an earlier value of this name without touching a longer name
  // that begins with it.
  std::erase_if(env_, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
  env_.push_back(name + "=" + value);
}

bool Program::configure(const std::function<void(norvex::config::Config&)>& edit) {
  if (running()) {
    why_ = "configure while running";
    return false;
  }
  // Must be read before Save creates the file. The segment defaults go in on first use only, so a
  // later configure does not undo earlier edits.
  const bool fresh = !fs::exists(dir_ / "config.json");
  auto cfg = norvex::config::Load(environmentOf(dir_));
  if (!cfg) {
    why_ = "load config: " + cfg.error().Text();
    return false;
  }
  if (fresh) {
    Segment::segmentDefaults(*cfg);
    cfg->Identity.DisplayName = "p" + std::to_string(index_);
  }
  // Runs after the defaults so that it can override them. A null edit just writes the profile,
  // which is how start uses it.
  if (edit) edit(*cfg);
  if (auto r = norvex::config::Save(*cfg); !r) {
    why_ = "save config: " + r.error().Text();
    return false;
  }
  return true;
}

bool Program::running() const {
  std::lock_guard lock(mu_);
  // The end is noticed when the child's stdout closes, not by waitpid, so a program that exited by
  // itself reads as not running while pid_ still holds its id until reap.
  return pid_ > 0 && !ended_;
}

void Program::reader(int fd) {
  std::string pending;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    // A read may stop in the middle of a line; the tail waits in pending for the next read to
    // complete it.
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      // Parsed without exceptions, because one escaping this thread would end the test process.
      // Output that is not JSON is skipped.
      Json line = Json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      if (line.is_discarded()) continue;
      {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
      }
      arrived_.notify_all();
    }
  }
  close(fd);
  {
    std::lock_guard lock(mu_);
    // Wakes waiting calls at once, so they need not sit out their limit for a program that is
    // gone.
    ended_ = true;
  }
  arrived_.notify_all();
}

bool Program::start(std::chrono::milliseconds limit) {
  if (running()) {
    why_ = "already running";
    return false;
  }
  // Collects a child that ended by itself and joins its reader; assigning reader_ below while it
  // is still joinable would terminate the process.
  reap();
  if (!fs::exists(dir_ / "config.json") && !configure(nullptr)) return false;
  const std::string nsPath = "/run/netns/" + ns_;
  const int nsFd = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0) {
    why_ = "cannot open " + nsPath;
    return false;
  }
  int in[2], out[2];
  // Close-on-exec keeps these ends out of programs started later, which would otherwise hold this
  // one's stdin open after stdin_ is closed. The dup2 copies in the child do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    close(nsFd);
    why_ = "pipe";
    return false;
  }
  // Everything the child needs is made before the fork: after it, only async-signal-safe
  // calls until the exec.
  const std::string errPath =
      (segment_.dir() / ("p" + std::to_string(index_) + ".stderr")).string();
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    bool ours = false;
    for (const char* name : {"NORVEX_DATA_DIR=", "NORVEX_PROFILE=", "HOME=", "XDG_CONFIG_HOME="}) {
      ours = ours || v.rfind(name, 0) == 0;
    }
    if (!ours) env.emplace_back(v);
  }
  env.push_back("NORVEX_DATA_DIR=" + dir_.string());
  env.push_back("HOME=" + dir_.string());
  env.insert(env.end(), env_.begin(), env_.end());
  std::vector<char*> envp;
  // These pointers reach into the strings of env, so env must not change from here until the exec.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "life_peer";
  char* argv[] = {arg0, nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    // Done in the child, so the test process stays in its own namespace. _exit skips the exit
    // handlers and stdio buffers copied from the parent.
    if (setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
    dup2(in[0], 0);
    dup2(out[1], 1);
    // When the file could not be opened, the child keeps the test's own stderr.
    if (err >= 0) dup2(err, 2);
    execve(LIFE_PEER_BINARY, argv, envp.data());
    _exit(127);
  }
  if (err >= 0) close(err);
  close(nsFd);
  close(in[0]);
  // While the parent held this write end, the reader would not see end of file when the child
  // exits.
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    why_ = "fork";
    return false;
  }
  {
    std::lock_guard lock(mu_);
    pid_ = pid;
    stdin_ = in[1];
    // Reset before the reader starts, or a child that dies at once could have its end overwritten
    // here.
    ended_ = false;
    lines_.clear();
  }
  reader_ = std::thread([this, fd = out[0]] { reader(fd); });

  std::optional<Json> ready;
  waitFor(
      [&] {
        std::lock_guard lock(mu_);
        // The lines are searched before ended_ is consulted, so a program that reports an error
        // and exits at once still gets that error into why().
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
          if (it->contains("ready")) {
            ready = *it;
            lines_.erase(it);
            return true;
          }
        }
        return ended_;
      },
      limit);
  if (!ready || !ready->value("ready", false)) {
    why_ = ready ? ready->value("error", std::string("not ready"))
                 : "no ready line within the limit; stderr: " + stderrText();
    kill();
    return false;
  }
  // Asked anew on each start, so that segmentAddress gives the port of this run.
  auto who = must({{"cmd", "whoami"}});
  if (!who) return false;
  fingerprint_ = who->value("fingerprint", std::string());
  peerID_ = who->value("peer_id", std::string());
  listen_.clear();
  for (const auto& a : (*who)["listen"]) listen_.push_back(a.get<std::string>());
  return true;
}

void Program::reap() {
  pid_t pid;
  int fd;
  {
    // The fields are taken under the lock, but the waiting is done without it: the reader needs
    // mu_ to finish, so joining it with the lock held would deadlock.
    std::lock_guard lock(mu_);
    pid = pid_;
    fd = stdin_;
    pid_ = -1;
    stdin_ = -1;
  }
  if (fd >= 0) close(fd);
  if (pid > 0) waitpid(pid, nullptr, 0);
  if (reader_.joinable()) reader_.join();
}

bool Program::stop(std::chrono::milliseconds limit) {
  pid_t pid;
  {
    std::lock_guard lock(mu_);
    pid = pid_;
  }
  if (pid <= 0) return true;
  ::kill(pid, SIGTERM);
  // The poll that returns pid also collects the child, so its id must not be waited for again.
  bool ended = waitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    why_ = "did not end within the limit after SIGTERM";
  }
  {
    std::lock_guard lock(mu_);
    // Tells reap that the child is already collected; it then only closes stdin and joins the
    // reader.
    pid_ = -1;
  }
  reap();
  return ended;
}

void Program::kill() {
  pid_t pid;
  {
    std::lock_guard lock(mu_);
    pid = pid_;
  }
  if (pid > 0) ::kill(pid, SIGKILL);
  reap();
}

Json Program::call(Json request, std::chrono::milliseconds limit) {
  int64_t id;
  int fd;
  {
    std::lock_guard lock(mu_);
    // Ids are not reused, so a late answer to a call that timed out cannot be taken for the answer
    // to a later one.
    id = nextID_++;
    fd = stdin_;
    if (fd < 0 || ended_) return {{"ok", false}, {"error", "not running"}};
  }
  request["id"] = id;
  const std::string line = *norvex::CanonicalJSON(request) + "\n";
  size_t off = 0;
  // A pipe may accept only part of a long line, so the rest is written in further rounds.
  while (off < line.size()) {
    const ssize_t n = write(fd, line.data() + off, line.size() - off);
    if (n <= 0) return {{"ok", false}, {"error", "write to the program failed"}};
    off += static_cast<size_t>(n);
  }
  std::optional<Json> answer;
  {
    std::unique_lock lock(mu_);
    // The condition is checked before the first wait, so an answer that came in right after the
    // write is not missed.
    arrived_.wait_for(lock, limit, [&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        // A line without an id counts as 0, which matches no request, since ids start at 1.
        if (it->value("id", int64_t{0}) == id) {
          answer = std::move(*it);
          lines_.erase(it);
          return true;
        }
      }
      return ended_;
    });
  }
  if (!answer) return {{"ok", false}, {"error", "no answer to " + request.dump()}};
  return *answer;
}

std::optional<Json> Program::must(Json request, std::chrono::milliseconds limit) {
  Json answer = call(request, limit);
  if (answer.value("ok", false)) return answer;
  why_ = request.value("cmd", std::string()) + ": " + answer.value("error", std::string("failed"));
  return std::nullopt;
}

std::string Program::segmentAddress() const {
  // The host listens on the wildcard address; the segment reaches it at eth0's.
  for (const std::string& prefix :
       {"/ip4/" + address() + "/tcp/", std::string("/ip4/0.0.0.0/tcp/")}) {
    for (const auto& a : listen_) {
      if (a.rfind(prefix, 0) != 0) continue;
      const std::string port = a.substr(prefix.size(), a.find('/', prefix.size()) - prefix.size());
      return "/ip4/" + address() + "/tcp/" + port + "/p2p/" + peerID_;
    }
  }
  return {};
}

std::vector<Json> Program::conversation(const std::string& peer) {
  Json answer = call({{"cmd", "conversation"}, {"with", peer}});
  std::vector<Json> out;
  if (!answer.value("ok", false)) return out;
  for (const auto& m : answer["messages"]) out.push_back(m);
  return out;
}

bool Program::hasInbound(const std::string& peer, const std::string& text) {
  for (const auto& m : conversation(peer)) {
    if (m.value("direction", std::string()) == "inbound" && m.value("text", std::string()) == text)
      return true;
  }
  return false;
}

Json Program::outbound(const std::string& peer, const std::string& messageID) {
  for (const auto& m : conversation(peer)) {
    if (m.value("message_id", std::string()) == messageID) return m;
  }
  return Json::object();
}

double Program::cpuSeconds() const {
  pid_t pid;
  {
    std::lock_guard lock(mu_);
    pid = pid_;
  }
  if (pid <= 0) return 0;
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which is in parentheses and may hold blanks.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " lands on field 3, the state letter, hence the loop starting at 3; utime and
  // stime are fields 14 and 15.
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // Both are in clock ticks: at 100 ticks a second, 150 + 50 gives 2.0.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string Program::log() const { return readAll(dir_ / "norvex.log"); }

std::string Program::stderrText() const {
  return readAll(segment_.dir() / ("p" + std::to_string(index_) + ".stderr"));
}

bool makeContacts(Program& a, Program& b, std::string* why, std::chrono::milliseconds limit) {
  const auto fail = [&](const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  };
  auto invite = b.must({{"cmd", "invite"}});
  if (!invite) return fail(b.why());
  auto accepted = a.must({{"cmd", "accept_invite"}, {"text", (*invite)["invite"]}});
  if (!accepted) return fail(a.why());
  auto request = a.must({{"cmd", "request"}, {"to", b.fingerprint()}, {"note", "hello"}});
  if (!request) return fail(a.why());
  const std::string id = (*request)["request_id"];
  // An empty state covers both a failed call and a request not there yet, so the waits below
  // simply poll on.
  const auto stateAt = [&](Program& p) {
    Json list = p.call({{"cmd", "requests"}});
    for (const auto& r : list.value("requests", Json::array())) {
      if (r.value("request_id", std::string()) == id) return r.value("state", std::string());
    }
    return std::string();
  };
  // b can accept only what has reached it, and the acceptance then has to travel back to a. Each
  // of the two waits gets the full limit, so together they may take twice as long.
  if (!waitFor([&] { return stateAt(b) == "pending"; }, limit)) {
    return fail("the request did not reach b within the limit");
  }
  if (!b.must({{"cmd", "accept_request"}, {"request_id", id}})) return fail(b.why());
  if (!waitFor([&] { return stateAt(a) == "accepted"; }, limit)) {
    return fail("the acceptance did not reach a within the limit");
  }
  return true;
}

}  // namespace life
