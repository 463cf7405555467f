#pragma once

// Two hosts behind NAT routers and a public network, in network namespaces this process makes:
//
//   public namespace: bridge with 198.51.100.1/24 and 203.0.113.1/24 (plus extra public
//   addresses on request), forwarding between the two
//   router A: outside 198.51.100.2/24, inside 10.77.1.1/24, nft masquerade on the outside
//   router B: outside 203.0.113.2/24, inside 10.77.2.1/24, nft masquerade on the outside
//   host A: 10.77.1.2/24 behind router A; host B: 10.77.2.2/24 behind router B
//
// Nothing touches the namespace the tests start in, so there is no route out. Names carry a
// per-run prefix (kPrefix, the process id, a counter); deleting the namespaces removes every
// link and rule with them. A namespace may have a hosts file of its own (/etc/netns/<name>/hosts,
// which `ip netns exec` puts in place of /etc/hosts for the programs it runs). The namespaces and
// their files go on every way out the process controls (the destructor, exit, SIGINT, SIGTERM,
// SIGABRT); what a killed run leaves is removed by prefix by the next run. Where namespaces cannot
// be made, or nft is missing, ok is false and why says why, for the test to skip with.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nattest {

// The bookkeeping of every namespace fixture of the tests: a namespace made by AddNamespace is
// deleted at exit and on SIGINT, SIGTERM and SIGABRT (with its /etc/netns files) unless
// DeleteNamespace went first. Names are <prefix><pid>x...; RemoveLeftoversOf(prefix) deletes the
// namespaces and files of runs whose process is gone. Names stay under 32 characters.
bool AddNamespace(const std::string& name);
void DeleteNamespace(const std::string& name);
void RemoveLeftoversOf(const std::string& prefix);

enum class NatMode {
  kMasquerade,             // keeps the source port where it can: one mapping per inside port
  kMasqueradeFullyRandom,  // a random port for every new flow
};

struct NetworkOptions {
  NatMode routerA = NatMode::kMasquerade;
  NatMode routerB = NatMode::kMasquerade;
  // Further addresses in the public namespace, 198.51.100.10 upwards, for servers and
  // observers that must be told apart by address.
  int extraPublicAddrs = 0;
  // The routers drop what comes unasked to their outside address, as home routers do, instead
  // of answering it with a reset: a hole punch's first SYN, arriving before the other side's
  // opened the way, must not tear down the mapping its own SYN just made.
  bool dropUnsolicited = false;
};

class NatNetwork {
 public:
  static constexpr const char* kPrefix = "nvnat";

  explicit NatNetwork(NetworkOptions options = {});
  ~NatNetwork();
  NatNetwork(const NatNetwork&) = delete;
  NatNetwork& operator=(const NatNetwork&) = delete;

  // Removes the namespaces of earlier runs whose process is gone.
  static void RemoveLeftovers();

  bool ok = false;
  std::string why;

  std::string publicNs, routerA, routerB, hostA, hostB;

  static constexpr const char* kPublicIP = "198.51.100.1";
  static constexpr const char* kPublicIP2 = "203.0.113.1";
  static constexpr const char* kRouterAOutside = "198.51.100.2";
  static constexpr const char* kRouterBOutside = "203.0.113.2";
  static constexpr const char* kHostAInside = "10.77.1.2";
  static constexpr const char* kHostBInside = "10.77.2.2";
  // The n-th extra public address (from 0).
  static std::string ExtraPublicIP(int n);

  // Runs fn on a new thread that entered namespace ns, and waits for it. Sockets keep the
  // namespace they were made in, and threads started from fn inherit it, so a host created in
  // fn lives in ns until it closes, wherever it is used from.
  static bool RunIn(const std::string& ns, const std::function<void()>& fn);

  // Runs fn on the calling thread inside ns, and puts the thread back in its own namespace
  // after: for calls that must stay on their thread (a timer's, say) but make sockets or start
  // threads that must belong to ns.
  static bool RunHereIn(const std::string& ns, const std::function<void()>& fn);

  // Runs a shell command inside ns; true when it exits 0.
  static bool Exec(const std::string& ns, const std::string& command);

  // The command line that runs a program inside ns ("ip netns exec <ns>"), to put before the
  // program and its arguments.
  static std::vector<std::string> ExecPrefix(const std::string& ns);

  // Gives the programs run by ExecPrefix or Exec in ns (one of ours) a hosts file with these
  // {name, address} entries and localhost; false when it cannot be written.
  bool SetHosts(const std::string& ns,
                const std::vector<std::pair<std::string, std::string>>& entries);

 private:
  bool step(const std::string& command);
  std::vector<std::string> made_;
};

}  // namespace nattest
