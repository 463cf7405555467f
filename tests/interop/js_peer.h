#pragma once

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "norvex/base/error.h"

namespace interop {

using namespace std::chrono_literals;

// Checks that the node the build found is at least version 20 and that the peer's packages are
// installed, with an error that says how to fix either.
norvex::Result<void> CheckNode();

// CheckNode, and that the js peer's Kademlia DHT package is installed.
norvex::Result<void> CheckKadDHT();

// Runs `peer.mjs args...` to its end and returns the one JSON line it printed, with its exit
// status added as "exit".
norvex::Result<nlohmann::json> RunJs(const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit = 30s);

// A js-libp2p peer in listen mode, serving the test protocols on loopback.
class JsListener {
 public:
  // modeArgs follow "listen": {"relay"} makes it a circuit relay v2 too, {"autonat"} an AutoNAT
  // v2 server. launcher, when given, is the command that runs node, such as "ip netns exec <ns>".
  static norvex::Result<JsListener> Start(std::chrono::milliseconds limit = 20s,
                                          const std::vector<std::string>& modeArgs = {},
                                          const std::vector<std::string>& launcher = {});

  const std::string& PeerId() const { return peer_id_; }
  // Its TCP address, ending in /p2p/<peer id>.
  const std::string& Addr() const { return addr_; }
  // Its QUIC v1 address when started with "quic", ending in /p2p/<peer id>; empty otherwise.
  const std::string& QuicAddr() const { return quic_addr_; }

  // The next event line of a finished stream: {"event": "echo" | "halfclose" | "perf", ...}.
  norvex::Result<nlohmann::json> NextEvent(std::chrono::milliseconds limit = 10s);
  // The next identify the peer completed: {"event": "identify", "peerId", "protocols",
  // "listenAddrs", "observedAddr", ...}. Either kind waits aside while the other is asked for.
  norvex::Result<nlohmann::json> NextIdentify(std::chrono::milliseconds limit = 10s);

  // Asks the peer to exit and waits for it; the destructor does this too.
  norvex::Result<int> Stop();

  JsListener(JsListener&&) = default;
  JsListener& operator=(JsListener&&) = default;
  ~JsListener();

 private:
  explicit JsListener(ChildProcess child) : child_(std::move(child)) {}
  norvex::Result<nlohmann::json> next(bool identify, std::chrono::milliseconds limit);

  std::optional<ChildProcess> child_;
  std::string peer_id_;
  std::string addr_;
  std::string quic_addr_;
  std::deque<nlohmann::json> streams_;
  std::deque<nlohmann::json> identifies_;
};

// A js-libp2p Kademlia DHT server on loopback (peer.mjs kad), on protocol "/norvex/kad/1.0.0" with
// the test namespace "norvextest", taking one command at a time.
class JsKadPeer {
 public:
  static norvex::Result<JsKadPeer> Start(std::chrono::milliseconds limit = 20s);

  const std::string& PeerId() const { return peer_id_; }
  // Its TCP address, ending in /p2p/<peer id>.
  const std::string& Addr() const { return addr_; }

  // Sends one command line ("put <key> <value>", "get <key>", ...; see peer.mjs) and returns its
  // answer. An answer with "ok" false is returned as an error carrying the peer's text.
  norvex::Result<nlohmann::json> Command(const std::string& line,
                                         std::chrono::milliseconds limit = 20s);

  // Asks the peer to exit and waits for it; the destructor does this too.
  norvex::Result<int> Stop();

  JsKadPeer(JsKadPeer&&) = default;
  JsKadPeer& operator=(JsKadPeer&&) = default;
  ~JsKadPeer();

 private:
  explicit JsKadPeer(ChildProcess child) : child_(std::move(child)) {}

  std::optional<ChildProcess> child_;
  std::string peer_id_;
  std::string addr_;
};

}  // namespace interop
