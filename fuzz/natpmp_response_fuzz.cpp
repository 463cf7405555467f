#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "norvex/base/context.h"
#include "p2p/nat/natpmp.h"

// A gateway's answer to a TCP mapping request, as the NAT-PMP client takes it from the socket:
// a gateway of our own on loopback answers the first request with the input. Whatever the bytes,
// the client returns in time, and a mapping it accepts names the port asked for and a lease.
namespace {

constexpr const char* kGateway = "127.83.0.9";

int gatewaySocket() {
  static int fd = [] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5351);
    inet_pton(AF_INET, kGateway, &a.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return s;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = gatewaySocket();
  const std::vector<uint8_t> answer(data, data + size);
  std::thread gateway([fd, &answer] {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 1000) <= 0) return;
    uint8_t req[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (recvfrom(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) return;
    sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  });
  auto g = p2p::nat::OpenNATPMP(*norvex::IP::Parse(kGateway));
  if (!g) std::abort();
  auto [ctx, cancel] =
      norvex::WithTimeout(norvex::Context::Background(), std::chrono::milliseconds(400));
  const auto start = std::chrono::steady_clock::now();
  auto m = (*g)->MapTCP(ctx, 4001, 4001, std::chrono::hours(1));
  cancel();
  gateway.join();
  if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) std::abort();
  if (m && (m->internalPort != 4001 || m->externalPort == 0 || m->lease.count() <= 0)) {
    std::abort();
  }
  return 0;
}
