/*
 * Runs the js peer script under node in child processes and turns the JSON lines it prints into
 * results. RunJs is for clients that print one result and exit. JsListener and JsKadPeer stay
 * alive: their first line is a greeting, which Start consumes before events or answers can be
 * read. Both are stopped by closing the child's stdin and waiting for it to exit, after which they
 * hold no child.
 */
#include "js_peer.h"

#include <filesystem>

#include "norvex/base/format.h"

namespace interop {
namespace {

// Node's own options have to come before the script's name, and the script's arguments after it.
// The relative paths rely on the child being started in NORVEX_INTEROP_DIR.
std::vector<std::string> peerArgs(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--import", "./polyfill.mjs", "peer.mjs"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Turns the library's exception into an error that quotes the line, so stray output from node can
// be seen in the test's message.
norvex::Result<nlohmann::json> parseLine(const std::string& line) {
  try {
    return nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return norvex::Fail(norvex::Errorf("js peer printed %q: %s", line, e.what()));
  }
}

// The first line a js peer prints: its peer id, its TCP address and its QUIC one if it has one.
struct Hello {
  std::string peerId;
  // The first address containing /tcp/, or simply the first one if none does.
  std::string addr;
  // Stays empty if the peer has no QUIC address.
  std::string quicAddr;
};

norvex::Result<Hello> readHello(ChildProcess& child, std::string_view who,
                                std::chrono::milliseconds limit) {
  auto line = child.ReadLine(limit);
  if (!line) {
    return norvex::Fail(norvex::Errorf("%s: %w", who, line.error()));
  }
  auto hello = parseLine(*line);
  if (!hello) {
    return norvex::Fail(hello.error());
  }
  // at() and get() throw on a missing key, a wrong type or an empty address list, and all of these
  // become the error below.
  try {
    Hello h{hello->at("peerId").get<std::string>(), "", ""};
    for (const auto& a : hello->at("addrs")) {
      const auto text = a.get<std::string>();
      if (h.addr.empty() && text.find("/tcp/") != std::string::npos) h.addr = text;
      if (h.quicAddr.empty() && text.find("/quic-v1/") != std::string::npos) h.quicAddr = text;
    }
    if (h.addr.empty()) h.addr = hello->at("addrs").at(0).get<std::string>();
    return h;
  } catch (const nlohmann::json::exception& e) {
    return norvex::Fail(norvex::Errorf("%s printed %q: %s", who, *line, e.what()));
  }
}

}  // namespace

// Goes from the cheapest check to the dearer ones, so that each failure names one thing to put
// right: no node, one that won't run, one that is too old, or missing packages.
norvex::Result<void> CheckNode() {
  const std::string node = NORVEX_NODE;
  if (node.empty() || !std::filesystem::exists(node)) {
    return norvex::Fail(norvex::NewError(
        "node was not found when the build was configured; install nodejs (version 20 or later) "
        "and configure again"));
  }
  auto child = ChildProcess::Start(node, {"--version"}, NORVEX_INTEROP_DIR);
  if (!child) {
    return norvex::Fail(child.error());
  }
  auto line = child->ReadLine(10s);
  if (!line) {
    return norvex::Fail(norvex::Errorf("%s --version: %w", node, line.error()));
  }
  int major = 0;
  // "v18.19.0" gives 18 and is refused, "v20.11.1" gives 20 and passes. Text without the leading v
  // gives no number and is refused as well.
  if (std::sscanf(line->c_str(), "v%d.", &major) != 1 || major < 20) {
    return norvex::Fail(norvex::Errorf(
        "%s is version %q; the interoperability tests need node 20 or later", node, *line));
  }
  if (!std::filesystem::exists(std::filesystem::path(NORVEX_INTEROP_DIR) / "node_modules")) {
    return norvex::Fail(
        norvex::Errorf("the js peer's packages are missing: run `npm ci` in %s (scripts/test does)",
                       NORVEX_INTEROP_DIR));
  }
  return {};
}

// Kept apart from CheckNode so that tests which don't use the DHT run without this package.
norvex::Result<void> CheckKadDHT() {
  if (auto node = CheckNode(); !node) {
    return node;
  }
  if (!std::filesystem::exists(std::filesystem::path(NORVEX_INTEROP_DIR) / "node_modules" /
                               "@libp2p" / "kad-dht")) {
    return norvex::Fail(norvex::Errorf(
        "the js peer's @libp2p/kad-dht is missing: run `npm ci` in %s (scripts/test does)",
        NORVEX_INTEROP_DIR));
  }
  return {};
}

// An exit status other than 0 is not an error here: it is stored under "exit" for the caller to
// judge, next to what the peer printed.
norvex::Result<nlohmann::json> RunJs(const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit) {
  auto child = ChildProcess::Start(NORVEX_NODE, peerArgs(args), NORVEX_INTEROP_DIR);
  if (!child) {
    return norvex::Fail(child.error());
  }
  child->CloseStdin();
  auto started = std::chrono::steady_clock::now();
  auto line = child->ReadLine(limit);
  if (!line) {
    return norvex::Fail(norvex::Errorf("js peer: %w", line.error()));
  }
  auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started);
  // The line and the exit share one limit. If the line took 19.5 of 20 seconds, 500 ms are left,
  // which is raised to 1000 so that a peer that has just answered can still exit.
  auto status = child->Wait(std::max(left, std::chrono::milliseconds(1000)));
  if (!status) {
    return norvex::Fail(norvex::Errorf("js peer: %w", status.error()));
  }
  auto result = parseLine(*line);
  if (!result) {
    return result;
  }
  (*result)["exit"] = *status;
  return result;
}

norvex::Result<JsListener> JsListener::Start(std::chrono::milliseconds limit,
                                             const std::vector<std::string>& modeArgs,
                                             const std::vector<std::string>& launcher) {
  std::vector<std::string> args = {"listen"};
  args.insert(args.end(), modeArgs.begin(), modeArgs.end());
  args = peerArgs(args);
  std::string program = NORVEX_NODE;
  // With a launcher of {"a", "b"} the command becomes: a b node --import ./polyfill.mjs peer.mjs
  // listen. Node goes in front first and the launcher's arguments then go before it, so the two
  // inserts can't be swapped.
  if (!launcher.empty()) {
    args.insert(args.begin(), program);
    args.insert(args.begin(), launcher.begin() + 1, launcher.end());
    program = launcher[0];
  }
  auto child = ChildProcess::Start(program, args, NORVEX_INTEROP_DIR);
  if (!child) {
    return norvex::Fail(child.error());
  }
  // The peer owns the child from here on, so a failed greeting below stops the process through the
  // destructor.
  JsListener peer(std::move(*child));
  auto hello = readHello(*peer.child_, "js listener", limit);
  if (!hello) {
    return norvex::Fail(hello.error());
  }
  peer.peer_id_ = std::move(hello->peerId);
  peer.addr_ = std::move(hello->addr);
  peer.quic_addr_ = std::move(hello->quicAddr);
  return peer;
}

norvex::Result<nlohmann::json> JsListener::NextEvent(std::chrono::milliseconds limit) {
  return next(false, limit);
}

norvex::Result<nlohmann::json> JsListener::NextIdentify(std::chrono::milliseconds limit) {
  return next(true, limit);
}

// Reads lines until one of the wanted kind is there and keeps the others. If an echo event comes
// before an identify report, NextIdentify returns the report and the echo waits in streams_ for
// NextEvent.
norvex::Result<nlohmann::json> JsListener::next(bool identify, std::chrono::milliseconds limit) {
  auto& wanted = identify ? identifies_ : streams_;
  const auto end = std::chrono::steady_clock::now() + limit;
  // Queued events are handed out before child_ is looked at, so those already read can still be
  // fetched after Stop.
  while (wanted.empty()) {
    if (!child_) {
      return norvex::Fail(norvex::NewError("js listener stopped"));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // All the reads share one deadline. Once it has passed, ReadLine still gets 1 ms rather than
    // zero or a negative time.
    auto line = child_->ReadLine(std::max(left, std::chrono::milliseconds(1)));
    if (!line) {
      return norvex::Fail(norvex::Errorf("js listener: %w", line.error()));
    }
    auto ev = parseLine(*line);
    if (!ev) {
      return ev;
    }
    (ev->value("event", "") == "identify" ? identifies_ : streams_).push_back(std::move(*ev));
  }
  auto ev = std::move(wanted.front());
  wanted.pop_front();
  return ev;
}

norvex::Result<int> JsListener::Stop() {
  if (!child_) {
    return norvex::Fail(norvex::NewError("js listener stopped"));
  }
  child_->CloseStdin();
  auto status = child_->Wait(5s);
  // Done even if the wait failed, so a second Stop reports an error and the destructor does
  // nothing more.
  child_.reset();
  return status;
}

// May block for up to the 5 seconds that Stop waits.
JsListener::~JsListener() {
  if (child_) {
    (void)Stop();
  }
}

norvex::Result<JsKadPeer> JsKadPeer::Start(std::chrono::milliseconds limit) {
  auto child = ChildProcess::Start(NORVEX_NODE, peerArgs({"kad"}), NORVEX_INTEROP_DIR);
  if (!child) {
    return norvex::Fail(child.error());
  }
  JsKadPeer peer(std::move(*child));
  auto hello = readHello(*peer.child_, "js kad peer", limit);
  if (!hello) {
    return norvex::Fail(hello.error());
  }
  peer.peer_id_ = std::move(hello->peerId);
  peer.addr_ = std::move(hello->addr);
  return peer;
}

// Pairs each command with the next line the peer prints. The answers carry no number to match them
// by, so this holds only while each command gets exactly one line back.
norvex::Result<nlohmann::json> JsKadPeer::Command(const std::string& line,
                                                  std::chrono::milliseconds limit) {
  if (!child_) {
    return norvex::Fail(norvex::NewError("js kad peer stopped"));
  }
  // "a\nb" would be read as two commands and get two answers, the second of which the next call
  // would take for its own.
  if (line.find('\n') != std::string::npos) {
    return norvex::Fail(norvex::Errorf("js kad peer command %q spans lines", line));
  }
  std::string text = line;
  text.push_back('\n');
  if (auto sent = child_->Write(text); !sent) {
    return norvex::Fail(norvex::Errorf("js kad peer %q: %w", line, sent.error()));
  }
  auto answer = child_->ReadLine(limit);
  if (!answer) {
    // A late answer would be taken for the next command's, so the peer goes.
    child_.reset();
    return norvex::Fail(norvex::Errorf("js kad peer %q: %w", line, answer.error()));
  }
  auto result = parseLine(*answer);
  if (!result) {
    return result;
  }
  // The object check comes first because value() throws on any other kind of JSON. A refusal by
  // the peer is an error for the caller, but the peer stays usable, unlike after a failed read.
  if (!result->is_object() || !result->value("ok", false)) {
    return norvex::Fail(
        norvex::Errorf("js kad peer %q: %s", line,
                       result->is_object() ? result->value("error", *answer) : *answer));
  }
  return result;
}

norvex::Result<int> JsKadPeer::Stop() {
  if (!child_) {
    return norvex::Fail(norvex::NewError("js kad peer stopped"));
  }
  child_->CloseStdin();
  auto status = child_->Wait(5s);
  child_.reset();
  return status;
}

JsKadPeer::~JsKadPeer() {
  if (child_) {
    (void)Stop();
  }
}

}  // namespace interop
