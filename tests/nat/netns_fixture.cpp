/*
 * Builds a throwaway test internet out of Linux network namespaces: two hosts, each behind its own
 * masquerading router, joined by a bridge in a public namespace. The constructor runs ip and nft
 * commands in sequence and stops at the first failure, leaving the reason in why. Created
 * namespaces are tracked twice: made_ serves the destructor, while a fixed global table serves the
 * exit hook and the signal handler. What a killed run still leaves behind is found by the process
 * id inside its names and removed when the next network is built. Tests then run commands or
 * callbacks inside a chosen namespace.
 */
#include "netns_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

namespace nattest {
namespace {

bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Gives an empty string both when the command cannot start and when it prints nothing, so callers
// treat the two alike.
std::string output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// The namespaces alive now, for the signal handler: fixed storage, since it may not allocate.
constexpr size_t kMaxLive = 64;
// Counts the terminating zero, so the longest usable name has 31 characters.
constexpr size_t kNameLen = 32;
// A slot whose first character is zero holds no live namespace; both cleanup loops skip it.
std::array<std::array<char, kNameLen>, kMaxLive> gLive{};
std::atomic<size_t> gLiveCount{0};
// Serialises the normal code paths only. The signal handler reads without it, because the
// interrupted thread might be holding it.
std::mutex gLiveMu;
// Full path, because execve does not search PATH. It is resolved ahead of time, so the handler has
// nothing to look up.
char gIpPath[256] = "/usr/sbin/ip";

// Runs the deletion through fork and execve instead of sh, which builds a string and so allocates.
// Waiting for the child means the namespace is dealt with before the caller moves on.
void delNowSignalSafe(const char* name) {
  const pid_t pid = fork();
  if (pid == 0) {
    char* argv[] = {gIpPath, const_cast<char*>("netns"), const_cast<char*>("del"),
                    const_cast<char*>(name), nullptr};
    char* envp[] = {nullptr};
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execve(gIpPath, argv, envp);
    // _exit skips the atexit hooks; a plain exit here would run removeAllLive in the child.
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

// Where `ip netns exec` finds the files of a namespace; the folder itself goes once empty when
// we made it.
constexpr const char* kEtcNetns = "/etc/netns/";
std::atomic<bool> gMadeEtcNetns{false};

// Removes the hosts file of namespace name and its folder, if there are any; safe in a signal
// handler too.
void removeFilesSignalSafe(const char* name) {
  // Both buffers fit the longest name: 11 characters of kEtcNetns plus 31 make 42, and "/hosts"
  // brings the file path to 48, each plus a zero.
  char dir[64] = {};
  char file[80] = {};
  if (std::strlen(name) >= kNameLen) return;
  std::strcpy(dir, kEtcNetns);
  std::strcat(dir, name);
  std::strcpy(file, dir);
  std::strcat(file, "/hosts");
  unlink(file);
  rmdir(dir);
  // rmdir refuses a folder that is not empty, so the shared parent stays while another namespace
  // still has files in it.
  if (gMadeEtcNetns.load()) rmdir("/etc/netns");
}

void onFatalSignal(int sig) {
  const size_t n = gLiveCount.load();
  for (size_t i = 0; i < n && i < kMaxLive; ++i) {
    if (gLive[i][0] != '\0') {
      delNowSignalSafe(gLive[i].data());
      removeFilesSignalSafe(gLive[i].data());
    }
  }
  // With the default action restored, raising the signal again ends the process with the status
  // its parent expects from that signal.
  signal(sig, SIG_DFL);
  raise(sig);
}

void removeAllLive() {
  std::lock_guard lock(gLiveMu);
  const size_t n = gLiveCount.load();
  for (size_t i = 0; i < n && i < kMaxLive; ++i) {
    if (gLive[i][0] != '\0') {
      sh(std::string("ip netns del ") + gLive[i].data());
      removeFilesSignalSafe(gLive[i].data());
      // Blanking the slot keeps a signal arriving later during exit from deleting the same
      // namespace again.
      gLive[i][0] = '\0';
    }
  }
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string ip = output("command -v ip");
    if (!ip.empty() && ip.size() < sizeof gIpPath) {
      // The shell's answer ends in a newline, so "/usr/bin/ip\n" is cut to "/usr/bin/ip". With no
      // answer the built-in default stays.
      std::snprintf(gIpPath, sizeof gIpPath, "%s", ip.substr(0, ip.find('\n')).c_str());
    }
    std::atexit(removeAllLive);
    for (int sig : {SIGINT, SIGTERM, SIGABRT}) signal(sig, onFatalSignal);
  });
}

// Fills the slot before raising the count, so a handler that interrupts in between does not look
// at a half-written name.
void remember(const std::string& name) {
  std::lock_guard lock(gLiveMu);
  const size_t i = gLiveCount.load();
  if (i >= kMaxLive || name.size() >= kNameLen) return;
  std::snprintf(gLive[i].data(), kNameLen, "%s", name.c_str());
  gLiveCount.store(i + 1);
}

// Blanks the slot without moving the others or lowering the count, so a handler walking the table
// sees stable positions.
void forget(const std::string& name) {
  std::lock_guard lock(gLiveMu);
  for (size_t i = 0; i < gLiveCount.load() && i < kMaxLive; ++i) {
    if (name == gLive[i].data()) gLive[i][0] = '\0';
  }
}

// Builds the ruleset for one router. With outside "out" and the fully random mode the nat rule
// reads: oifname "out" masquerade fully-random. The optional filter sits on the input hook, so it
// drops only packets addressed to the router itself that open a new flow; replies to known flows
// are not in state new and pass.
std::string nftRules(const std::string& outside, NatMode mode, bool dropUnsolicited) {
  const std::string filter =
      "table ip filter {\n"
      "  chain in {\n"
      "    type filter hook input priority 0;\n"
      "    iifname \"" +
      outside +
      "\" ct state new drop\n"
      "  }\n"
      "}\n";
  return (dropUnsolicited ? filter : std::string()) +
         "table ip nat {\n"
         "  chain post {\n"
         "    type nat hook postrouting priority 100;\n"
         "    oifname \"" +
         outside + "\" masquerade" +
         (mode == NatMode::kMasqueradeFullyRandom ? " fully-random" : "") +
         "\n"
         "  }\n"
         "}\n";
}

}  // namespace

// Counts up from .10, so n = 0 gives 198.51.100.10. Inside the /24 the last usable host, .254, is
// n = 244.
std::string NatNetwork::ExtraPublicIP(int n) { return "198.51.100." + std::to_string(10 + n); }

void RemoveLeftoversOf(const std::string& prefix) {
  // A name of a run that has ended: <prefix><pid>x<counter><role>, the process gone.
  const auto leftover = [&](const std::string& name) {
    if (name.rfind(prefix, 0) != 0 || name.size() >= kNameLen) return false;
    // atoi stops at the x: for the prefix "t", "t4321x1ra" yields 4321. A name without digits
    // yields 0 and is rejected below, which matters because kill treats 0 and negative ids as
    // process groups.
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + prefix.size()));
    if (pid <= 0 || pid == getpid()) return false;
    return kill(pid, 0) != 0 && errno != EPERM;  // else that run is still going
  };
  std::istringstream names(output("ip netns list 2>/dev/null"));
  std::string line;
  while (std::getline(names, line)) {
    // ip may append an id, as in "name (id: 0)", so only the part before the space is the name.
    const std::string name = line.substr(0, line.find(' '));
    if (leftover(name)) sh("ip netns del " + name);
  }
  if (DIR* d = opendir(kEtcNetns)) {
    // Names are collected first, so the folder is not changed while readdir is walking it.
    std::vector<std::string> files;
    while (const dirent* e = readdir(d)) {
      if (leftover(e->d_name)) files.emplace_back(e->d_name);
    }
    closedir(d);
    for (const auto& name : files) removeFilesSignalSafe(name.c_str());
  }
}

