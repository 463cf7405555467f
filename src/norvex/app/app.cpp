#include "norvex/app/app.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "norvex/app/channel_delivery.h"
#include "norvex/app/inbound_channels.h"
#include "norvex/app/inbound_files.h"
#include "norvex/app/inbound_receipts.h"
#include "norvex/app/mailbox_handlers.h"
#include "norvex/app/modules_internal.h"
#include "norvex/app/network.h"
#include "norvex/app/policy.h"
#include "norvex/app/profile_lock.h"
#include "norvex/base/format.h"
#include "norvex/base/fs.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/channels/exchange/inbound.h"
#include "norvex/connectivity/filestream/filestream.h"
#include "norvex/connectivity/library/exchange.h"
#include "norvex/connectivity/mailbox/server.h"
#include "norvex/identity/identity.h"
#include "norvex/invites/images.h"
#include "norvex/invites/invites.h"
#include "p2p/multiformats/multiaddr.h"
#include "platform/keystore/keystore.h"

namespace norvex::app {

namespace {

// Whether an event is one the pass acts on for a channel, so that it is not left waiting out the
// pass period: a channel invite from a contact may be a refresh it applies (and with it the
// posts kept for being ahead), and a member's own post that the owner refused as made for a
// generation it left goes again once the pass applied the refresh.
bool channelPassDue(const connectivity::Event& event) {
  if (event.Type == connectivity::kEventDirectMessageReceived) {
    return TrimSpace(event.Message.BodyPlaintext).starts_with(invites::kInvitePrefix);
  }
  if (event.Type == connectivity::kEventChannelDeliveryUpdated) {
    return event.Channel.Role != channels::kRoleOwner &&
           event.ChannelDelivery.State == exchange::kDeliveryFailed &&
           event.ChannelDelivery.LastError.contains(exchange::kFreshInviteAdvice);
  }
  return false;
}

// The ports the host bound where network.listen_port leaves the choice to the system, asked
// for again at the next start so that the addresses contacts cached stay valid. A runtime file
// of the data directory, not configuration: the user never sets it.
constexpr std::string_view kListenPortsFile = "listen_ports.json";

struct ListenPorts {
  int64_t tcp = 0;
  int64_t udp = 0;  // 0 without QUIC
  bool operator==(const ListenPorts&) const = default;
};

std::string listenPortsPath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / kListenPortsFile).string();
}

// The remembered ports; none without a file, and none with one log line when the file is not
// what this program writes.
std::optional<ListenPorts> readListenPorts(const std::string& dataDir, const logging::Logger& log) {
  const std::string path = listenPortsPath(dataDir);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto text = ReadFile(path);
  const auto bad = [&](const std::string& why) -> std::optional<ListenPorts> {
    log.Warn("ignore remembered listen ports", {{"path", path}, {"error", why}});
    return std::nullopt;
  };
  if (!text) return bad(text.error().Text());
  const auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (!j.is_object()) return bad("not a JSON object");
  ListenPorts ports;
  for (auto [key, field] : {std::pair{"tcp", &ports.tcp}, std::pair{"udp", &ports.udp}}) {
    const auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 65535) {
      return bad(std::string("bad port ") + key);
    }
    *field = it->get<int64_t>();
  }
  if (ports.tcp == 0) return bad("no tcp port");
  return ports;
}

void writeListenPorts(const std::string& dataDir, const ListenPorts& ports,
                      const logging::Logger& log) {
  nlohmann::ordered_json j = {{"tcp", ports.tcp}, {"udp", ports.udp}};
  auto text = IndentJSON(j);
  if (!text) return;
  if (auto written = ReplaceFile(listenPortsPath(dataDir), *text + "\n"); !written) {
    log.Warn("remember listen ports", {{"error", written.error()}});
  }
}

