/*
 * Drives libnatpmp's request and response calls as a blocking Gateway. Each operation locks the
 * mutex, sends one request and then waits in await, which polls the socket in short slices, lets
 * the library resend, and returns the first answer if it has the expected type. Library errors
 * come back wrapped in ErrNATPMP.
 */
#include "p2p/nat/natpmp.h"

#include <arpa/inet.h>
// Must come before the include: natpmp.h declares strnatpmperr only when this is defined.
#define ENABLE_STRNATPMPERR 1
#include <natpmp.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "norvex/base/format.h"

namespace p2p::nat {
namespace {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

class NATPMPGateway : public Gateway {
 public:
  NATPMPGateway() = default;
  ~NATPMPGateway() override { closenatpmp(&n_); }

  Result<void> open(std::optional<norvex::IP> gateway) {
    in_addr_t forced = 0;
    if (gateway) {
      if (!gateway->Is4()) return Fail(Errorf("%w: the gateway must be IPv4", ErrNATPMP));
      const auto b = gateway->As4();
      forced =
          htonl((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
    }
    // With the flag at 0 the library looks up the default gateway itself and forced is not used.
    const int r = initnatpmp(&n_, gateway ? 1 : 0, forced);
    if (r < 0) return Fail(Errorf("%w: %s", ErrNATPMP, strnatpmperr(r)));
    return {};
  }

  std::string Name() const override { return "nat-pmp"; }

  Result<norvex::IP> ExternalIP(const norvex::Context& ctx) override {
    // Held from the send until the answer is read, so that two callers cannot take each other's
    // answers.
    std::lock_guard lock(mu_);
    if (int r = sendpublicaddressrequest(&n_); r < 0) {
      return Fail(Errorf("%w: %s", ErrNATPMP, strnatpmperr(r)));
    }
    auto resp = await(ctx, NATPMP_RESPTYPE_PUBLICADDRESS);
    if (!resp) return Fail(resp.error());
    const uint32_t host = ntohl(resp->pnu.publicaddress.addr.s_addr);
    return norvex::IP::V4(host >> 24, (host >> 16) & 0xff, (host >> 8) & 0xff, host & 0xff);
  }

  Result<Mapping> MapTCP(const norvex::Context& ctx, uint16_t internalPort, uint16_t externalPort,
                         norvex::Duration lease) override {
    std::lock_guard lock(mu_);
    // The cast drops fractions, so 500 ms becomes 0. The floor of 1 below matters because a
    // lifetime of 0 asks for removal, not for a mapping.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
    if (int r = sendnewportmappingrequest(&n_, NATPMP_PROTOCOL_TCP, internalPort, externalPort,
                                          static_cast<uint32_t>(std::max<int64_t>(seconds, 1)));
        r < 0) {
      return Fail(Errorf("%w: %s", ErrNATPMP, strnatpmperr(r)));
    }
    auto resp = await(ctx, NATPMP_RESPTYPE_TCPPORTMAPPING);
    if (!resp) return Fail(resp.error());
    const auto& m = resp->pnu.newportmapping;
    if (m.privateport != internalPort) {
      return Fail(
          Errorf("%w: the answer is for port %d, not %d", ErrNATPMP, m.privateport, internalPort));
    }
    if (m.mappedpublicport == 0 || m.lifetime == 0) {
      return Fail(Errorf("%w: the gateway granted no mapping", ErrNATPMP));
    }
    // The external port and lease are the gateway's, which may differ from those asked for;
    // callers must go by these.
    return Mapping{.internalPort = internalPort,
                   .externalPort = m.mappedpublicport,
                   .lease = std::chrono::seconds(m.lifetime)};
  }

  Result<void> UnmapTCP(const norvex::Context& ctx, const Mapping& m) override {
    std::lock_guard lock(mu_);
    // A lifetime of 0 removes the mapping.
    if (int r = sendnewportmappingrequest(&n_, NATPMP_PROTOCOL_TCP, m.internalPort, 0, 0); r < 0) {
      return Fail(Errorf("%w: %s", ErrNATPMP, strnatpmperr(r)));
    }
    // A removal is answered with the same type as a mapping. The answer's ports are not looked at;
    // a refusal arrives as an error from await.
    auto resp = await(ctx, NATPMP_RESPTYPE_TCPPORTMAPPING);
    if (!resp) return Fail(resp.error());
    return {};
  }

 private:
  // The answer to the request just sent, with libnatpmp's retries, until the context ends.
  Result<natpmpresp_t> await(const norvex::Context& ctx, uint16_t type) {
    while (true) {
      if (ctx.Done()) {
        return Fail(Errorf("%w: no answer from the gateway: %w", ErrNATPMP, *ctx.Err()));
      }
      timeval tv{};
      // Asks how long until the library wants to resend, with a quarter of a second as the
      // fallback.
      if (getnatpmprequesttimeout(&n_, &tv) < 0) tv = {.tv_sec = 0, .tv_usec = 250000};
      auto wait = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      if (ctx.Deadline()) {
        const auto left = *ctx.Deadline() - norvex::Context::Clock::now();
        // A deadline already passed gives a negative rest, which is raised to zero here and to 1
        // ms by the clamp below, so poll neither blocks for good on a negative timeout nor spins
        // on zero. A wait of 250 ms is cut to 100.
        wait = std::min<decltype(wait)>(
            wait, std::max(std::chrono::duration_cast<decltype(wait)>(left), decltype(wait){}));
      }
      // Short slices, so that a cancelled context ends the wait soon.
      const auto ms = std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), 1, 100);
      pollfd p{.fd = n_.s, .events = POLLIN, .revents = 0};
      ::poll(&p, 1, static_cast<int>(ms));
      // Called whether or not poll saw data, because this call also does the resending when a
      // retry is due. NATPMP_TRYAGAIN means no answer yet; other negative results end the wait.
      natpmpresp_t resp{};
      const int r = readnatpmpresponseorretry(&n_, &resp);
      if (r == NATPMP_TRYAGAIN) continue;
      if (r < 0) return Fail(Errorf("%w: %s", ErrNATPMP, strnatpmperr(r)));
      if (resp.type != type) {
        return Fail(
            Errorf("%w: an answer of type %d to a request of type %d", ErrNATPMP, resp.type, type));
      }
      return resp;
    }
  }

  std::mutex mu_;  // one request at a time: libnatpmp keeps one pending
  natpmp_t n_{};
};

}  // namespace

Result<std::unique_ptr<Gateway>> OpenNATPMP(std::optional<norvex::IP> gateway) {
  auto g = std::make_unique<NATPMPGateway>();
  if (auto r = g->open(gateway); !r) return Fail(r.error());
  return std::unique_ptr<Gateway>(std::move(g));
}

}  // namespace p2p::nat
