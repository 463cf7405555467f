/*
 * Runs one announcement and one browse side by side. Start prepares interfaces, browser, signed
 * TXT record and responder in that order, returning at the first failure, and launches two tasks
 * only once all of them exist. The browse task pushes entries into queue_, and the consume task
 * takes them out and hands them to the registry, which answers Peers and State. The destructor
 * stops the browse and the queue before the members go away.
 */
#include "norvex/discovery/mdns/service.h"

#include <algorithm>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/discovery/mdns/mdns_internal.h"

namespace norvex::mdns {

namespace {

constexpr std::string_view kDefaultService = "_norvex._udp";
constexpr std::string_view kDomain = "local.";

}  // namespace

Result<std::shared_ptr<Service>> Start(const Context& ctx, std::string_view serviceType,
                                       std::string_view instance, int port,
                                       const records::LocalIdentity& identity, Options options) {
  Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  // Trimming comes first, so a text of only whitespace also gets the default.
  std::string service(TrimSpace(serviceType));
  if (service.empty()) service = kDefaultService;
  std::string name(TrimSpace(instance));
  if (name.empty()) name = "norvex-" + identity.Fingerprint.substr(0, 8);

  auto listed =
      options.listInterfaces ? options.listInterfaces() : platform::mdns::ListInterfaces();
  if (!listed) return Fail(Errorf("list network interfaces: %w", listed.error()));
  auto chosen = selectedInterfaces(*listed);
  std::vector<std::string> names;
  for (const auto& ifc : chosen) names.push_back(ifc.name);
  std::sort(names.begin(), names.end());

  auto browser = platform::mdns::Browser::Create(chosen, options.browser);
  if (!browser) return Fail(Errorf("create mdns resolver: %w", browser.error()));

  auto txt = buildTXT(identity, clock.Now());
  if (!txt) return Fail(Errorf("register mdns service: %w", txt.error()));
  // For example, 40123 is advertised as given, while 0 or -1 becomes kFallbackPort.
  const int advertised = port <= 0 ? kFallbackPort : port;
  auto responder = platform::mdns::Responder::Register(
      platform::mdns::ServiceInfo{.instance = name,
                                  .service = service,
                                  .domain = std::string(kDomain),
                                  .port = advertised,
                                  .txt = std::move(*txt)},
      chosen, options.responder);
  if (!responder) return Fail(Errorf("register mdns service: %w", responder.error()));

  State state;
  state.ServiceName = service;
  state.Instance = name;
  state.AdvertisedPort = advertised;
  state.InterfaceNames = std::move(names);
  state.StartedAt = clock.Now();
  // Set before the browse task runs. A browse that ends in an error leaves it true and is reported
  // through LastBrowseError.
  state.BrowseStarted = true;
  // The registry gets our own fingerprint so that it can tell our announcement, when the browser
  // hears it, from a neighbour's.
  auto registry = std::make_unique<Registry>(std::move(state), identity.Fingerprint);

  // The constructor is private and open to Start as a friend, which std::make_shared could not
  // use.
  std::shared_ptr<Service> s(
      new Service(ctx, std::move(registry), std::move(*browser), std::move(*responder), clock));
  // The tasks hold a plain pointer. A shared_ptr captured here would let the tasks keep the
  // service alive, and its destructor would not run while they do.
  Service* raw = s.get();
  // Two tasks of a fresh group are refused only by a closed group, which this is not.
  (void)s->tasks_.Go([raw](const Context&) { raw->consume(); });
  (void)s->tasks_.Go([raw, service](const Context&) {
    auto browsed = raw->browser_->Browse(raw->browse_, service, kDomain, raw->queue_);
    if (!browsed) raw->registry_->markBrowseError(browsed.error().Text());
    // Closed whether Browse succeeded or failed, because no more entries will come and the consume
    // task would otherwise keep waiting.
    raw->queue_.Close();
  });
  return s;
}

Service::Service(const Context& ctx, std::unique_ptr<Registry> registry,
                 std::unique_ptr<platform::mdns::Browser> browser,
                 std::unique_ptr<platform::mdns::Responder> responder, Clock& clock)
    : clock_(clock),
      registry_(std::move(registry)),
      browser_(std::move(browser)),
      responder_(std::move(responder)),
      browse_(ctx) {}

// Cancelling lets Browse end and closing the queue lets the consume loop end, both before the
// group is closed. Registry is only forward-declared in the header, so this body must sit where
// its full type is known.
Service::~Service() {
  browse_.Cancel();
  queue_.Close();
  tasks_.Close();
  Close();
}

void Service::consume() {
  while (auto entry = queue_.Receive()) registry_->consume(*entry, clock_.Now());
}

std::vector<discovery::Peer> Service::Peers() const { return registry_->Peers(); }

mdns::State Service::State() const { return registry_->Snapshot(); }

// The responder is shut down but not released, so AnnounceCounters still works afterwards. The
// destructor calls this again after an explicit Close.
void Service::Close() {
  if (responder_) responder_->Shutdown();
}

platform::mdns::BrowserCounters Service::BrowseCounters() const { return browser_->Counters(); }

platform::mdns::ResponderCounters Service::AnnounceCounters() const {
  return responder_->Counters();
}

}  // namespace norvex::mdns