// The TCP and the QUIC port the host bound over IPv4 (0 for one it has not).
ListenPorts boundListenPorts(const p2p::host::Host& host) {
  namespace mf = p2p::multiformats;
  ListenPorts out;
  for (const auto& addr : host.ListenAddrs()) {
    if (!addr.HasProtocol(mf::kProtoIP4)) continue;
    if (addr.HasProtocol(mf::kProtoUDP)) {
      if (auto port = addr.PortForProtocol(mf::kProtoUDP); port && out.udp == 0) out.udp = *port;
    } else if (auto port = addr.PortForProtocol(mf::kProtoTCP); port && *port > 0 && out.tcp == 0) {
      out.tcp = *port;
    }
  }
  return out;
}

// The wildcard addresses of network.listen_port with the remembered ports in its place.
std::vector<std::string> rememberedListenAddrs(const ListenPorts& ports, bool quic) {
  std::vector<std::string> out = {Sprintf("/ip4/0.0.0.0/tcp/%d", ports.tcp),
                                  Sprintf("/ip6/::/tcp/%d", ports.tcp)};
  if (quic) {
    out.push_back(Sprintf("/ip4/0.0.0.0/udp/%d/quic-v1", ports.udp));
    out.push_back(Sprintf("/ip6/::/udp/%d/quic-v1", ports.udp));
  }
  return out;
}

}  // namespace

DHTStarter ServiceDHTStarter(std::vector<std::string> listenAddrs, Clock* clock,
                             logging::Logger logger) {
  return [listenAddrs = std::move(listenAddrs), clock, logger](
             const Context& ctx, const config::Config& cfg,
             const identity::LocalIdentity& local) -> Result<std::shared_ptr<DHTHandle>> {
    const bool remember =
        listenAddrs.empty() && cfg.Network.ListenPort <= 0 && !TrimSpace(cfg.DataDir).empty();
    const std::optional<ListenPorts> remembered =
        remember ? readListenPorts(cfg.DataDir, logger) : std::nullopt;
    auto service = dht::Service::Start(
        ctx, cfg, local,
        dht::StartOptions{
            .clock = clock,
            .listenAddrs = remembered ? rememberedListenAddrs(*remembered, cfg.Network.EnableQuic)
                                      : listenAddrs});
    if (!service && remembered) {
      // Most likely another program took a port meanwhile: the system chooses this time.
      logger.Warn("remembered listen ports are taken; binding new ones",
                  {{"tcp", remembered->tcp}, {"udp", remembered->udp}, {"error", service.error()}});
      service = dht::Service::Start(ctx, cfg, local, dht::StartOptions{.clock = clock});
    }
    if (!service) return Fail(service.error());
    if (remember) {
      const ListenPorts bound = boundListenPorts((*service)->Host());
      if (bound.tcp > 0 && bound != remembered) writeListenPorts(cfg.DataDir, bound, logger);
    }
    return std::make_shared<ServiceDHT>(std::move(*service));
  };
}

namespace {

// Closes what an opening failed after: the store first, then the log.
void closeOpened(std::unique_ptr<sqlite::Store>& store, logging::Closer& logCloser) {
  if (store) (void)store->Close();
  (void)logCloser.Close();
}

}  // namespace

