// The process entry point. With --headless as its first argument it runs the core alone: it opens
// the default profile, starts the network, prints who it is and where it listens, and runs until
// SIGINT or SIGTERM. Otherwise it launches the desktop application with the other arguments.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dovavarod/launch/launch.h"
#include "norvex/app/app.h"
#include "norvex/base/context.h"
#include "norvex/version/version.h"

namespace {

// The interface's bound on shutdown: a close that hangs must not keep the process alive.
constexpr auto kCloseLimit = std::chrono::seconds(5);

int fail(const norvex::Error& err) {
  std::fprintf(stderr, "dovavarod: %s\n", err.Text().c_str());
  return 1;
}

// The fatal line of the desktop launch: local date and time, a blank, the error.
void writeFatal(const norvex::Error& err) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, err.Text().c_str());
}

int runHeadless() {
  // Blocked before any thread starts, so every thread inherits the mask and sigwait below is the
  // only place the two signals arrive.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const norvex::Context ctx = norvex::Context::Background();
  auto opened = norvex::app::BootstrapCore(ctx);
  if (!opened) return fail(opened.error());
  std::unique_ptr<norvex::app::Bootstrap> app = std::move(opened->app);
  auto started = app->StartDHT(ctx);
  if (started) started = app->StartConnectivity();
  if (!started) {
    (void)app->Close();
    return fail(started.error());
  }
  // Local discovery is a help, not the network: without it peers are still found through the
  // DHT and reached directly, so its failure is told and the program runs on.
  if (auto local = app->StartMDNS(ctx); !local) {
    std::fprintf(stderr, "dovavarod: warning: mDNS: %s\n", local.error().Text().c_str());
    std::fflush(stderr);
  }

  std::string addresses;
  if (auto dht = app->DHT()) {
    for (const auto& addr : dht->Host().ListenAddrs()) {
      addresses += addresses.empty() ? "" : " ";
      addresses += addr.ToString();
    }
  }
  const norvex::version::Info info = norvex::version::Current();
  std::printf("dovavarod %s fingerprint %s listening %s\n", info.Release.c_str(),
              app->Identity().Fingerprint.c_str(), addresses.empty() ? "-" : addresses.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);

  // Close runs on a thread of its own so that the wait for it can be bounded; past the bound the
  // process ends without it.
  std::promise<norvex::Result<void>> closed;
  auto done = closed.get_future();
  std::thread closer([&app, &closed] { closed.set_value(app->Close()); });
  if (done.wait_for(kCloseLimit) != std::future_status::ready) {
    std::fprintf(stderr, "dovavarod: close did not finish within 5s\n");
    std::fflush(stderr);
    std::_Exit(0);
  }
  closer.join();
  if (auto result = done.get(); !result) {
    std::fprintf(stderr, "dovavarod: close: %s\n", result.error().Text().c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--headless") return runHeadless();
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto launched = dovavarod::launch::Launch(norvex::Context::Background(), args);
  if (!launched) writeFatal(launched.error());
  // Tasks may still run and hold the core; ending here without static destructors keeps them
  // from running under those tasks.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(launched ? 0 : 1);
}
