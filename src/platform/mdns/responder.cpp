/*
 * Announces one DNS-SD service over multicast DNS and answers queries about it. Register checks
 * the service, opens the socket and starts a task running the loop in run, which sends the startup
 * announcements, then receives and decodes packets and passes queries to answer. Announcements,
 * replies and goodbyes build their records in records and leave through send. Shutdown closes the
 * task group before it multicasts the goodbyes. Counters are shared with callers under mu_, while
 * lastMulticast_ belongs to the task and has no lock.
 */
#include "platform/mdns/responder.h"

#include <algorithm>

#include "norvex/base/format.h"

namespace platform::mdns {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;
using Steady = std::chrono::steady_clock;

namespace {

// A host label from an instance label: letters, digits and hyphens, as host names allow.
std::string hostLabel(std::string_view instance) {
  std::string out;
  for (char c : instance) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Bytes map one for one, so the label stays within the instance's length limit: "My TV.2"
    // becomes "My-TV-2", and a two-byte UTF-8 letter becomes two hyphens.
    out.push_back(ok ? c : '-');
  }
  return out;
}

Result<void> validate(const ServiceInfo& info) {
  if (info.instance.empty()) return Fail(Errorf("mdns instance name is empty"));
  if (info.instance.size() > kMaxLabelBytes) {
    return Fail(Errorf("mdns instance name of %d bytes is longer than 63", info.instance.size()));
  }
  const Name service = ParseName(info.service);
  if (service.size() != 2 || service[0].size() < 2 || service[0][0] != '_' ||
      (service[1] != "_udp" && service[1] != "_tcp")) {
    return Fail(
        Errorf("mdns service type %q is not of the form _name._udp or _name._tcp", info.service));
  }
  if (!SameName(ParseName(info.domain), {"local"})) {
    return Fail(Errorf("mdns domain %q is not local.", info.domain));
  }
  // The port is still an int here, so 70000 is caught; records narrows it to 16 bits, where it
  // would turn into 4464.
  if (info.port < 1 || info.port > 65535)
    return Fail(Errorf("mdns port %d is out of range", info.port));
  for (const auto& s : info.txt) {
    if (s.size() > kMaxTXTStringBytes) {
      return Fail(Errorf("txt string of %d bytes is longer than 255", s.size()));
    }
  }
  return {};
}

// Leaves the TTL out of the comparison, since the caller weighs it separately. A type without a
// case here counts as different, so it is not suppressed.
bool sameData(const Record& a, const Record& b) {
  if (a.type != b.type || !SameName(a.name, b.name)) return false;
  switch (a.type) {
    case kTypePTR:
      return SameName(a.target, b.target);
    case kTypeSRV:
      return a.port == b.port && a.priority == b.priority && a.weight == b.weight &&
             SameName(a.target, b.target);
    case kTypeTXT:
      return a.txt == b.txt;
    case kTypeA:
      return a.a == b.a;
    default:
      return false;
  }
}

}  // namespace

Result<std::unique_ptr<Responder>> Responder::Register(ServiceInfo info,
                                                       std::vector<Interface> interfaces,
                                                       ResponderOptions options) {
  if (auto ok = validate(info); !ok) return Fail(ok.error());
  auto socket = Socket::Open(std::move(interfaces));
  if (!socket) return Fail(socket.error());
  std::unique_ptr<Responder> r(new Responder(std::move(info), std::move(*socket), options));
  // The task holds a plain pointer to the responder, so the object must outlive it; the
  // destructor's Shutdown closes the task group before the members are destroyed.
  if (auto started = r->tasks_.Go([raw = r.get()](const norvex::Context& ctx) { raw->run(ctx); });
      !started) {
    return Fail(started.error());
  }
  return r;
}

// Relies on the order in which the members are declared: info_ comes first because the names read
// it after the parameter is moved from, and serviceName_ comes before instanceName_, which extends
// it. Instance "tv" of "_norvex._udp" gives "tv._norvex._udp.local." and host "tv.local.".
Responder::Responder(ServiceInfo info, std::unique_ptr<Socket> socket, ResponderOptions options)
    : info_(std::move(info)),
      options_(options),
      serviceName_(Join(ParseName(info_.service), ParseName(info_.domain))),
      instanceName_(Join({info_.instance}, serviceName_)),
      hostName_(Join({hostLabel(info_.instance)}, ParseName(info_.domain))),
      socket_(std::move(socket)) {}