Result<Opened> BootstrapCore(const Context& ctx, Options options) {
  auto cfg = config::Load(options.env);
  if (!cfg) return Fail(Errorf("load config: %w", cfg.error()));
  // Before the log, the store or anything else of the profile is touched: a second process on
  // the same profile changes nothing of it.
  auto lock = ProfileLock::Acquire(cfg->DataDir, cfg->Profile, options.clock->Now());
  if (!lock) return Fail(lock.error());
  auto log = logging::New(cfg->Logging.Level, cfg->Paths.LogPath);
  if (!log) return Fail(Errorf("init logging: %w", log.error()));
  std::unique_ptr<sqlite::Store> store;
  auto opened = sqlite::Store::Open(ctx, cfg->Paths.DbPath);
  if (!opened) {
    closeOpened(store, log->closer);
    return Fail(Errorf("open storage: %w", opened.error()));
  }
  store = std::move(*opened);

  Clock& clock = *options.clock;
  identity::Bootstrap profile;
  SecretBytes storageKey;
  {
    auto bootstrapped = [&]() -> Result<void> {
      auto keystore = platform::keystore::Keystore::Open(ctx, cfg->DataDir);
      if (!keystore) return Fail(keystore.error());
      auto made = identity::BootstrapProfile(ctx, *store, *keystore, cfg->Identity.DisplayName,
                                             cfg->Identity.Description, cfg->Identity.Age,
                                             cfg->Identity.DeviceLabel, clock);
      if (!made) return Fail(made.error());
      auto key = keystore->Find(ctx);
      if (!key) return Fail(key.error());
      if (!*key) return Fail(identity::ErrStorageKeyNotFound);
      profile = std::move(*made);
      storageKey = std::move(**key);
      return {};
    }();
    if (!bootstrapped) {
      closeOpened(store, log->closer);
      return Fail(Errorf("bootstrap identity: %w", bootstrapped.error()));
    }
  }

  auto started = mailbox::Service::Start(ctx, *store, storageKey, profile.Identity, clock,
                                         options.mailboxLimits);
  if (!started) {
    closeOpened(store, log->closer);
    return Fail(Errorf("bootstrap mailbox: %w", started.error()));
  }
  std::shared_ptr<mailbox::Service> mailbox = std::move(*started);
  mailbox->ConfigureFileDataDir(cfg->DataDir);
  mailbox->ConfigureEnvelopeHandlers(MailboxEnvelopeHandlers(*store, storageKey, clock));

  auto policies = validatePolicies(*cfg, /*checkOrder=*/false);
  if (!policies) {
    closeOpened(store, log->closer);
    return Fail(policies.error());
  }
  mailbox->ConfigureFetchPolicy(policies->fetch.interval, policies->fetch.failureBackoff,
                                policies->fetch.maxBackoff);
  const auto& p = policies->payload;
  mailbox->ConfigureFilePayloadPolicy(p.Mode, p.MaxAutoBytes, p.MaxActiveBytes,
                                      p.MaxContactActiveBytes, p.MaxTransfers,
                                      p.MaxContactTransfers, p.MaxContacts);

  if (!options.startDHT) options.startDHT = ServiceDHTStarter({}, options.clock, log->logger);
  auto snapshot = std::make_shared<const config::Config>(std::move(*cfg));
  std::unique_ptr<Bootstrap> app(new Bootstrap(
      std::move(options), std::move(snapshot), log->logger, std::move(log->closer),
      std::move(store), std::move(profile.Identity), std::move(mailbox), std::move(storageKey)));
  app->profileLock_ = std::move(*lock);
  // A refused registration closes what was opened, through the object's own close.
  if (auto registered = app->registerJobs(); !registered) {
    return Fail(Errorf("register jobs: %w", registered.error()));
  }
  return Opened{std::move(app), profile.Created};
}

Bootstrap::Bootstrap(Options options, std::shared_ptr<const config::Config> cfg,
                     logging::Logger logger, logging::Closer logCloser,
                     std::unique_ptr<sqlite::Store> store, identity::LocalIdentity identity,
                     std::shared_ptr<mailbox::Service> mailbox, SecretBytes storageKey)
    : options_(std::move(options)),
      clock_(*options_.clock),
      logger_(std::move(logger)),
      logCloser_(std::move(logCloser)),
      store_(std::move(store)),
      storageKey_(std::move(storageKey)),
      mailbox_(std::move(mailbox)),
      events_(std::make_shared<EventQueue>()),
      config_(std::move(cfg)),
      identity_(std::move(identity)),
      messaging_(std::make_unique<MessagingImpl>(*this)),
      channels_(std::make_unique<ChannelsImpl>(*this)),
      files_(std::make_unique<FilesImpl>(*this)),
      mailboxModule_(std::make_unique<MailboxImpl>(*this)),
      library_(std::make_unique<LibraryImpl>(*this)),
      network_(std::make_unique<NetworkImpl>(*this)) {}

Bootstrap::~Bootstrap() {
  if (!closed_) (void)Close();
}

