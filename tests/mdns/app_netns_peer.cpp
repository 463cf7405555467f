// The application side of the network-namespace tests: opens the profile in --data, starts DHT
// discovery, connectivity and local-network discovery, and prints a JSON line of the peers
// local-network discovery found whenever they change. "close" on stdin closes the application
// and prints {"closed":...} with Close's outcome; EOF then ends the process.
//
//   app_netns_peer --data DIR

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "norvex/app/app.h"
#include "norvex/app/app_test_util.h"
#include "norvex/base/cancel_scope.h"
#include "norvex/base/json.h"

namespace {

using namespace norvex;

// Both the polling loop and the stdin thread print through here. Each line goes out in a single
// printf call, so lines from the two do not mix. The flush is needed because stdout into a pipe is
// fully buffered: without it the reader would wait for a line that has already been made.
void print(const nlohmann::ordered_json& j) {
  std::printf("%s\n", CanonicalJSON(j)->c_str());
  std::fflush(stdout);
}

// A failed step is reported on stdout as JSON, in the stream the peers go to; the 1 becomes main's
// exit status.
int fail(std::string_view step, const Error& err) {
  print({{"error", std::string(step) + ": " + err.Text()}});
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--data") {
    std::fprintf(stderr, "usage: app_netns_peer --data DIR\n");
    return 2;
  }
  const std::string dir = argv[2];
  const config::Environment env{.DataDir = dir, .Home = dir};
  auto configured = app::testing::ConfigureOffline(env, [](config::Config& c) {
    c.Identity.DisplayName = "Ann";
    c.Discovery.MdnsEnabled = true;
  });
  if (!configured) return fail("configure", configured.error());

  app::Options options;
  options.env = env;
  options.mdns.browser.firstQueryInterval = std::chrono::milliseconds(250);
  options.mdns.browser.maxQueryInterval = std::chrono::seconds(2);
  auto opened = app::BootstrapCore(Context::Background(), std::move(options));
  if (!opened) return fail("open", opened.error());
  auto& a = *opened->app;
  const Context ctx = Context::Background();
  if (auto r = a.StartDHT(ctx); !r) return fail("start DHT", r.error());
  if (auto r = a.StartConnectivity(); !r) return fail("start connectivity", r.error());
  // Declared after opened, so on return it is destroyed before the application that browses under
  // it.
  CancelScope browse(ctx);
  if (auto r = a.StartMDNS(browse); !r) return fail("start mDNS", r.error());

  std::mutex mu;
  bool closing = false;
  // Started after the last step that can return early, because destroying a joinable std::thread
  // terminates the process.
  std::thread input([&] {
    std::string cmd;
    while (std::getline(std::cin, cmd)) {
      if (cmd != "close") continue;
      {
        std::lock_guard lock(mu);
        // The flag goes up before Close and the lock is released in between, so the polling loop
        // can see it and leave while Close is still running.
        closing = true;
      }
      auto closed = a.Close();
      print({{"closed", static_cast<bool>(closed)},
             {"error", closed ? std::string() : closed.error().Text()}});
    }
  });
  std::string last;
  while (true) {
    {
      std::lock_guard lock(mu);
      if (closing) break;
    }
    nlohmann::ordered_json peers = nlohmann::ordered_json::array();
    if (auto mdns = a.MDNS()) {
      for (const auto& p : mdns->Peers()) {
        peers.push_back({{"fingerprint", p.Fingerprint},
                         {"display_name", p.DisplayName},
                         {"port", p.Port},
                         {"addresses", p.Addresses}});
      }
    }
    nlohmann::ordered_json j = {{"peers", peers}};
    // last starts empty, so the first pass prints a line even when no peer is known yet.
    if (const std::string text = *CanonicalJSON(j); text != last) {
      last = text;
      print(j);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After a close the process stays here until stdin ends, since the thread goes on reading.
  input.join();
  return 0;
}