// Handlers go in before the namespace exists, so a fatal signal finds them ready. Overlong names
// are refused here because the table could not hold them.
bool AddNamespace(const std::string& name) {
  installHandlers();
  if (name.size() >= kNameLen || !sh("ip netns add " + name)) return false;
  remember(name);
  return true;
}

// Forgets the name last, so a signal during the deletion still finds it in the table.
void DeleteNamespace(const std::string& name) {
  sh("ip netns del " + name);
  removeFilesSignalSafe(name.c_str());
  forget(name);
}

void NatNetwork::RemoveLeftovers() { RemoveLeftoversOf(kPrefix); }

bool NatNetwork::step(const std::string& command) {
  if (sh(command)) return true;
  why = "network setup failed: " + command;
  return false;
}

// The command is wrapped in single quotes and must not contain any itself.
bool NatNetwork::Exec(const std::string& ns, const std::string& command) {
  return sh("ip netns exec " + ns + " sh -c '" + command + "'");
}

std::vector<std::string> NatNetwork::ExecPrefix(const std::string& ns) {
  installHandlers();
  return {gIpPath, "netns", "exec", ns};
}

// Accepts only namespaces this object made, since those are the ones whose files it cleans up. The
// file takes effect through ip netns exec, which mounts it over /etc/hosts; RunIn and RunHereIn
// switch only the network, so code run there still sees the normal file.
bool NatNetwork::SetHosts(const std::string& ns,
                          const std::vector<std::pair<std::string, std::string>>& entries) {
  if (std::find(made_.begin(), made_.end(), ns) == made_.end()) return false;
  const std::string dir = kEtcNetns + ns;
  if (mkdir("/etc/netns", 0755) == 0) gMadeEtcNetns.store(true);
  // An existing folder is fine: a second call replaces the whole hosts file.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  FILE* f = std::fopen((dir + "/hosts").c_str(), "w");
  if (f == nullptr) return false;
  std::string text = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& [name, address] : entries) text += address + " " + name + "\n";
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first so the file is closed even after a short write, and because buffered data
  // may fail to reach the disk only then.
  return std::fclose(f) == 0 && written;
}