Messaging& Bootstrap::MessagingModule() const { return *messaging_; }
Channels& Bootstrap::ChannelsModule() const { return *channels_; }
Files& Bootstrap::FilesModule() const { return *files_; }
Mailbox& Bootstrap::MailboxModule() const { return *mailboxModule_; }
Library& Bootstrap::LibraryModule() const { return *library_; }
Network& Bootstrap::NetworkModule() const { return *network_; }

std::shared_ptr<const config::Config> Bootstrap::Config() const {
  std::lock_guard lock(mu_);
  return config_;
}

identity::LocalIdentity Bootstrap::Identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

std::shared_ptr<DHTHandle> Bootstrap::DHT() const {
  std::lock_guard lock(mu_);
  return dht_;
}

std::shared_ptr<connectivity::Service> Bootstrap::Connectivity() const {
  std::lock_guard lock(mu_);
  return connectivity_;
}

std::shared_ptr<library::Exchange> Bootstrap::LibraryExchange() const {
  std::lock_guard lock(mu_);
  return libraryExchange_;
}

std::shared_ptr<filestream::FileStream> Bootstrap::FileStream() const {
  std::lock_guard lock(mu_);
  return fileStream_;
}

std::shared_ptr<mdns::Service> Bootstrap::MDNS() const {
  std::lock_guard lock(mu_);
  return mdns_;
}

void Bootstrap::publishConfig(std::shared_ptr<const config::Config> cfg) {
  std::lock_guard lock(mu_);
  config_ = std::move(cfg);
}

Result<void> Bootstrap::StartDHT(const Context& ctx) {
  std::lock_guard lifecycle(lifecycleMu_);
  return startDHTLocked(ctx);
}

Result<void> Bootstrap::startDHTLocked(const Context& ctx) {
  if (DHT() || !Config()->Discovery.DhtEnabled) return {};
  auto started = options_.startDHT(ctx, *Config(), Identity());
  if (!started) return Fail(Errorf("start DHT discovery: %w", started.error()));
  {
    std::lock_guard lock(mu_);
    dht_ = std::move(*started);
  }
  startBackgroundLoops();
  return {};
}

Result<void> Bootstrap::StartConnectivity() {
  std::lock_guard lifecycle(lifecycleMu_);
  startConnectivityLocked();
  return {};
}

