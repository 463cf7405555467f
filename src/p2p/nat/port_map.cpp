/*
 * Keeps the host's IPv4 TCP listen ports mapped on the NAT gateway and announces the resulting
 * external addresses. One worker does all gateway calls: it sets up once, then sleeps until a
 * timer flags a renewal or Close is called, and finally withdraws the addresses and removes the
 * mappings. Callers only read or flag state under mu, which the worker does not hold while it
 * talks to the gateway or the host.
 */
#include "p2p/nat/port_map.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "norvex/base/task_group.h"
#include "p2p/nat/natpmp.h"
#include "p2p/nat/upnp.h"

namespace p2p::nat {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

// UPnP is tried first and NAT-PMP only when that fails; if both fail, the error carries both
// reasons. The two share ctx, so time spent on the first is gone for the second.
Result<std::unique_ptr<Gateway>> FindGateway(const norvex::Context& ctx) {
  auto upnp = DiscoverUPnP(ctx);
  if (upnp) return upnp;
  auto pmp = OpenNATPMP();
  if (!pmp) return Fail(Errorf("%w; %w", upnp.error(), pmp.error()));
  // NAT-PMP answers only when asked: ask for the address now, so that a missing gateway shows
  // here and not at the first mapping.
  if (auto ip = (*pmp)->ExternalIP(ctx); !ip)
    return Fail(Errorf("%w; %w", upnp.error(), ip.error()));
  return pmp;
}

struct PortMapper::State {
  host::Host* h = nullptr;
  PortMapperOptions options;

  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
  // Set when setup has ended, even if it found no gateway or mapped nothing; WaitReady does not
  // tell success from failure.
  bool ready = false;
  bool closed = false;
  // A flag and not just a wakeup, so a timer that fires before the worker waits is not missed.
  bool renewDue = false;
  uint64_t renewals = 0;
  struct Held {
    Mapping m;
    MappedAddr addr;
  };
  // Changed by the worker alone; others copy from it under mu. It has entries only if gateway is
  // set, so renew and teardown can use gateway inside their loops.
  std::vector<Held> held;

  // The worker's own.
  std::unique_ptr<Gateway> gateway;
  std::optional<norvex::IP> external;
  std::optional<norvex::Timer> timer;
  // Declared last and so destroyed first, while the members its task uses still exist.
  norvex::TaskGroup worker{norvex::TaskGroupOptions{.MaxThreads = 1}};

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }
  void run();
  void setup();
  void renew();
  void teardown();
  void publish();
  void arm();
};

namespace {

bool announceable(const norvex::IP& ip) {
  return !(ip.IsUnspecified() || ip.IsThisNetwork() || ip.IsLoopback() || ip.IsPrivate() ||
           ip.IsSharedAddressSpace() || ip.IsLinkLocalUnicast() || ip.IsMulticast());
}

}  // namespace

Result<std::unique_ptr<PortMapper>> PortMapper::Start(host::Host& h, PortMapperOptions options) {
  // Renewal comes at half the lease, so 2 seconds is the least that leaves a whole second on
  // either side.
  if (options.lease < std::chrono::seconds(2)) {
    return Fail(norvex::NewError("port mapping: a lease must be at least 2 seconds"));
  }
  if (!options.find) return Fail(norvex::NewError("port mapping: no gateway finder"));
  auto state = std::make_shared<State>();
  // A bare pointer, used up to the end of teardown: the host must outlive the mapper.
  state->h = &h;
  state->options = std::move(options);
  // The task gets a raw pointer because a shared one, held by the state's own worker, would make
  // the state own itself.
  State* raw = state.get();
  if (auto g = state->worker.Go([raw](const norvex::Context&) { raw->run(); }); !g) {
    return Fail(Errorf("port mapping: %w", g.error()));
  }
  return std::unique_ptr<PortMapper>(new PortMapper(std::move(state)));
}

PortMapper::~PortMapper() { Close(); }

void PortMapper::Close() {
  {
    // closed is set under mu so that the worker cannot check it, miss the change and then sleep
    // through the notify. The lock is released before worker.Close, as the worker needs it to
    // leave its wait.
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
  }
  state_->cv.notify_all();
  state_->worker.Close();
}

Result<void> PortMapper::WaitReady(const norvex::Context& ctx) const {
  std::unique_lock lock(state_->mu);
  return ctx.Wait(state_->cv, lock, [&] { return state_->ready; });
}

std::vector<MappedAddr> PortMapper::Mappings() const {
  std::lock_guard lock(state_->mu);
  std::vector<MappedAddr> out;
  for (const auto& h : state_->held) out.push_back(h.addr);
  return out;
}

uint64_t PortMapper::Renewals() const {
  std::lock_guard lock(state_->mu);
  return state_->renewals;
}

void PortMapper::State::run() {
  setup();
  {
    std::lock_guard lock(mu);
    ready = true;
  }
  cv.notify_all();
  while (true) {
    arm();
    {
      std::unique_lock lock(mu);
      // With nothing mapped no timer is armed, and only Close ends this wait. If both flags are
      // set, closing wins and no renewal is made.
      cv.wait(lock, [&] { return closed || renewDue; });
      if (closed) break;
      renewDue = false;
    }
    renew();
  }
  timer.reset();
  teardown();
}

