#pragma once

// A NAT-PMP gateway for tests (RFC 6886, the public-address and TCP-mapping requests): answers
// on <ip>:5351 with the external address it is given and grants what is asked, or answers as a
// broken gateway would. onMap runs for each grant and removal (lifetime 0), so that a test in a
// router namespace can add and remove the matching DNAT rule.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nattest {

class FakeNATPMP {
 public:
  enum class Mode {
    kGrant,
    kRefuse,   // result code 2, not authorised
    kGarbage,  // bytes that are no answer
    kSilent,   // no answer at all
  };

  using MapHook = std::function<void(uint16_t internalPort, uint16_t externalPort,
                                     uint32_t lifetime, const std::string& client)>;

  // Binds in the calling thread's namespace; ok false when it cannot.
  FakeNATPMP(const std::string& ip, const std::string& externalIP, Mode mode = Mode::kGrant,
             MapHook onMap = nullptr);
  ~FakeNATPMP();

  bool ok() const { return fd_ >= 0; }
  // Requests received, each as "<opcode> <internal> <external> <lifetime>".
  std::vector<std::string> Requests() const;

 private:
  void serve();

  int fd_ = -1;
  std::string external_;
  Mode mode_;
  MapHook onMap_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace nattest