void Bootstrap::startConnectivityLocked() {
  auto dht = DHT();
  if (Connectivity() || !dht) return;
  auto cfg = Config();
  auto service = connectivity::Service::Start(store_.get(), nullptr, &dht->Host(), dht.get(),
                                              Identity(), clock_);
  // The window hears of what arrives and of every delivery outcome through the event queue.
  service->ConfigureEventSink([events = events_, ask = passAsk_](const connectivity::Event& event) {
    forwardConnectivityEvent(*events, event);
    if (channelPassDue(event)) (*ask)();
  });
  // A member's refresh acknowledgement lets its refused copies go: the pass takes them at once.
  service->ConfigureChannelMemberRefreshed([ask = passAsk_] { (*ask)(); });
  service->ConfigureFileDataDir(cfg->DataDir);
  service->ConfigureHolePunchPolicies(cfg->Network);
  // Without the key and the log no inbound message, request or decision could be opened, and
  // the failures peers are not told of would go nowhere.
  service->ConfigureStorageKey(storageKey_);
  service->ConfigureLogger(logger_);
  service->ConfigureLocalPeerHintsProvider(
      [this](std::string_view fingerprint) { return mdnsAddressHints(fingerprint); });
  service->ConfigureLibraryQueryHandler([this](const Context& ctx, const records::Contact& contact,
                                               const protocol::SharedLibraryQuery& query) {
    return handleSharedLibraryQuery(ctx, contact, query);
  });
  if (!inboundChannels_) {
    inboundChannels_ = std::make_unique<InboundChannels>(*store_, storageKey_, clock_,
                                                         [ask = passAsk_] { (*ask)(); });
    inboundFiles_ = std::make_unique<InboundFiles>(*store_, storageKey_, clock_);
    inboundReceipts_ = std::make_unique<InboundReceipts>(*store_, storageKey_, clock_);
    channelDeliveryRows_ = std::make_unique<ChannelDeliveryRows>(*store_, storageKey_, clock_);
  }
  service->ConfigureInboundReceivers(
      {inboundChannels_.get(), inboundFiles_.get(), inboundReceipts_.get()});
  service->ConfigureChannelDeliveryLedger(channelDeliveryRows_.get());
  // The hole-punch rung of every delivery, and the answer to the coordinations of contacts. The
  // service holds both and calls them only while it runs, so they hold it by plain pointer.
  connectivity::Service* self = service.get();
  service->configureHolePunchDelivery([self](const Context& ctx, std::string_view kind,
                                             const protocol::TransportPacket& packet,
                                             const holepunch::Plan& plan) {
    return self->deliverEnvelopeViaHolePunch(ctx, kind, packet, plan);
  });
  service->Routes().RoutePacket(
      std::string(protocol::kPacketKindHolePunchCoordination),
      [self](p2p::host::Stream& stream, const protocol::TransportPacket& packet) {
        self->handleHolePunchCoordinationPacket(stream, packet);
      });
  // The mailbox protocol on the wire: the client the deposits and fetches go through, and the
  // delegate's server, routed here so that the host serves it.
  auto client = std::make_shared<mailbox::Client>(mailbox::Client::Parts{.connectivity = self,
                                                                         .mailbox = mailbox_.get(),
                                                                         .host = &dht->Host(),
                                                                         .resolver = dht.get(),
                                                                         .store = store_.get(),
                                                                         .storageKey = storageKey_,
                                                                         .clock = &clock_});
  client->ConfigureFollowUp(
      [this](const Context& ctx, const mailbox::ProcessedEnvelope& processed) {
        return mailboxModule_->HandleProcessedMailboxEnvelope(ctx, processed);
      });
  service->ConfigureMailboxClient(client.get());
  auto server = std::make_shared<mailbox::Server>(*mailbox_, &dht->Host(), clock_);
  service->Routes().RouteProtocol(
      std::string(connectivity::kProtocolMailbox),
      [server](p2p::host::Stream stream) { server->handleMailboxStream(std::move(stream)); });
  // The shared-library queries and answers; closed with the service, before its host goes.
  // Its own bound is the longest any query waits; each operation sets its kind's shorter one.
  auto exchange = std::make_shared<library::Exchange>(*service, store_.get(), storageKey_, clock_,
                                                      std::chrono::seconds(180));
  library::Exchange::Route(exchange);
  // The file protocol on the wire: serving offered files and downloading accepted ones.
  auto fileStream = std::make_shared<filestream::FileStream>(filestream::FileStream::Parts{
      .connectivity = self, .store = store_.get(), .storageKey = storageKey_, .clock = &clock_});
  filestream::FileStream::Route(fileStream);
  {
    std::lock_guard lock(mu_);
    connectivity_ = std::move(service);
    fileStream_ = std::move(fileStream);
    if (mailboxClient_) retiredMailboxClients_.push_back(std::move(mailboxClient_));
    mailboxClient_ = std::move(client);
    libraryExchange_ = std::move(exchange);
  }
  startBackgroundLoops();
}

std::shared_ptr<mailbox::Client> Bootstrap::MailboxClient() const {
  std::lock_guard lock(mu_);
  return mailboxClient_;
}

int Bootstrap::mdnsPortLocked() const {
  int port = static_cast<int>(Config()->Network.ListenPort);
  if (port <= 0) {
    // Without a fixed port the host bound one of its own; announce that one, else peers on the
    // network would be told of a port nobody listens on.
    if (auto dht = DHT()) port = static_cast<int>(boundListenPorts(dht->Host()).tcp);
  }
  return port;
}

Result<void> Bootstrap::startMDNSLocked(const Context& ctx) {
  auto cfg = Config();
  const auto local = Identity();
  const int port = mdnsPortLocked();
  auto started =
      mdns::Start(ctx, cfg->Discovery.MdnsService, "norvex-" + local.Fingerprint.substr(0, 8), port,
                  local, options_.mdns);
  if (!started) return Fail(Errorf("start mdns discovery: %w", started.error()));
  std::lock_guard lock(mu_);
  mdns_ = std::move(*started);
  mdnsContext_ = ctx;
  mdnsPort_ = port;
  return {};
}

