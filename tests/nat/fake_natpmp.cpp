/*
 * Answers NAT-PMP requests over one UDP socket from a single background thread. Each datagram is
 * checked, compared with the last one answered, recorded, and then answered as the mode dictates.
 * The mutex guards the recorded requests, which the test reads from its own thread; what is needed
 * to spot repeated requests is local to the serving loop.
 */
#include "fake_natpmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace nattest {
namespace {

// Integers travel in network byte order whatever the host's: 5351 (0x14E7) is written as 0x14,
// 0xE7.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
  // Widened to unsigned before the shift, since a top byte of 0x80 or more would otherwise move
  // into the sign bit of an int.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

FakeNATPMP::FakeNATPMP(const std::string& ip, const std::string& externalIP, Mode mode,
                       MapHook onMap)
    : external_(externalIP), mode_(mode), onMap_(std::move(onMap)) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5351);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

FakeNATPMP::~FakeNATPMP() {
  stop_ = true;
  // The poll timeout lets the thread see stop_ soon, and the socket must stay open until it has
  // ended.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

std::vector<std::string> FakeNATPMP::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeNATPMP::serve() {
  uint32_t epoch = 1;
  // The request answered last, its client and when: libnatpmp sends a request again after 250 ms
  // without an answer, and under load the hook (nft in the router's namespace) takes longer, so
  // copies of a request wait in the socket while it is served. They are dropped unanswered: the
  // client has its answer, and a late copy of it would be read as the answer to its next request.
  std::vector<uint8_t> lastRequest;
  std::string lastClient;
  auto lastAnswerAt = std::chrono::steady_clock::time_point::min();
  while (!stop_) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 50) <= 0) continue;
    uint8_t in[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Version 0 is NAT-PMP; PCP shares the port with version 2 and gets no answer.
    if (n < 2 || in[0] != 0) continue;
    char client[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, client, sizeof client);
    const std::vector<uint8_t> request(in, in + n);
    // Until something is answered lastRequest is empty and cannot equal a request of two or more
    // bytes, so the subtraction from time_point::min(), which would overflow, is not reached.
    if (request == lastRequest && lastClient == client &&
        std::chrono::steady_clock::now() - lastAnswerAt < std::chrono::milliseconds(500)) {
      continue;
    }
    const uint8_t op = in[1];
    uint16_t internal = 0, external = 0;
    uint32_t lifetime = 0;
    if ((op == 1 || op == 2) && n >= 12) {
      internal = get16(in + 4);
      external = get16(in + 6);
      lifetime = get32(in + 8);
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::to_string(op) + " " + std::to_string(internal) + " " +
                          std::to_string(external) + " " + std::to_string(lifetime));
    }
    // Skips the bookkeeping below, so every resend is recorded in this mode.
    if (mode_ == Mode::kSilent) continue;
    uint8_t out[16] = {};
    size_t size = 0;
    if (mode_ == Mode::kGarbage) {
      std::memset(out, 0xab, sizeof out);
      size = 7;
    } else {
      out[0] = 0;
      out[1] = static_cast<uint8_t>(128 + op);
      put16(out + 2, mode_ == Mode::kRefuse ? 2 : 0);
      put32(out + 4, epoch++);
      if (op == 0) {
        in_addr ext{};
        inet_pton(AF_INET, external_.c_str(), &ext);
        // inet_pton already yields network order, so the bytes are copied as they are.
        std::memcpy(out + 8, &ext, 4);
        size = 12;
      } else {
        // An external port of 0 leaves the choice to the gateway: internal 4001 with external 0 is
        // granted 4001. A removal is answered with port 0, while the hook still gets the port
        // worked out here.
        const uint16_t granted = external != 0 ? external : internal;
        put16(out + 8, internal);
        put16(out + 10, lifetime == 0 ? 0 : granted);
        put32(out + 12, lifetime);
        size = 16;
        if (mode_ == Mode::kGrant && onMap_) onMap_(internal, granted, lifetime, client);
      }
    }
    sendto(fd_, out, size, 0, reinterpret_cast<sockaddr*>(&from), len);
    lastRequest = request;
    lastClient = client;
    // Taken after the hook and the send, so a slow hook does not use up the 500 ms in which copies
    // are dropped.
    lastAnswerAt = std::chrono::steady_clock::now();
  }
}

}  // namespace nattest
