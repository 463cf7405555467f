/*
 * Keeps what multicast DNS responses say about instances of one service type and turns it into
 * entries for a caller. Records enter through Apply, which ties each SRV, TXT and address record
 * to an instance that a PTR record introduced. Ready hands out complete instances that changed,
 * while Missing and KnownAnswers supply the questions and known records for the next query. Ready
 * checks no lifetimes itself, so Expire has to run first to keep outdated data out of its entries.
 * The instance list runs from most to least recently announced, and the index holds iterators into
 * it.
 */
#include <algorithm>

#include "platform/mdns/browser_internal.h"

namespace platform::mdns {

namespace {

// A name of one label in front of the service type names an instance of it.
bool instanceOf(const Name& name, const Name& service) {
  if (name.size() != service.size() + 1) return false;
  return SameName(Name(name.begin() + 1, name.end()), service);
}

}  // namespace

// A limit of 0 becomes 1: Apply evicts the last element when the list is full, and with a limit of
// 0 it would do so on an empty list.
BrowseCache::BrowseCache(Name serviceName, size_t maxInstances)
    : serviceName_(std::move(serviceName)), maxInstances_(std::max<size_t>(1, maxInstances)) {}

// A record is due for a new question after four fifths of its lifetime: with a TTL of 120 it is
// refreshed from 96 seconds on and expires at 120.
BrowseCache::Timed BrowseCache::timed(uint32_t ttl, TimePoint now) {
  const auto life = std::chrono::seconds(ttl);
  return Timed{now, now + life, now + life * 4 / 5};
}

// Lower-cases ASCII letters so that lookups ignore case, and puts each label's length in front of
// it so that label boundaries count: "a","bc" and "ab","c" get different keys.
std::string BrowseCache::key(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    out.push_back(static_cast<char>(label.size()));
    for (char c : label)
      out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::list<BrowseCache::Instance>::iterator BrowseCache::find(const Name& name) {
  auto it = index_.find(key(name));
  return it == index_.end() ? instances_.end() : it->second;
}

std::list<BrowseCache::Instance>::iterator BrowseCache::erase(std::list<Instance>::iterator it) {
  // The index entry goes first, because its key is computed from the name inside the list element.
  index_.erase(key(it->name));
  return instances_.erase(it);
}

void BrowseCache::touch(std::list<Instance>::iterator it) {
  // Splicing moves the element without invalidating iterators, so the index stays correct.
  instances_.splice(instances_.begin(), instances_, it);
}

void BrowseCache::Apply(const Message& response, TimePoint now) {
  std::vector<const Record*> records;
  for (const auto* section : {&response.answers, &response.additionals}) {
    for (const auto& r : *section) records.push_back(&r);
  }
  // PTR first, so that SRV and TXT records in the same message find their instance, then SRV,
  // so that addresses find their host.
  for (uint16_t type : {kTypePTR, kTypeSRV, kTypeTXT}) {
    for (const Record* r : records) {
      if (r->type != type) continue;
      if (type == kTypePTR) {
        if (!SameName(r->name, serviceName_) || !instanceOf(r->target, serviceName_)) continue;
        auto it = find(r->target);
        if (r->ttl == 0) {
          if (it != instances_.end()) {
            erase(it);
            ++goodbyes_;
          }
          continue;
        }
        if (it == instances_.end()) {
          // The instance whose PTR record was seen longest ago makes room; SRV, TXT and address
          // records don't move an instance forward.
          if (instances_.size() >= maxInstances_) erase(std::prev(instances_.end()));
          Instance fresh;
          fresh.name = r->target;
          fresh.ptr = timed(r->ttl, now);
          fresh.dirty = true;
          instances_.push_front(std::move(fresh));
          index_[key(r->target)] = instances_.begin();
        } else {
          // A repeated PTR record extends the lifetime but doesn't mark the instance dirty, since
          // nothing in its entry changes.
          it->ptr = timed(r->ttl, now);
          touch(it);
        }
        continue;
      }
      auto it = find(r->name);
      if (it == instances_.end()) continue;
      it->dirty = true;
      if (type == kTypeSRV) {
        if (r->ttl == 0) {
          it->srv.reset();
          continue;
        }
        // Addresses belong to the host, so those of the previous host must not be handed out with
        // the new one.
        if (!SameName(it->host, r->target)) {
          it->v4.clear();
          it->v6.clear();
        }
        it->srv = timed(r->ttl, now);
        it->host = r->target;
        it->port = r->port;
      } else {
        if (r->ttl == 0) {
          it->txt.reset();
          continue;
        }
        it->txt = timed(r->ttl, now);
        it->text = r->txt;
      }
    }
  }
  for (auto& inst : instances_) {
    // Without an SRV record the host is not known to be current, so addresses arriving before it
    // are dropped, not kept for later.
    if (!inst.srv) continue;
    // A cache-flush record replaces what was held for its name and type (RFC 6762 section
    // 10.2); the first one of a message clears, the others of the same message add.
    bool flushed4 = false;
    bool flushed6 = false;
    for (const Record* r : records) {
      if ((r->type != kTypeA && r->type != kTypeAAAA) || !SameName(r->name, inst.host)) continue;
      inst.dirty = true;
      const auto update = [&](auto& list, const auto& addr, bool& flushed) {
        // A record with TTL 0 withdraws just its own address, so it never clears the list, even
        // with the cache-flush bit set.
        if (r->cacheFlush && r->ttl > 0 && !flushed) {
          list.clear();
          flushed = true;
        }
        auto at =
            std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == addr; });
        if (r->ttl == 0) {
          if (at != list.end()) list.erase(at);
          return;
        }
        if (at != list.end()) {
          at->second = timed(r->ttl, now);
        } else if (list.size() < kMaxAddressesPerHost) {
          list.emplace_back(addr, timed(r->ttl, now));
        }
      };
      if (r->type == kTypeA) {
        update(inst.v4, r->a, flushed4);
      } else {
        update(inst.v6, r->aaaa, flushed6);
      }
    }
  }
}

