/*
 * Learns our outside address by asking STUN servers for it. Each entry is first parsed into a
 * network and an address, then asked in one Binding exchange, and the answers or failures are
 * collected in list order. Within an exchange the client reports through a handler, which passes
 * its result to the waiting caller by way of a shared one-place queue. Servers are asked one after
 * another, so the waiting times of silent ones add up.
 */
#include "norvex/connectivity/stun/stun.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "norvex/base/ip.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/stun/stun_internal.h"
#include "platform/stun/message.h"

namespace norvex::stun {
namespace {

constexpr std::string_view kNetworks[] = {"udp", "tcp", "udp4", "udp6", "tcp4", "tcp6"};
// The limit is for one server, not the whole list: three silent servers take about 9 s.
constexpr Duration kDefaultTimeout = std::chrono::seconds(3);

// A queue of capacity one between the response handler and the waiting request: the first
// result stays, any later one is dropped.
class resultQueue {
 public:
  // Returns without waiting for a reader, so the handler is not held up when nobody waits any
  // more.
  void Offer(result r) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(r);
    }
    // Notifies after the lock is released, so the woken waiter does not run straight into a held
    // mutex.
    cv_.notify_all();
  }
  // The result, or the context's error once it ends first.
  Result<result> Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (auto waited = ctx.Wait(cv_, lock, [&] { return value_.has_value(); }); !waited) {
      return Fail(waited.error());
    }
    // Good for one call only: value_ still counts as set after the move, so later offers are still
    // dropped, but a second Wait would get an emptied result.
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<result> value_;
};

}  // namespace

Result<serverConfig> normalizeServer(std::string_view server) {
  std::string raw(TrimSpace(server));
  if (raw.empty()) return Fail(NewError("empty STUN server"));
  if (raw.find("://") == std::string::npos) raw = "udp://" + raw;
  auto u = parseURL(raw);
  if (!u) return Fail(Errorf("parse STUN server %q: %w", raw, u.error()));
  const std::string network = ToLower(TrimSpace(u->Scheme));
  bool supported = false;
  for (auto n : kNetworks) supported = supported || network == n;
  if (!supported) return Fail(Errorf("unsupported STUN network %q", u->Scheme));
  std::string address(TrimSpace(u->Host));
  if (address.empty()) address = std::string(TrimSpace(u->Opaque));
  if (address.empty()) return Fail(NewError("missing STUN server address"));
  return serverConfig{std::move(raw), network, std::move(address)};
}

Result<Observation> gatherOne(const Context& ctx, const serverConfig& server, Duration timeout,
                              const platform::stun::ClientOptions& options) {
  // The scope ends the exchange's context, and the client closes, on every way out.
  CancelScope bounded(ctx, timeout);
  auto client = platform::stun::Client::Dial(bounded, server.Network, server.Address, options);
  if (!client) return Fail(Errorf("dial STUN server: %w", client.error()));

  // The handler shares ownership of the queue and copies the server, so a call that comes after
  // this function has returned still finds both alive.
  auto queue = std::make_shared<resultQueue>();
  auto handler = [queue, server](Result<platform::stun::Message> response) {
    if (!response) {
      queue->Offer(result{{}, response.error()});
      return;
    }
    auto mapped = platform::stun::GetXORMappedAddress(*response);
    if (!mapped) {
      queue->Offer(result{{}, mapped.error()});
      return;
    }
    queue->Offer(result{Observation{server.Raw, server.Network, mapped->ip.String()}, {}});
  };
  if (auto sent = (*client)->Start(bounded, platform::stun::NewBindingRequest(), handler); !sent) {
    return Fail(Errorf("send STUN binding request: %w", sent.error()));
  }
  auto got = queue->Wait(bounded);
  (*client)->Close();
  if (!got) return Fail(got.error());
  // Two kinds of failure: above, the limit or a cancellation came before any result; here, the
  // handler reported a bad response.
  if (got->err) return Fail(*got->err);
  if (!IP::Parse(got->observation.IP)) {
    return Fail(Errorf("invalid mapped IP %q", got->observation.IP));
  }
  return std::move(got->observation);
}

Result<std::vector<Observation>> Gather(const Context& ctx, std::span<const std::string> servers,
                                        Duration timeout) {
  if (timeout <= Duration::zero()) timeout = kDefaultTimeout;
  std::vector<Observation> observations;
  // texts and causes grow in step: the texts make up the joined message, the causes let IsError
  // still find, say, ErrDeadlineExceeded in it.
  std::vector<std::string> texts;
  std::vector<Error> causes;
  std::set<std::string> seen;
  for (const auto& entry : servers) {
    auto server = normalizeServer(entry);
    if (!server) {
      texts.push_back(server.error().Text());
      causes.push_back(server.error());
      continue;
    }
    if (!seen.insert(server->Network + "|" + server->Address).second) continue;
    auto observation = gatherOne(ctx, *server, timeout);
    if (!observation) {
      texts.push_back(Sprintf("%s: %v", server->Raw, observation.error()));
      causes.push_back(observation.error());
      continue;
    }
    observations.push_back(std::move(*observation));
  }
  if (!observations.empty() || texts.empty()) return observations;
  std::string joined;
  for (const auto& t : texts) {
    if (!joined.empty()) joined += "; ";
    joined += t;
  }
  return Fail(WrapError(std::move(joined), std::move(causes)));
}

}  // namespace norvex::stun
