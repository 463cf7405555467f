#pragma once

// A UPnP Internet gateway device for tests, as much of one as our client uses: it answers SSDP
// searches on the interface of its address, serves its device description, and answers the
// WANIPConnection calls GetStatusInfo, GetExternalIPAddress, AddPortMapping and
// DeletePortMapping. onMap runs for each mapping added and removed (lifetime 0), so that a test
// in a router namespace can add and remove the matching DNAT rule.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nattest {

class FakeIGD {
 public:
  using MapHook = std::function<void(uint16_t internalPort, uint16_t externalPort,
                                     uint32_t lifetime, const std::string& client)>;

  // Binds in the calling thread's namespace; ok false when it cannot.
  FakeIGD(const std::string& ip, const std::string& externalIP, MapHook onMap = nullptr);
  ~FakeIGD();

  bool ok() const { return ssdp_ >= 0 && http_ >= 0; }
  // The SOAP actions called, in order.
  std::vector<std::string> Actions() const;

 private:
  void serve();
  void answerSearch();
  void answerHTTP(int conn);

  std::string ip_, external_;
  MapHook onMap_;
  int ssdp_ = -1, http_ = -1;
  uint16_t httpPort_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> actions_;
  std::thread thread_;
};

}  // namespace nattest