void PortMapper::State::setup() {
  // This one timeout covers both finding the gateway and asking for its address; each mapping
  // below gets its own.
  norvex::CancelScope ctx(norvex::Context::Background(), options.callTimeout);
  auto g = options.find(ctx);
  if (!g) {
    log(norvex::Sprintf("port mapping: no gateway: %v", g.error()));
    return;
  }
  gateway = std::move(*g);
  auto ip = gateway->ExternalIP(ctx);
  if (!ip) {
    log(norvex::Sprintf("port mapping: %s: external address: %v", gateway->Name(), ip.error()));
    return;
  }
  if (!announceable(*ip) || !ip->Is4()) {
    log(norvex::Sprintf(
        "port mapping: %s reports the external address %s: another NAT stands in front, nothing "
        "is mapped",
        gateway->Name(), ip->String()));
    return;
  }
  external = *ip;
  std::vector<uint16_t> ports;
  for (const auto& a : h->ListenAddrs()) {
    const auto parts = a.Components();
    if (parts.empty() || parts[0].Code() != multiformats::kProtoIP4) continue;
    if (auto p = a.PortForProtocol(multiformats::kProtoTCP); p && *p != 0) {
      // Listen addresses that share a port, say 4001 on two interfaces, need one mapping only.
      if (std::find(ports.begin(), ports.end(), *p) == ports.end()) ports.push_back(*p);
    }
  }
  for (uint16_t port : ports) {
    norvex::CancelScope call(norvex::Context::Background(), options.callTimeout);
    auto m = gateway->MapTCP(call, port, port, options.lease);
    if (!m) {
      log(norvex::Sprintf("port mapping: %s: TCP port %d: %v", gateway->Name(), port, m.error()));
      continue;
    }
    auto addr = host::Multiaddr::Parse(
        norvex::Sprintf("/ip4/%s/tcp/%d", external->String(), m->externalPort));
    if (!addr) continue;
    std::lock_guard lock(mu);
    // Renewal is due at half the lease granted, not the one asked for: a grant of 3600 seconds is
    // renewed after 1800.
    held.push_back({*m, {port, *addr, options.clock->Now().Add(m->lease / 2)}});
  }
  publish();
}

void PortMapper::State::renew() {
  std::vector<Held> now;
  {
    std::lock_guard lock(mu);
    // Works on a copy so that Mappings() need not wait for gateway calls. Writing the result back
    // loses nothing, since no other thread changes held.
    now = held;
  }
  const norvex::Time t = options.clock->Now();
  std::vector<Held> kept;
  bool changed = false;
  for (Held& hm : now) {
    if (t < hm.addr.renewAt) {
      kept.push_back(hm);
      continue;
    }
    norvex::CancelScope call(norvex::Context::Background(), options.callTimeout);
    auto m = gateway->MapTCP(call, hm.m.internalPort, hm.m.externalPort, options.lease);
    // A mapping that failed to renew or moved to another port no longer backs the announced
    // address, so it is dropped and not asked for again. A moved one is also released at the
    // gateway.
    if (!m || m->externalPort != hm.m.externalPort) {
      log(norvex::Sprintf("port mapping: %s: renewing TCP port %d: %v", gateway->Name(),
                          hm.m.internalPort,
                          m ? norvex::NewError("the gateway moved the mapping") : m.error()));
      if (m) (void)gateway->UnmapTCP(call, *m);
      changed = true;
      continue;
    }
    hm.m = *m;
    hm.addr.renewAt = t.Add(m->lease / 2);
    kept.push_back(hm);
    std::lock_guard lock(mu);
    ++renewals;
  }
  {
    std::lock_guard lock(mu);
    held = kept;
  }
  // A successful renewal keeps the external port, so the host needs telling only when a mapping
  // was lost.
  if (changed) publish();
}

void PortMapper::State::teardown() {
  std::vector<Held> now;
  {
    std::lock_guard lock(mu);
    now.swap(held);
  }
  // Withdrawn before the mappings go, so that the host does not announce ports that are already
  // closed.
  h->SetExtraAddrs("nat", {});
  for (const Held& hm : now) {
    norvex::CancelScope call(norvex::Context::Background(), options.callTimeout);
    if (auto r = gateway->UnmapTCP(call, hm.m); !r) {
      log(norvex::Sprintf("port mapping: %s: removing TCP port %d: %v", gateway->Name(),
                          hm.m.internalPort, r.error()));
    }
  }
}

void PortMapper::State::publish() {
  std::vector<host::Multiaddr> addrs;
  {
    std::lock_guard lock(mu);
    for (const auto& hm : held) addrs.push_back(hm.addr.external);
  }
  // Called without mu, so onChange may call Mappings(). The first call comes from setup, before
  // ready is set, so an onChange that calls WaitReady would hold up the very thread it waits for.
  h->SetExtraAddrs("nat", std::move(addrs));
  if (options.onChange) options.onChange();
}

void PortMapper::State::arm() {
  timer.reset();
  std::optional<norvex::Time> due;
  {
    std::lock_guard lock(mu);
    for (const auto& hm : held) {
      // One timer serves all mappings, set for the earliest: with renewals due in 600 and 1800
      // seconds it fires at 600, and renew leaves the other as it is.
      if (!due || hm.addr.renewAt < *due) due = hm.addr.renewAt;
    }
  }
  if (!due) return;
  // The callback only sets the flag and wakes the worker, which keeps gateway calls off the
  // clock's thread.
  timer = options.clock->AfterFunc(due->Sub(options.clock->Now()), [this] {
    {
      std::lock_guard lock(mu);
      renewDue = true;
    }
    cv.notify_all();
  });
}

}  // namespace p2p::nat