// ttlCap can only lower a type's usual TTL, so one builder serves three uses: 4500 leaves 120 and
// 4500 as they are, 10 brings both down to 10 for legacy replies, and 0 turns the records into
// goodbyes.
std::vector<Record> Responder::records(const Interface& ifc, uint16_t type, uint32_t ttlCap) const {
  std::vector<Record> out;
  const auto make = [&](Name name, uint16_t t, uint32_t ttl, bool unique) {
    Record r;
    r.name = std::move(name);
    r.type = t;
    r.ttl = std::min(ttl, ttlCap);
    r.cacheFlush = unique;
    return r;
  };
  if (type == kTypePTR) {
    // Other hosts may offer the same service type under this name, so the record is not marked
    // unique: a cache flush would make neighbours drop their instances.
    Record r = make(serviceName_, kTypePTR, kOtherRecordTTL, false);
    r.target = instanceName_;
    out.push_back(std::move(r));
  } else if (type == kTypeSRV) {
    Record r = make(instanceName_, kTypeSRV, kHostRecordTTL, true);
    r.port = static_cast<uint16_t>(info_.port);
    r.target = hostName_;
    out.push_back(std::move(r));
  } else if (type == kTypeTXT) {
    Record r = make(instanceName_, kTypeTXT, kOtherRecordTTL, true);
    r.txt = info_.txt;
    out.push_back(std::move(r));
  } else if (type == kTypeA) {
    for (const auto& net : ifc.ipv4) {
      Record r = make(hostName_, kTypeA, kHostRecordTTL, true);
      r.a = net.address;
      out.push_back(std::move(r));
    }
  }
  return out;
}

// A null to means multicast, and port is then unused. The chosen counter goes up only after a
// successful send. This takes mu_, so callers must not hold it.
void Responder::send(const Message& message, const Interface& ifc, const std::array<uint8_t, 4>* to,
                     uint16_t port, uint64_t ResponderCounters::*counter) {
  auto wire = Encode(message);
  if (!wire) return;  // validated at Register: our own records always encode
  auto sent =
      to == nullptr ? socket_->SendMulticast(*wire, ifc) : socket_->SendTo(*wire, *to, port, ifc);
  if (!sent) return;  // a send that fails (interface gone) is retried by the peer's query
  std::lock_guard lock(mu_);
  ++(counters_.*counter);
}

void Responder::run(const norvex::Context& ctx) {
  int announced = 0;
  auto nextAnnouncement = Steady::now();
  while (!ctx.Done()) {
    const auto now = Steady::now();
    // The first round is due at once; with the default options the second follows about one second
    // later.
    if (announced < options_.announcements && now >= nextAnnouncement) {
      for (const auto& ifc : socket_->Interfaces()) {
        Message m;
        m.flags = kFlagResponse | kFlagAuthoritative;
        for (uint16_t type : {kTypePTR, kTypeSRV, kTypeTXT, kTypeA}) {
          for (auto& r : records(ifc, type, kOtherRecordTTL)) m.answers.push_back(std::move(r));
          // Announcements count towards the once-a-second limit too, so answer will not multicast
          // this type again here right after one.
          lastMulticast_[{ifc.index, type}] = now;
        }
        send(m, ifc, nullptr, kPort, &ResponderCounters::announcements);
      }
      ++announced;
      nextAnnouncement = now + options_.announceInterval;
    }
    norvex::Duration wait = std::chrono::seconds(1);
    if (announced < options_.announcements) {
      wait = std::max<norvex::Duration>(norvex::Duration(0), nextAnnouncement - Steady::now());
    }
    auto packet = socket_->Receive(ctx, wait);
    if (!packet) {
      // The socket failed (the network went away): try again a little later, not at once.
      (void)ctx.WaitFor(std::chrono::milliseconds(200));
      continue;
    }
    if (!packet->has_value()) continue;
    auto message = Decode((*packet)->data);
    if (!message) {
      std::lock_guard lock(mu_);
      ++counters_.badMessages;
      continue;
    }
    // Responses are skipped, including our own, which multicast loopback brings back.
    if (!message->IsResponse() && !message->questions.empty()) answer(*message, **packet);
  }
}

