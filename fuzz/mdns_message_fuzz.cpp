#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/mdns/browser_internal.h"
#include "platform/mdns/message.h"

// A datagram from the local network: whatever decodes must re-encode (when it fits) to bytes
// that decode to the same records, and the browser's cache must take it in without harm and
// within its bounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::mdns;
  auto msg = Decode(norvex::ByteView(data, size));
  if (!msg) return 0;
  if (size > kMaxMessageBytes) std::abort();

  BrowseCache cache({"_norvex", "_udp", "local"}, 4);
  const auto now = std::chrono::steady_clock::now();
  cache.Apply(*msg, now);
  for (const auto& entry : cache.Ready()) {
    if (entry.AddrIPv4.size() > BrowseCache::kMaxAddressesPerHost) std::abort();
  }
  (void)cache.Missing(now);
  (void)cache.KnownAnswers(now);
  cache.Expire(now + std::chrono::hours(2));
  if (cache.Instances() > 4) std::abort();

  auto encoded = Encode(*msg);
  if (!encoded) return 0;  // compressed differently, it may not fit, or hold empty labels
  auto again = Decode(*encoded);
  if (!again) std::abort();
  const auto same = [](const std::vector<Record>& a, const std::vector<Record>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameName(a[i].name, b[i].name) || a[i].type != b[i].type || a[i].ttl != b[i].ttl ||
          a[i].cacheFlush != b[i].cacheFlush || !SameName(a[i].target, b[i].target) ||
          a[i].port != b[i].port || a[i].a != b[i].a || a[i].aaaa != b[i].aaaa ||
          a[i].raw != b[i].raw) {
        return false;
      }
      // An empty TXT record is written as one empty string; b is what was decoded first.
      const bool emptyWritten = b[i].txt.empty() && a[i].txt == std::vector<std::string>{""};
      if (a[i].txt != b[i].txt && !emptyWritten) return false;
    }
    return true;
  };
  if (again->questions.size() != msg->questions.size() || !same(again->answers, msg->answers) ||
      !same(again->authorities, msg->authorities) || !same(again->additionals, msg->additionals)) {
    std::abort();
  }
  return 0;
}
