#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mdns/entry.h"
#include "platform/mdns/message.h"

namespace platform::mdns {

// What the browser has learned of one service type from the responses it heard: instances with
// their SRV and TXT records and the addresses of their hosts, each with its lifetime. Bounded:
// past maxInstances the instance heard of least recently is forgotten, and addresses are kept
// only for hosts that a cached instance names.
class BrowseCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  BrowseCache(Name serviceName, size_t maxInstances);

  // Takes in the records of one response.
  void Apply(const Message& response, TimePoint now);
  // Forgets what has outlived its TTL.
  void Expire(TimePoint now);
  // The complete instances that changed since they were last handed out, marked as handed out.
  std::vector<Entry> Ready();
  // Questions for what incomplete or ageing instances lack (SRV, TXT, the host's A record),
  // each asked at most once a second.
  std::vector<Question> Missing(TimePoint now);
  // The PTR records held with more than half their lifetime left, for known-answer
  // suppression in our queries.
  std::vector<Record> KnownAnswers(TimePoint now) const;

  size_t Instances() const { return instances_.size(); }
  uint64_t Goodbyes() const { return goodbyes_; }

  static constexpr size_t kMaxAddressesPerHost = 16;

 private:
  struct Timed {
    TimePoint received;
    TimePoint expires;
    TimePoint refresh;  // at 80% of the lifetime we ask again
  };
  struct Instance {
    Name name;
    Timed ptr;
    std::optional<Timed> srv;
    Name host;
    uint16_t port = 0;
    std::optional<Timed> txt;
    std::vector<std::string> text;
    std::vector<std::pair<std::array<uint8_t, 4>, Timed>> v4;
    std::vector<std::pair<std::array<uint8_t, 16>, Timed>> v6;
    bool dirty = false;  // changed since Ready last looked
    std::optional<Entry> delivered;
    TimePoint lastAsked{};
  };

  std::list<Instance>::iterator find(const Name& name);
  void touch(std::list<Instance>::iterator it);
  std::list<Instance>::iterator erase(std::list<Instance>::iterator it);
  static std::string key(const Name& name);
  static Timed timed(uint32_t ttl, TimePoint now);

  const Name serviceName_;
  const size_t maxInstances_;
  std::list<Instance> instances_;  // most recently heard of first
  // The instances by their name in lower case, so that a full cache costs no more per record.
  std::unordered_map<std::string, std::list<Instance>::iterator> index_;
  uint64_t goodbyes_ = 0;
};

}  // namespace platform::mdns