NatNetwork::NatNetwork(NetworkOptions options) {
  if (!sh("command -v ip")) {
    why = "the ip tool is missing";
    return;
  }
  if (!sh("command -v nft")) {
    why = "nft is missing (the nftables package)";
    return;
  }
  installHandlers();
  RemoveLeftovers();
  static std::atomic<int> counter{0};
  // RemoveLeftoversOf parses this format. Process 4321 building its first network gets the prefix,
  // then 4321x1, then a role such as ra; the counter keeps several networks of one process apart.
  const std::string tag = kPrefix + std::to_string(getpid()) + "x" + std::to_string(++counter);
  publicNs = tag + "p";
  routerA = tag + "ra";
  routerB = tag + "rb";
  hostA = tag + "ha";
  hostB = tag + "hb";
  for (const std::string& ns : {publicNs, routerA, routerB, hostA, hostB}) {
    if (!AddNamespace(ns)) {
      why = "cannot create a network namespace (ip netns add needs root)";
      return;
    }
    // Recorded before the next step, so the destructor also deletes this namespace if that step
    // fails.
    made_.push_back(ns);
    if (!step("ip -n " + ns + " link set lo up")) return;
  }
  // Link names live inside the namespaces, so short fixed names cannot collide across runs;
  // they are made in the public namespace and moved.
  const std::vector<std::string> steps = {
      "ip -n " + publicNs + " link add br0 type bridge",
      "ip -n " + publicNs + " link set br0 up",
      "ip -n " + publicNs + " addr add " + kPublicIP + "/24 dev br0",
      "ip -n " + publicNs + " addr add " + kPublicIP2 + "/24 dev br0",
      "ip netns exec " + publicNs + " sysctl -qw net.ipv4.ip_forward=1",
      // Public side of each router.
      "ip -n " + publicNs + " link add pa type veth peer name out netns " + routerA,
      "ip -n " + publicNs + " link add pb type veth peer name out netns " + routerB,
      "ip -n " + publicNs + " link set pa master br0 up",
      "ip -n " + publicNs + " link set pb master br0 up",
      "ip -n " + routerA + " addr add " + kRouterAOutside + "/24 dev out",
      "ip -n " + routerB + " addr add " + kRouterBOutside + "/24 dev out",
      "ip -n " + routerA + " link set out up",
      "ip -n " + routerB + " link set out up",
      "ip -n " + routerA + " route add default via " + kPublicIP,
      "ip -n " + routerB + " route add default via " + kPublicIP2,
      // Inside of each router.
      "ip -n " + routerA + " link add in type veth peer name eth0 netns " + hostA,
      "ip -n " + routerB + " link add in type veth peer name eth0 netns " + hostB,
      "ip -n " + routerA + " addr add 10.77.1.1/24 dev in",
      "ip -n " + routerB + " addr add 10.77.2.1/24 dev in",
      "ip -n " + routerA + " link set in up",
      "ip -n " + routerB + " link set in up",
      "ip -n " + hostA + " addr add " + kHostAInside + "/24 dev eth0",
      "ip -n " + hostB + " addr add " + kHostBInside + "/24 dev eth0",
      "ip -n " + hostA + " link set eth0 up",
      "ip -n " + hostB + " link set eth0 up",
      "ip -n " + hostA + " route add default via 10.77.1.1",
      "ip -n " + hostB + " route add default via 10.77.2.1",
      "ip netns exec " + routerA + " sysctl -qw net.ipv4.ip_forward=1",
      "ip netns exec " + routerB + " sysctl -qw net.ipv4.ip_forward=1",
  };
  // Order matters: a default route is accepted only once its gateway is reachable, so each link
  // gets its address and comes up before its route is added.
  for (const auto& s : steps) {
    if (!step(s)) return;
  }
  for (int i = 0; i < options.extraPublicAddrs; ++i) {
    if (!step("ip -n " + publicNs + " addr add " + ExtraPublicIP(i) + "/24 dev br0")) return;
  }
  const std::pair<std::string, NatMode> routers[] = {{routerA, options.routerA},
                                                     {routerB, options.routerB}};
  for (const auto& [ns, mode] : routers) {
    const std::string file = "/tmp/" + ns + ".nft";
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) {
      why = "cannot write " + file;
      return;
    }
    const std::string rules = nftRules("out", mode, options.dropUnsolicited);
    std::fwrite(rules.data(), 1, rules.size(), f);
    std::fclose(f);
    const bool loaded = sh("ip netns exec " + ns + " nft -f " + file);
    // Removed before the result is checked, so a failed load leaves no file behind.
    std::remove(file.c_str());
    if (!loaded) {
      why = "nft cannot load the masquerade rules (no nf_tables in this kernel?)";
      return;
    }
  }
  // Reached only when every step succeeded; each earlier return has set why instead.
  ok = true;
}

NatNetwork::~NatNetwork() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) DeleteNamespace(*it);
}

// setns changes only the calling thread, so a short-lived thread enters the namespace and the
// caller stays where it was. The join keeps the captured references valid. Returns false when fn
// was not run; fn must not throw, since an exception leaving a thread ends the process.
bool NatNetwork::RunIn(const std::string& ns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    const std::string path = "/run/netns/" + ns;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

// Runs fn on the calling thread, for work tied to it, and then switches that thread back. fn must
// return normally for the switch back to happen.
bool NatNetwork::RunHereIn(const std::string& ns, const std::function<void()>& fn) {
  // Opened before entering, as the way back. thread-self matters: /proc/self would name the main
  // thread's namespace, which may differ from this thread's.
  const int back = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (back < 0) return false;
  const std::string path = "/run/netns/" + ns;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  if (entered) {
    fn();
    (void)setns(back, CLONE_NEWNET);
  }
  close(back);
  return entered;
}

}  // namespace nattest
