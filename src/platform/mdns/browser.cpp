/*
 * Asks the network for instances of a service type by multicast and gathers the answers. Browse is
 * one loop: it sends the queries that are due, takes in at most one packet, applies it to a
 * BrowseCache of its own and sends finished entries to the queue. That send waits for a reader, so
 * a slow reader also holds up the queries and the receiving. The counters are shared with callers
 * of Counters and are touched under mu_.
 */
#include "platform/mdns/browser.h"

#include <algorithm>

#include "norvex/base/format.h"
#include "platform/mdns/browser_internal.h"
#include "platform/mdns/message.h"

namespace platform::mdns {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;
using Steady = std::chrono::steady_clock;

Result<std::unique_ptr<Browser>> Browser::Create(std::vector<Interface> interfaces,
                                                 BrowserOptions options) {
  auto socket = Socket::Open(std::move(interfaces));
  if (!socket) return Fail(socket.error());
  return std::unique_ptr<Browser>(new Browser(std::move(*socket), options));
}

void Browser::query(std::vector<Question> questions, std::vector<Record> known) {
  Message m;
  m.questions = std::move(questions);
  m.answers = std::move(known);
  auto wire = Encode(m);
  if (!wire) {
    // Too many known answers for one message: ask without them.
    m.answers.clear();
    wire = Encode(m);
    if (!wire) return;
  }
  for (const auto& ifc : socket_->Interfaces()) {
    if (!socket_->SendMulticast(*wire, ifc)) continue;
    std::lock_guard lock(mu_);
    ++counters_.queries;
  }
}

Result<void> Browser::Browse(const norvex::Context& ctx, std::string_view service,
                             std::string_view domain, EntryQueue& queue) {
  // Declared before the first check, so that a refused service type or domain also closes the
  // queue and a waiting receiver wakes up.
  struct CloseQueue {
    EntryQueue& q;
    ~CloseQueue() { q.Close(); }
  } closeQueue{queue};
  const Name type = ParseName(service);
  if (type.size() != 2 || type[0].size() < 2 || type[0][0] != '_' ||
      std::any_of(type.begin(), type.end(), [](const auto& l) { return l.size() > 63; })) {
    return Fail(
        Errorf("mdns service type %q is not of the form _name._udp or _name._tcp", service));
  }
  const Name zone = ParseName(domain);
  if (!SameName(zone, {"local"})) return Fail(Errorf("mdns domain %q is not local.", domain));
  const Name serviceName = Join(type, zone);
  BrowseCache cache(serviceName, options_.maxInstances);

  auto interval = options_.firstQueryInterval;
  auto nextQuery = Steady::now();
  while (!ctx.Done()) {
    auto now = Steady::now();
    if (now >= nextQuery) {
      query({Question{.name = serviceName, .type = kTypePTR}}, cache.KnownAnswers(now));
      // With the defaults, queries go out at about 0, 1, 3 and 7 seconds, and the gap doubles
      // until it stays at one hour.
      nextQuery = now + interval;
      interval = std::min(interval * 2, options_.maxQueryInterval);
    }
    if (auto missing = cache.Missing(now); !missing.empty()) query(std::move(missing), {});
    // The cap of 250 ms gives Missing and Expire their turn even when the next query is an hour
    // away.
    const auto wait = std::clamp<norvex::Duration>(nextQuery - now, norvex::Duration(0),
                                                   std::chrono::milliseconds(250));
    auto packet = socket_->Receive(ctx, wait);
    if (!packet) (void)ctx.WaitFor(std::chrono::milliseconds(200));  // as the responder does
    if (packet && packet->has_value()) {
      auto message = Decode((*packet)->data);
      std::lock_guard lock(mu_);
      if (!message) {
        ++counters_.badMessages;
      } else if (message->IsResponse() && (*packet)->sourcePort == kPort) {
        // Responses from any other port are not multicast DNS (RFC 6762 section 11).
        ++counters_.responses;
        // The cache counts from the start of this Browse but counters_ over the Browser's life, so
        // just the difference is added.
        const uint64_t before = cache.Goodbyes();
        cache.Apply(*message, Steady::now());
        counters_.goodbyes += cache.Goodbyes() - before;
      }
    }
    cache.Expire(Steady::now());
    for (auto& entry : cache.Ready()) {
      // A failed Send means that ctx ended or the queue was closed, a normal end here. The lock is
      // taken after Send, so Counters does not wait for the reader.
      if (!queue.Send(ctx, std::move(entry))) return {};
      std::lock_guard lock(mu_);
      ++counters_.entries;
    }
  }
  return {};
}

BrowserCounters Browser::Counters() const {
  std::lock_guard lock(mu_);
  BrowserCounters out = counters_;
  out.socket = socket_->Counters();
  return out;
}

}  // namespace platform::mdns
