#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "norvex/base/context.h"
#include "p2p/nat/natpmp.h"

// A gateway's answer to a TCP mapping request, as the NAT-PMP client takes it from the socket:
// a gateway of our own on loopback answers the first request with the input. Whatever the bytes,
// the client returns in time, and a mapping it accepts names the port asked for and a lease.
// The gateway is one thread for the whole run: a thread started for each input cost more than
// the input itself.
namespace {

constexpr const char* kGateway = "127.83.0.9";

class Gateway {
 public:
  Gateway() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5351);
    inet_pton(AF_INET, kGateway, &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    std::thread([this] { serve(); }).detach();
  }

  // Answers the next request with answer, once; requests left from the last input are dropped.
  void Arm(std::vector<uint8_t> answer) {
    std::lock_guard lock(mu_);
    uint8_t stale[64];
    while (recv(fd_, stale, sizeof stale, MSG_DONTWAIT) >= 0) {
    }
    answer_ = std::move(answer);
    armed_ = true;
    cv_.notify_all();
  }

  // Waits until the armed answer went out or its wait for a request ended.
  void Settle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !armed_; });
  }

 private:
  void serve() {
    for (;;) {
      std::vector<uint8_t> answer;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return armed_; });
        answer = answer_;
      }
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 1000) > 0) {
        uint8_t req[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len) >= 0) {
          sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
      std::lock_guard lock(mu_);
      armed_ = false;
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> answer_;
  bool armed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Gateway* gateway = new Gateway();  // lives as long as its thread
  gateway->Arm(std::vector<uint8_t>(data, data + size));
  auto g = p2p::nat::OpenNATPMP(*norvex::IP::Parse(kGateway));
  if (!g) std::abort();
  auto [ctx, cancel] =
      norvex::WithTimeout(norvex::Context::Background(), std::chrono::milliseconds(400));
  const auto start = std::chrono::steady_clock::now();
  auto m = (*g)->MapTCP(ctx, 4001, 4001, std::chrono::hours(1));
  cancel();
  gateway->Settle();
  if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) std::abort();
  if (m && (m->internalPort != 4001 || m->externalPort == 0 || m->lease.count() <= 0)) {
    std::abort();
  }
  return 0;
}
