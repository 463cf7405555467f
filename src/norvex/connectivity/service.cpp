/*
 * Builds and runs the service that takes in peers' streams, opens streams to them and keeps an
 * account of the traffic. Start() restores the history and then registers handlers: a stream from
 * the host enters serveProtocol(), and the router passes direct messages and contact requests to
 * their methods. mu_ guards the state, events, policies, identity and configured callbacks;
 * readers get copies, so callbacks can run with the lock released. Close() stops the workers and
 * then takes the handlers off the host. Without a host the service still keeps its account, but
 * serves and opens no streams.
 */
#include "norvex/connectivity/service.h"

#include <tuple>
#include <utility>

#include "norvex/base/text.h"
#include "norvex/connectivity/delivery_path.h"
#include "norvex/connectivity/host_hole_punch_ops_internal.h"
#include "norvex/connectivity/stream_sites.h"

namespace norvex::connectivity {

// The router calls back here to have a protocol served on the host. serveOnHost() needs
// weak_from_this(), which holds nothing until a shared_ptr owns the object, so routes are added
// from Start() and not in the constructor.
Service::Service(sqlite::Store* store, MailboxService* mailbox, p2p::host::Host* host,
                 Resolver* resolver, const records::LocalIdentity& local, Clock& clock)
    : store_(store),
      mailbox_(mailbox),
      host_(host),
      resolver_(resolver),
      clock_(clock),
      local_(local),
      router_([this](const std::string& protocol) { serveOnHost(protocol); }) {}

Service::~Service() = default;

// The order matters: the account is restored and the hole punch parts are set before
// registerHandlers() lets streams in, so a handler does not meet a half-built service.
std::shared_ptr<Service> Service::Start(sqlite::Store* store, MailboxService* mailbox,
                                        p2p::host::Host* host, Resolver* resolver,
                                        const records::LocalIdentity& local, Clock& clock) {
  std::shared_ptr<Service> s(new Service(store, mailbox, host, resolver, local, clock));
  s->state_.StartedAt = clock.Now();
  // A history that does not load leaves the rest of the account at zero; the service runs.
  (void)s->loadPersistedHistory(Context::Background());
  s->holeOps_ = hostHolePunchOps(*s, host, clock);
  s->holePunchPolicies_ = defaultHolePunchPolicies();
  s->registerHandlers();
  return s;
}

void Service::registerHandlers() {
  // The mailbox and file protocols are served before their exchanges route them, so that a peer
  // reaches a refusal that is counted rather than an unknown protocol.
  serveOnHost(std::string(kProtocolDM));
  if (mailbox_ != nullptr) serveOnHost(std::string(kProtocolMailbox));
  serveOnHost(std::string(kProtocolFile));
  // The routes capture a bare this: the router is a member of the service, and the host's handler
  // holds a shared_ptr while a stream is served.
  router_.RouteProtocol(std::string(kProtocolDM), [this](p2p::host::Stream stream) {
    handleDirectStream(std::move(stream));
  });
  router_.RoutePacket(std::string(protocol::kPacketKindDirectMessage),
                      [this](p2p::host::Stream& stream, const protocol::TransportPacket& packet) {
                        handleDirectMessagePacket(stream, packet);
                      });
  // Binds a member function to this as an envelope handler, so the three routes below differ only
  // in type and method.
  auto envelope = [this](void (Service::*handle)(p2p::host::Stream&,
                                                 const protocol::DirectMessageEnvelope&)) {
    return
        [this, handle](p2p::host::Stream& stream, const protocol::DirectMessageEnvelope& envelope) {
          (this->*handle)(stream, envelope);
        };
  };
  router_.RouteEnvelope(std::string(protocol::kEnvelopeTypeDirectMessage),
                        envelope(&Service::handleDirectMessageEnvelope));
  router_.RouteEnvelope(std::string(protocol::kEnvelopeTypeContactRequest),
                        envelope(&Service::handleContactRequestEnvelope));
  router_.RouteEnvelope(std::string(protocol::kEnvelopeTypeContactRequestDecision),
                        envelope(&Service::handleContactRequestDecisionEnvelope));
}

// Registers a protocol once; a repeated call ends at the set. Callers must not hold mu_, which is
// taken here and released before the host is called.
void Service::serveOnHost(const std::string& protocol) {
  if (host_ == nullptr) return;
  {
    std::lock_guard lock(mu_);
    if (!servedProtocols_.insert(protocol).second) return;
  }
  // A handler outliving its service refuses the stream instead of touching freed state.
  std::weak_ptr<Service> weak = weak_from_this();
  // Start cannot fail: a handler the host refuses leaves that protocol unserved.
  (void)host_->SetStreamHandler(
      protocol,
      [weak](p2p::host::Stream stream) {
        // The locked pointer keeps the service alive until serveProtocol() returns.
        if (auto self = weak.lock()) {
          self->serveProtocol(std::move(stream));
        } else {
          (void)stream.Reset();
        }
      },
      inboundStreamOptions());
}

// The set is copied so that the host is called without mu_. It is not cleared, so a second Close()
// asks the host to remove the same handlers again.
void Service::Close() {
  channelWorker_.Close();
  punchGroup_.Close();
  if (host_ == nullptr) return;
  std::set<std::string, std::less<>> served;
  {
    std::lock_guard lock(mu_);
    served = servedProtocols_;
  }
  for (const std::string& protocol : served) (void)host_->RemoveStreamHandler(protocol);
}

connectivity::State Service::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Empties the list as it hands it over, so an event is returned by one call only.
std::vector<Event> Service::DrainEvents() {
  std::lock_guard lock(mu_);
  std::vector<Event> out(std::make_move_iterator(events_.begin()),
                         std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

// The sink is copied under the lock, so one that is replaced at that moment may still receive this
// event. The list drops its oldest entries beyond the cap, whether or not a sink is set.
void Service::appendEvent(Event event) {
  EventSink sink;
  {
    std::lock_guard lock(mu_);
    sink = eventSink_;
    events_.push_back(event);
    while (events_.size() > kEventListCap) events_.pop_front();
  }
  // Outside the lock: the receiver may read the service.
  if (sink) sink(event);
}

void Service::ConfigureEventSink(EventSink sink) {
  std::lock_guard lock(mu_);
  eventSink_ = std::move(sink);
}

void Service::ConfigureFileDataDir(std::string_view directory) {
  {
    std::lock_guard lock(mu_);
    dataDir_ = std::string(TrimSpace(directory));
  }
  // A cache that does not load leaves the service with what it held; the next remember
  // replaces the file.
  (void)loadPersistedPeerHints();
}

std::string Service::fileDataDir() const {
  std::lock_guard lock(mu_);
  return dataDir_;
}

// Replaces the whole map. A strategy missing from the new one gets its default in
// holePunchPolicyForStrategy().
void Service::ConfigureHolePunchPolicies(const config::NetworkConfig& network) {
  holePunchPolicyMap policies = holePunchPoliciesFromConfig(network);
  std::lock_guard lock(mu_);
  holePunchPolicies_ = std::move(policies);
}

// Lays the configured policy over the default field by field, taking only values above zero. With
// 3s, 0 attempts and 100ms configured, the result has 3s, the default number of attempts and
// 100ms, so a zero cannot switch priming off.
holePunchPolicy Service::holePunchPolicyForStrategy(std::string_view strategy) const {
  strategy = TrimSpace(strategy);
  holePunchPolicy policy = defaultHolePunchPolicyForStrategy(strategy);
  std::lock_guard lock(mu_);
  auto it = holePunchPolicies_.find(strategy);
  if (it == holePunchPolicies_.end()) return policy;
  if (it->second.WaitTimeout > Duration::zero()) policy.WaitTimeout = it->second.WaitTimeout;
  if (it->second.PrimingAttempts > 0) policy.PrimingAttempts = it->second.PrimingAttempts;
  if (it->second.PrimingInterval > Duration::zero()) {
    policy.PrimingInterval = it->second.PrimingInterval;
  }
  return policy;
}

void Service::ConfigureLocalPeerHintsProvider(LocalPeerHintsProvider provider) {
  std::lock_guard lock(mu_);
  localHints_ = std::move(provider);
}

void Service::ConfigureLibraryQueryHandler(LibraryQueryHandler handler) {
  std::lock_guard lock(mu_);
  libraryQueryHandler_ = std::move(handler);
}

LibraryQueryHandler Service::libraryQueryHandler() const {
  std::lock_guard lock(mu_);
  return libraryQueryHandler_;
}

void Service::UpdateLocalIdentity(const records::LocalIdentity& local) {
  std::lock_guard lock(mu_);
  local_ = local;
}

records::LocalIdentity Service::localIdentity() const {
  std::lock_guard lock(mu_);
  return local_;
}

logging::Logger Service::logger() const {
  std::lock_guard lock(mu_);
  return logger_;
}

// The provider runs without mu_, so it may read the service. An empty answer is not remembered,
// which leaves earlier hints as they were.
std::vector<std::string> Service::livePeerHints(std::string_view fingerprint) {
  LocalPeerHintsProvider provider;
  {
    std::lock_guard lock(mu_);
    provider = localHints_;
  }
  if (!provider) return {};
  std::vector<std::string> hints = provider(fingerprint);
  if (hints.empty()) return {};
  rememberPeerHints(fingerprint, hints);
  return hints;
}

void Service::RememberPeerHints(std::string_view fingerprint,
                                const std::vector<std::string>& hints) {
  rememberPeerHints(fingerprint, hints);
}

// A deadline of zero or less adds no limit to ctx. A positive one applies twice: with 5s, the
// opening may take up to 5s, and the stream then gets 5s counted from that moment.
Result<OpenedStream> Service::openLimitedStream(const Context& ctx, const p2p::host::PeerID& peer,
                                                std::string_view protocol, std::string_view reason,
                                                Duration deadline) {
  if (host_ == nullptr) return Fail(p2p::host::ErrHostClosed);
  // The deadline bounds the opening too: a connection whose peer went away without a word
  // takes the stream and never answers it, and the caller (a user's send among them) would
  // otherwise wait out the connection's idle timeout.
  Context opening = ctx;
  CancelFunc cancel;
  if (deadline > Duration::zero()) std::tie(opening, cancel) = WithTimeout(ctx, deadline);
  auto stream = host_->NewStream(
      opening, peer, protocol,
      p2p::host::NewStreamOptions{.allowLimited = true, .reason = std::string(reason)});
  // Runs on success and failure alike, as the context covers the opening only.
  if (cancel) cancel();
  if (!stream) return Fail(stream.error());
  if (deadline > Duration::zero()) (void)stream->SetDeadline(clock_.SteadyNow() + deadline);
  // The path is read from the stream's connection, so this has to come before the stream is moved
  // into the result.
  std::string path = deliveryPath(&stream->Conn());
  return OpenedStream{std::move(*stream), std::move(path)};
}

}  // namespace norvex::connectivity