void BrowseCache::Expire(TimePoint now) {
  for (auto it = instances_.begin(); it != instances_.end();) {
    // The PTR record carries the instance: once it expires, everything held under it goes too.
    if (it->ptr.expires <= now) {
      it = erase(it);
      continue;
    }
    if (it->srv && it->srv->expires <= now) it->srv.reset();
    if (it->txt && it->txt->expires <= now) it->txt.reset();
    std::erase_if(it->v4, [&](const auto& e) { return e.second.expires <= now; });
    std::erase_if(it->v6, [&](const auto& e) { return e.second.expires <= now; });
    // Whatever comes back after a part expired is handed out again.
    if (!it->srv || !it->txt || (it->v4.empty() && it->v6.empty())) it->delivered.reset();
    ++it;
  }
}

std::vector<Entry> BrowseCache::Ready() {
  std::vector<Entry> out;
  for (auto& inst : instances_) {
    if (!inst.dirty) continue;
    // Cleared even when the instance is still incomplete; the record that completes it sets the
    // flag again.
    inst.dirty = false;
    if (!inst.srv || !inst.txt || (inst.v4.empty() && inst.v6.empty())) continue;
    Entry e;
    e.Instance = inst.name.front();
    e.Service = NameText(Name(serviceName_.begin(), serviceName_.end() - 1));
    e.Service.pop_back();  // "_norvex._udp" without the final dot
    e.Domain = NameText(Name(serviceName_.end() - 1, serviceName_.end()));
    e.HostName = NameText(inst.host);
    e.Port = inst.port;
    e.Text = inst.text;
    for (const auto& [addr, t] : inst.v4) e.AddrIPv4.push_back(addr);
    for (const auto& [addr, t] : inst.v6) e.AddrIPv6.push_back(addr);
    // A repeated announcement marks the instance dirty, but an entry equal to the last one handed
    // out is not reported twice.
    if (inst.delivered && *inst.delivered == e) continue;
    inst.delivered = e;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Question> BrowseCache::Missing(TimePoint now) {
  std::vector<Question> out;
  for (auto& inst : instances_) {
    // Each instance is asked about at most once a second, however often this is called.
    if (now - inst.lastAsked < std::chrono::seconds(1)) continue;
    const size_t before = out.size();
    const auto stale = [&](const std::optional<Timed>& t) { return !t || now >= t->refresh; };
    if (stale(inst.srv)) out.push_back(Question{.name = inst.name, .type = kTypeSRV});
    if (stale(inst.txt)) out.push_back(Question{.name = inst.name, .type = kTypeTXT});
    if (inst.srv) {
      const bool ageing = std::any_of(inst.v4.begin(), inst.v4.end(),
                                      [&](const auto& e) { return now >= e.second.refresh; });
      if (inst.v4.empty() || ageing) out.push_back(Question{.name = inst.host, .type = kTypeA});
    }
    if (out.size() != before) inst.lastAsked = now;
  }
  return out;
}

std::vector<Record> BrowseCache::KnownAnswers(TimePoint now) const {
  std::vector<Record> out;
  for (const auto& inst : instances_) {
    const auto left = inst.ptr.expires - now;
    const auto life = inst.ptr.expires - inst.ptr.received;
    // A PTR record is listed only while more than half its lifetime remains, so that responders
    // answer again and renew it. With a TTL of 120, it is listed with 70 seconds left (140 > 120)
    // but not with 60.
    if (left * 2 <= life) continue;
    Record r;
    r.name = serviceName_;
    r.type = kTypePTR;
    r.ttl = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
    r.target = inst.name;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace platform::mdns