Result<void> Bootstrap::StartMDNS(const Context& ctx) {
  std::lock_guard lifecycle(lifecycleMu_);
  if (MDNS() || !Config()->Discovery.MdnsEnabled) return {};
  return startMDNSLocked(ctx);
}

void Bootstrap::reannounceMDNSLocked() {
  std::shared_ptr<mdns::Service> running;
  Context ctx;
  int announced = 0;
  {
    std::lock_guard lock(mu_);
    running = mdns_;
    ctx = mdnsContext_;
    announced = mdnsPort_;
  }
  const int port = mdnsPortLocked();
  if (!running || port <= 0 || port == announced) return;
  // The announcement names the port; a new one is registered in its place, so that peers on
  // the network are not sent to a port nobody listens on any more.
  running->Close();
  {
    std::lock_guard lock(mu_);
    mdns_.reset();
  }
  if (auto started = startMDNSLocked(ctx); !started) {
    logger_.Warn("announce the new listen port on the local network",
                 {{"port", static_cast<int64_t>(port)}, {"error", started.error()}});
    return;
  }
  logger_.Info(
      "announced the new listen port on the local network",
      {{"old_port", static_cast<int64_t>(announced)}, {"port", static_cast<int64_t>(port)}});
}

Result<void> Bootstrap::RestartNetwork(const Context& ctx) {
  std::lock_guard lifecycle(lifecycleMu_);
  stopBackgroundLoops();
  std::shared_ptr<connectivity::Service> connectivity;
  std::shared_ptr<library::Exchange> exchange;
  std::shared_ptr<filestream::FileStream> fileStream;
  std::shared_ptr<DHTHandle> dht;
  {
    std::lock_guard lock(mu_);
    connectivity = std::move(connectivity_);
    connectivity_.reset();
    exchange = std::move(libraryExchange_);
    libraryExchange_.reset();
    fileStream = std::move(fileStream_);
    fileStream_.reset();
    dht = std::move(dht_);
    dht_.reset();
  }
  if (connectivity) connectivity->Close();
  if (exchange) exchange->Close();
  if (fileStream) fileStream->Close();
  connectivity.reset();
  if (dht) {
    // A failed close still drops the service: its router and host are past use, and keeping
    // the reference would make every later start a no-op on a closed host.
    auto closed = dht->Close();
    dht.reset();
    if (!closed) return closed;
  }
  if (auto started = startDHTLocked(ctx); !started) return started;
  startConnectivityLocked();
  reannounceMDNSLocked();
  return {};
}

Result<void> Bootstrap::Close() {
  std::lock_guard lifecycle(lifecycleMu_);
  if (closed_) return {};
  closed_ = true;
  stopBackgroundLoops();
  backgroundTask_.Close();

  auto connectivity = Connectivity();
  auto mdns = MDNS();
  if (connectivity && mdns) {
    for (const auto& peer : mdns->Peers()) {
      connectivity->RememberPeerHints(peer.Fingerprint, mdnsPeerAddressHints(peer));
    }
  }
  if (connectivity) connectivity->Close();
  if (auto exchange = LibraryExchange()) exchange->Close();
  if (auto fileStream = FileStream()) fileStream->Close();
  std::optional<Error> first;
  if (auto dht = DHT()) {
    if (auto closed = dht->Close(); !closed) first = closed.error();
  }
  if (mdns) mdns->Close();
  if (auto removed = invites::RemoveInviteImages(Config()->DataDir); !removed) {
    logger_.Warn("remove invite images", {{"error", removed.error()}});
  }
  if (auto closed = store_->Close(); !closed && !first) first = closed.error();
  if (auto closed = logCloser_.Close(); !closed && !first) first = closed.error();
  // Last, once nothing of the profile is written any more.
  profileLock_.Release();
  if (first) return Fail(*first);
  return {};
}

}  // namespace norvex::app
