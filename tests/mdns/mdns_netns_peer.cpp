// One side of the network-namespace tests. Modes:
//   peer  --seed N --name NAME --port P [--fast]
//         runs the discovery service and prints a JSON line of its peers, state and counters
//         whenever they change; "close" on stdin withdraws the announcement, EOF ends it.
//   forge --seed N --port P
//         announces an instance whose TXT record is signed over another display name than the
//         one it carries, until EOF on stdin.
//   txt   --seed N --name NAME
//         prints the seven TXT strings of a valid announcement, one per line.
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/base/random.h"
#include "norvex/discovery/mdns/service.h"
#include "norvex/identity/identity.h"
#include "platform/mdns/responder.h"

namespace {

using namespace norvex;

// Wall-clock time rather than a steady clock, so that stamps printed by two processes on one
// machine can be subtracted from each other.
int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The same seed gives the same keys and fingerprint in every run, so a test can expect fixed
// values. The key seed is 32 consecutive byte values, wrapping at 256: seed 1 gives 1 to 32, seed
// 2 gives 2 to 33.
records::LocalIdentity identityFrom(int seed, const std::string& name) {
  (void)InitSodium();
  records::LocalIdentity id;
  Bytes s(32);
  for (size_t i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(seed + i);
  id.DisplayName = name;
  // Both buffers need their full size first, as libsodium writes through the bare pointers. The
  // fingerprint comes after the key pair because it is computed from the public key.
  id.IdentityPublicKey.resize(crypto_sign_PUBLICKEYBYTES);
  id.IdentityPrivateKey.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(id.IdentityPublicKey.data(), id.IdentityPrivateKey.data(), s.data());
  id.Fingerprint = identity::FingerprintFromPublicKey(id.IdentityPublicKey);
  id.Device.ID = "device-" + std::to_string(seed);
  return id;
}

// The seven strings, signed here on their own rather than by the service, over signedName.
std::vector<std::string> txtOf(const records::LocalIdentity& id, const std::string& name,
                               const std::string& signedName, int64_t ts) {
  const std::string pub = Base64URLEncode(id.IdentityPublicKey);
  // The signature covers the bare values joined by newlines, without the "name=" style prefixes
  // and without a final newline. For seed 1 and Ada that is 1, the fingerprint, Ada, device-1, the
  // encoded key and the time. When signedName differs from name, the announced strings no longer
  // match their signature.
  const std::string text = "1\n" + id.Fingerprint + "\n" + signedName + "\n" + id.Device.ID + "\n" +
                           pub + "\n" + std::to_string(ts);
  uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, AsBytes(text).data(), text.size(),
                       id.IdentityPrivateKey.data());
  return {"v=1",
          "fp=" + id.Fingerprint,
          "name=" + name,
          "dev=" + id.Device.ID,
          "pub=" + pub,
          "ts=" + std::to_string(ts),
          "sig=" + Base64URLEncode(ByteView(sig, sizeof sig))};
}

std::string line(const mdns::Service& s, int64_t startedAt) {
  nlohmann::ordered_json j;
  // Goes in ahead of started_unix_ms because stripTime drops what stands before that key; a field
  // added up here would not count as a change.
  j["unix_ms"] = unixMillis();
  j["started_unix_ms"] = startedAt;
  nlohmann::ordered_json peers = nlohmann::ordered_json::array();
  for (const auto& p : s.Peers()) {
    nlohmann::ordered_json pj;
    pj["fingerprint"] = p.Fingerprint;
    pj["display_name"] = p.DisplayName;
    pj["device_id"] = p.DeviceID;
    pj["host_name"] = p.HostName;
    pj["addresses"] = p.Addresses;
    pj["port"] = p.Port;
    pj["source"] = p.Source;
    peers.push_back(pj);
  }
  j["peers"] = peers;
  j["state"] = mdns::ToJSON(s.State());
  const auto b = s.BrowseCounters();
  j["browse"] = {{"queries", b.queries},
                 {"responses", b.responses},
                 {"bad_messages", b.badMessages},
                 {"goodbyes", b.goodbyes},
                 {"entries", b.entries},
                 {"sent", b.socket.sent},
                 {"off_subnet", b.socket.offSubnet}};
  const auto a = s.AnnounceCounters();
  j["announce"] = {{"announcements", a.announcements}, {"answers", a.answers},
                   {"goodbyes", a.goodbyes},           {"sent", a.socket.sent},
                   {"received", a.socket.received},    {"bad_messages", a.badMessages}};
  return *CanonicalJSON(j);
}

std::string stripTime(std::string text) {
  // The time of the line alone is no change worth a line.
  const auto at = text.find(",\"started_unix_ms\"");
  // {"unix_ms":5,"started_unix_ms":3,"peers":[]} becomes ,"started_unix_ms":3,"peers":[]}. Text
  // without the key, such as the empty string before the first line, comes back whole.
  return at == std::string::npos ? text : text.substr(at);
}

int runPeer(const records::LocalIdentity& id, int port, bool fast) {
  mdns::Options options;
  if (fast) {
    options.browser.firstQueryInterval = std::chrono::milliseconds(250);
    options.browser.maxQueryInterval = std::chrono::seconds(2);
  }
  CancelScope scope(Context::Background());
  // The result is declared after scope and so is destroyed before it; the input thread uses it by
  // reference and is joined before either goes.
  auto s = mdns::Start(scope, "", "", port, id, options);
  if (!s) {
    std::printf("{\"error\":%s}\n", (*CanonicalJSON(s.error().Text())).c_str());
    return 1;
  }
  // Taken once Start has returned, so a delay measured from here leaves out the time Start itself
  // took.
  const int64_t startedAt = unixMillis();
  std::mutex mu;
  bool done = false;
  // "close" only closes the service: the loop below keeps printing, so what changes afterwards is
  // still reported. Only the end of stdin sets done.
  std::thread input([&] {
    std::string cmd;
    while (std::getline(std::cin, cmd)) {
      if (cmd == "close") (*s)->Close();
    }
    std::lock_guard lock(mu);
    done = true;
  });
  std::string last;
  while (true) {
    {
      std::lock_guard lock(mu);
      if (done) break;
    }
    std::string now = line(**s, startedAt);
    // The counters are compared too, so a goodbye or an off-subnet packet brings a new line even
    // when the peer list stays the same.
    if (stripTime(now) != stripTime(last)) {
      std::printf("%s\n", now.c_str());
      std::fflush(stdout);
      last = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  input.join();
  return 0;
}

// Registers with the responder directly, since the strings must carry a signature that does not
// fit them. The identity's own display name plays no part here.
int runForge(const records::LocalIdentity& id, int port) {
  auto listed = platform::mdns::ListInterfaces();
  if (!listed) return 1;
  std::vector<platform::mdns::Interface> chosen;
  for (const auto& i : *listed) {
    if (i.up && i.multicast && !i.loopback) chosen.push_back(i);
  }
  // The TXT time is in whole seconds, hence the division: 1700000000123 ms is sent as 1700000000.
  // r stays in scope until stdin ends.
  auto r = platform::mdns::Responder::Register(
      {.instance = "forged-" + id.Fingerprint.substr(0, 8),
       .service = "_norvex._udp",
       .domain = "local.",
       .port = port,
       .txt = txtOf(id, "Mallory", "Someone else", unixMillis() / 1000)},
      chosen);
  if (!r) {
    std::printf("{\"error\":%s}\n", (*CanonicalJSON(r.error().Text())).c_str());
    return 1;
  }
  std::printf("{\"forging\":true}\n");
  // Flushed now because the loop below blocks, and a buffered line would not reach the reader
  // until the process ends.
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  std::map<std::string, std::string> flags;
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--fast") {
      flags["fast"] = "1";
    } else if (i + 1 < argc) {
      // Takes the next argument as the value and steps over it: "--seed 3" is stored as seed = 3.
      // A last option with no value is dropped.
      flags[key.substr(2)] = argv[++i];
    }
  }
  // Every mode needs --seed, because stoi throws on the empty string a missing flag yields; a
  // missing --name just gives an empty name.
  const auto id = identityFrom(std::stoi(flags["seed"]), flags["name"]);
  const int port = flags.contains("port") ? std::stoi(flags["port"]) : 0;
  if (mode == "peer") return runPeer(id, port, flags.contains("fast"));
  if (mode == "forge") return runForge(id, port);
  if (mode == "txt") {
    // The same name is announced and signed, which makes the signature fit, unlike in forge mode.
    for (const auto& s : txtOf(id, flags["name"], flags["name"], unixMillis() / 1000)) {
      std::printf("%s\n", s.c_str());
    }
    return 0;
  }
  return 2;
}
