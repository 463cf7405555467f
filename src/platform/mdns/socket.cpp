/*
 * Sends and receives IPv4 multicast DNS datagrams through one UDP socket shared by several
 * interfaces. Open sets the options, binds the port and joins the group on each interface it can,
 * and the resulting Socket owns the descriptors. Sending names the outgoing interface in a control
 * message, and Receive reads the arrival interface from the same kind of message to decide whether
 * a packet came from a local subnet. An eventfd lets a cancelled context interrupt a waiting
 * Receive. The counters are guarded by mu_.
 */
#include "platform/mdns/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "norvex/base/format.h"
#include "norvex/base/oserror.h"
#include "platform/mdns/message.h"

namespace platform::mdns {

using norvex::Fail;
using norvex::Result;
using norvex::SyscallError;

namespace {

constexpr int kTTL = 255;

Result<void> setOption(int fd, int level, int name, int value, const char* what) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return Fail(SyscallError(what, errno));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Socket>> Socket::Open(std::vector<Interface> interfaces) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SyscallError("socket", errno));
  // Until the Socket is built nothing else owns fd, so error paths from here on must go through
  // this. The error is built before close runs, so close cannot overwrite its errno.
  auto fail = [fd](norvex::Error err) -> Result<std::unique_ptr<Socket>> {
    close(fd);
    return Fail(std::move(err));
  };
  // Other responders on the host (the desktop's own among them) hold port 5353 too; each
  // socket that has joined the group gets its own copy of every multicast datagram.
  for (auto [name, what] : {std::pair{SO_REUSEADDR, "setsockopt SO_REUSEADDR"},
                            std::pair{SO_REUSEPORT, "setsockopt SO_REUSEPORT"}}) {
    // Both options must be set before bind, which would otherwise fail while another program holds
    // the port.
    if (auto ok = setOption(fd, SOL_SOCKET, name, 1, what); !ok) return fail(ok.error());
  }
  // Makes the kernel attach the arrival interface to each datagram; without it Receive could not
  // match a packet to an interface and would drop it.
  if (auto ok = setOption(fd, IPPROTO_IP, IP_PKTINFO, 1, "setsockopt IP_PKTINFO"); !ok) {
    return fail(ok.error());
  }
  if (auto ok = setOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, kTTL, "setsockopt IP_MULTICAST_TTL");
      !ok) {
    return fail(ok.error());
  }
  if (auto ok = setOption(fd, IPPROTO_IP, IP_TTL, kTTL, "setsockopt IP_TTL"); !ok) {
    return fail(ok.error());
  }
  // Our own responder and browser in this process, and other programs of the host, must hear
  // what we send.
  if (auto ok = setOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1, "setsockopt IP_MULTICAST_LOOP");
      !ok) {
    return fail(ok.error());
  }
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(kPort);
  bound.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    return fail(norvex::Errorf("bind udp port %d: %w", kPort, SyscallError("bind", errno)));
  }
  std::vector<Interface> joined;
  std::optional<norvex::Error> lastJoinError;
  for (auto& ifc : interfaces) {
    ip_mreqn req{};
    std::memcpy(&req.imr_multiaddr, kGroup.data(), 4);
    req.imr_ifindex = static_cast<int>(ifc.index);
    // One failed join does not fail Open: with two interfaces and one refusal, the socket works on
    // the other. The last error is reported only if no join succeeds.
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
      lastJoinError = norvex::Errorf("join 224.0.0.251 on %s: %w", ifc.name,
                                     SyscallError("setsockopt IP_ADD_MEMBERSHIP", errno));
      continue;
    }
    joined.push_back(std::move(ifc));
  }
  if (joined.empty()) {
    if (lastJoinError) return fail(*lastJoinError);
    return fail(norvex::Errorf("no interface to join 224.0.0.251 on"));
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(SyscallError("eventfd", errno));
  return std::unique_ptr<Socket>(new Socket(fd, wake, std::move(joined)));
}

Socket::Socket(int fd, int wake, std::vector<Interface> interfaces)
    : fd_(fd), wake_(wake), interfaces_(std::move(interfaces)) {}

// No Receive or send may still be running here, since a closed descriptor's number can be reused
// by an unrelated file.
Socket::~Socket() {
  close(fd_);
  close(wake_);
}