void Responder::answer(const Message& query, const Packet& packet) {
  const Interface& ifc = *packet.via;
  const bool legacy = packet.sourcePort != kPort;
  const uint32_t ttlCap = legacy ? kLegacyUnicastTTL : kOtherRecordTTL;
  bool unicast = legacy;
  std::vector<uint16_t> answerTypes;
  std::vector<uint16_t> additionalTypes;
  const auto want = [](std::vector<uint16_t>& list, uint16_t type) {
    if (std::find(list.begin(), list.end(), type) == list.end()) list.push_back(type);
  };
  for (const auto& q : query.questions) {
    if (q.klass != kClassIN && q.klass != kTypeANY) continue;
    const bool any = q.type == kTypeANY;
    bool matched = false;
    if (SameName(q.name, serviceName_) && (any || q.type == kTypePTR)) {
      want(answerTypes, kTypePTR);
      for (uint16_t t : {kTypeSRV, kTypeTXT, kTypeA}) want(additionalTypes, t);
      matched = true;
    } else if (SameName(q.name, instanceName_)) {
      if (any || q.type == kTypeSRV) want(answerTypes, kTypeSRV);
      if (any || q.type == kTypeTXT) want(answerTypes, kTypeTXT);
      if (any || q.type == kTypeSRV) want(additionalTypes, kTypeA);
      matched = any || q.type == kTypeSRV || q.type == kTypeTXT;
    } else if (SameName(q.name, hostName_) && (any || q.type == kTypeA)) {
      want(answerTypes, kTypeA);
      matched = true;
    }
    // One matched question that asks for unicast makes the whole reply unicast, answers to the
    // other questions included.
    if (matched && q.unicastResponse) unicast = true;
  }
  if (answerTypes.empty()) return;

  const auto now = Steady::now();
  Message reply;
  reply.flags = kFlagResponse | kFlagAuthoritative;
  if (legacy) {
    // A plain DNS resolver matches a reply to its query by ID and question, so both are copied
    // back.
    reply.id = query.id;
    reply.questions = query.questions;
  }
  // Known-answer suppression (RFC 6762 section 7.1): leave out what the querier holds with at
  // least half its lifetime left.
  const auto known = [&](const Record& r) {
    // For a TTL of 4500 the querier's copy needs at least 2250 s left; for a legacy TTL of 10, 5
    // s.
    return std::any_of(query.answers.begin(), query.answers.end(),
                       [&](const Record& k) { return sameData(k, r) && k.ttl >= r.ttl / 2; });
  };
  for (uint16_t type : answerTypes) {
    if (!unicast) {
      auto last = lastMulticast_.find({ifc.index, type});
      // The limit is kept per interface and type, and for multicast alone: a unicast reply neither
      // checks nor updates the time.
      if (last != lastMulticast_.end() && now - last->second < std::chrono::seconds(1)) continue;
    }
    for (auto& r : records(ifc, type, ttlCap)) {
      if (known(r)) continue;
      // The flush bit shares the class field, so a plain DNS resolver would read it as a different
      // class.
      if (legacy) r.cacheFlush = false;
      reply.answers.push_back(std::move(r));
    }
    if (!unicast) lastMulticast_[{ifc.index, type}] = now;
  }
  if (reply.answers.empty()) return;
  for (uint16_t type : additionalTypes) {
    if (std::find(answerTypes.begin(), answerTypes.end(), type) != answerTypes.end()) continue;
    for (auto& r : records(ifc, type, ttlCap)) {
      if (legacy) r.cacheFlush = false;
      reply.additionals.push_back(std::move(r));
    }
  }
  if (unicast) {
    send(reply, ifc, &packet.source, packet.sourcePort, &ResponderCounters::answers);
  } else {
    send(reply, ifc, nullptr, kPort, &ResponderCounters::answers);
  }
}

void Responder::Shutdown() {
  {
    // The lock covers just the flag and must be released before the goodbyes, because send locks
    // mu_ again and a std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
  }
  // This has to come before the goodbyes: an answer sent after them would put the records back
  // into neighbours' caches with a live TTL.
  tasks_.Close();
  for (const auto& ifc : socket_->Interfaces()) {
    Message m;
    m.flags = kFlagResponse | kFlagAuthoritative;
    for (uint16_t type : {kTypePTR, kTypeSRV, kTypeTXT, kTypeA}) {
      for (auto& r : records(ifc, type, 0)) m.answers.push_back(std::move(r));
    }
    send(m, ifc, nullptr, kPort, &ResponderCounters::goodbyes);
  }
}

ResponderCounters Responder::Counters() const {
  // Takes the socket's lock while holding mu_. send takes the two one after the other, so no
  // opposite order arises; keep it that way.
  std::lock_guard lock(mu_);
  ResponderCounters out = counters_;
  out.socket = socket_->Counters();
  return out;
}

}  // namespace platform::mdns