Result<void> Socket::SendMulticast(norvex::ByteView data, const Interface& ifc) {
  return SendTo(data, kGroup, kPort, ifc);
}

Result<void> Socket::SendTo(norvex::ByteView data, const std::array<uint8_t, 4>& address,
                            uint16_t port, const Interface& ifc) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::memcpy(&to.sin_addr, address.data(), 4);
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  // The control buffer must be aligned for cmsghdr, as the CMSG macros access it through that
  // type.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = IPPROTO_IP;
  cm->cmsg_type = IP_PKTINFO;
  cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  // The index picks the interface this datagram leaves by, whatever the routing table prefers. The
  // interface's first IPv4 address becomes the source; with none, the field stays zero and the
  // kernel chooses.
  info.ipi_ifindex = static_cast<int>(ifc.index);
  if (!ifc.ipv4.empty()) std::memcpy(&info.ipi_spec_dst, ifc.ipv4.front().address.data(), 4);
  std::memcpy(CMSG_DATA(cm), &info, sizeof info);
  if (sendmsg(fd_, &msg, MSG_NOSIGNAL) < 0) {
    return Fail(
        norvex::Errorf("send mdns packet on %s: %w", ifc.name, SyscallError("sendmsg", errno)));
  }
  std::lock_guard lock(mu_);
  ++counters_.sent;
  return {};
}

Result<std::optional<Packet>> Socket::Receive(const norvex::Context& ctx, norvex::Duration wait) {
  // The eventfd stays readable until it is drained, so a cancellation that lands between the Done
  // check and poll still wakes the poll.
  auto registration = ctx.OnDone([wake = wake_](const norvex::Error&) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake, &one, sizeof one);
  });
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!ctx.Done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::optional<Packet>();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // The cast to milliseconds rounds down, so one is added to avoid spinning through the last
    // fraction: 0.4 ms left polls for 1 ms. A single poll is capped at one second, and the loop
    // goes on until the deadline.
    const int ready = poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(SyscallError("poll", errno));
    }
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t drained = 0;
      [[maybe_unused]] auto n = read(wake_, &drained, sizeof drained);
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    // One byte more than the largest message we accept, so that a larger one shows as such.
    Packet packet;
    packet.data.resize(kMaxMessageBytes + 1);
    sockaddr_in from{};
    iovec iov{packet.data.data(), packet.data.size()};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_TRUNC makes recvmsg return the datagram's full length even if it was cut. A 12000-byte
    // datagram gives n = 12000, which the next resize clamps to 9001, still over the limit, so
    // Decode refuses it.
    const ssize_t n = recvmsg(fd_, &msg, MSG_TRUNC);
    if (n < 0) {
      // Readiness from poll is no promise: the kernel may drop the datagram, for instance on a bad
      // checksum, before it is read. The deadline is not extended.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Fail(SyscallError("recvmsg", errno));
    }
    packet.data.resize(std::min<size_t>(static_cast<size_t>(n), packet.data.size()));
    int ifindex = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof info);
        ifindex = info.ipi_ifindex;
      }
    }
    std::memcpy(packet.source.data(), &from.sin_addr, 4);
    packet.sourcePort = ntohs(from.sin_port);
    for (const auto& ifc : interfaces_) {
      // A packet needs both the arrival interface's index and a source address inside one of that
      // interface's networks. One that arrives on eth0 with a source from eth1's subnet leaves via
      // null and is counted as offSubnet.
      if (static_cast<int>(ifc.index) != ifindex) continue;
      for (const auto& net : ifc.ipv4) {
        if (net.Contains(packet.source)) packet.via = &ifc;
      }
    }
    std::lock_guard lock(mu_);
    if (packet.via == nullptr) {
      ++counters_.offSubnet;
      continue;
    }
    ++counters_.received;
    // via points into interfaces_, so the packet must not be used after the Socket is gone.
    return std::optional<Packet>(std::move(packet));
  }
  // Cancellation gives the same empty result as a timeout, so callers tell them apart by checking
  // the context.
  return std::optional<Packet>();
}

SocketCounters Socket::Counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

}  // namespace platform::mdns
