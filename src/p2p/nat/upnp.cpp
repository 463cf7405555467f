/*
 * Finds an Internet gateway device with miniupnpc and wraps it as a Gateway. DiscoverUPnP does the
 * search and hands the control URLs, the service data and our LAN address to a UPnPGateway. Its
 * calls each check the context, take the mutex, make one blocking library call and turn a non-zero
 * code into an error that wraps ErrUPnP.
 */
#include "p2p/nat/upnp.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "norvex/base/format.h"

namespace p2p::nat {
namespace {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

// strupnperror gives null for a code it has no text for; the number is then reported instead.
std::string errorText(int code) {
  const char* s = strupnperror(code);
  return s != nullptr ? std::string(s) : norvex::Sprintf("error %d", code);
}

class UPnPGateway : public Gateway {
 public:
  // Takes over the strings inside urls, which the destructor frees, so the caller must not free
  // them. The mutex member rules out copies, which would free them twice.
  UPnPGateway(UPNPUrls urls, IGDdatas data, std::string lan)
      : urls_(urls), data_(data), lan_(std::move(lan)) {}
  ~UPnPGateway() override { FreeUPNPUrls(&urls_); }

  std::string Name() const override { return "upnp"; }

  Result<norvex::IP> ExternalIP(const norvex::Context& ctx) override {
    // The context is looked at only before the call; once the library is at work, it runs to its
    // own timeout.
    if (ctx.Done()) return Fail(*ctx.Err());
    std::lock_guard lock(mu_);
    char ext[40] = {};
    const int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ext);
    if (r != 0) return Fail(Errorf("%w: external address: %s", ErrUPnP, errorText(r)));
    // miniupnpd, for one, reports none while its own outside address is in a reserved range.
    if (ext[0] == '\0') return Fail(Errorf("%w: the gateway reports no external address", ErrUPnP));
    auto ip = norvex::IP::Parse(ext);
    if (!ip) return Fail(Errorf("%w: external address %q does not parse", ErrUPnP, ext));
    return *ip;
  }

  Result<Mapping> MapTCP(const norvex::Context& ctx, uint16_t internalPort, uint16_t externalPort,
                         norvex::Duration lease) override {
    if (ctx.Done()) return Fail(*ctx.Err());
    std::lock_guard lock(mu_);
    // External port 0 asks for the internal number: internal 4001 with external 0 requests 4001,
    // with external 5000 it requests 5000.
    const uint16_t want = externalPort != 0 ? externalPort : internalPort;
    const std::string ext = std::to_string(want), in = std::to_string(internalPort);
    // Cut to whole seconds but never below one, since IGD reads a lease of 0 as one without end:
    // 1500 ms becomes 1, and so does 400 ms.
    const auto seconds =
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(lease).count());
    const std::string leaseText = std::to_string(seconds);
    const int r =
        UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                            lan_.c_str(), "norvex", "TCP", nullptr, leaseText.c_str());
    if (r != 0) return Fail(Errorf("%w: map TCP port %d: %s", ErrUPnP, want, errorText(r)));
    // Reports the lease as sent, after rounding, so a caller that plans renewals counts from that
    // value.
    return Mapping{
        .internalPort = internalPort, .externalPort = want, .lease = std::chrono::seconds(seconds)};
  }

  Result<void> UnmapTCP(const norvex::Context& ctx, const Mapping& m) override {
    if (ctx.Done()) return Fail(*ctx.Err());
    std::lock_guard lock(mu_);
    const std::string ext = std::to_string(m.externalPort);
    // The gateway finds the mapping by external port, protocol and remote host, so these must
    // match what MapTCP passed.
    const int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(),
                                         "TCP", nullptr);
    if (r != 0)
      return Fail(Errorf("%w: unmap TCP port %d: %s", ErrUPnP, m.externalPort, errorText(r)));
    return {};
  }

 private:
  std::mutex mu_;
  UPNPUrls urls_;
  IGDdatas data_;
  std::string lan_;  // our address towards the gateway, the mapping's target
};

}  // namespace

Result<std::unique_ptr<Gateway>> DiscoverUPnP(const norvex::Context& ctx) {
  int delay = 2000;
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *deadline - norvex::Context::Clock::now())
                          .count();
    // The wait for answers follows the time left, within bounds: 500 ms left gives 500, ten
    // seconds give 2000, and a deadline already past still gives 100.
    delay = static_cast<int>(std::clamp<int64_t>(left, 100, 2000));
  }
  int err = 0;
  UPNPDev* devs = upnpDiscover(delay, nullptr, nullptr, 0, 0, 2, &err);
  if (devs == nullptr) return Fail(Errorf("%w: no device answered the discovery", ErrUPnP));
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  const int r = UPNP_GetValidIGD(devs, &urls, &data, lan, sizeof lan);
  // The list can go now, for urls and data hold their own copies of what is needed.
  freeUPNPDevlist(devs);
  // Codes 1 and 2 both stand for a gateway device that was found. With 0 there is nothing to free;
  // other codes may have filled urls, which no gateway will take over, so they are freed here.
  if (r != 1 && r != 2) {
    if (r != 0) FreeUPNPUrls(&urls);
    return Fail(Errorf("%w: no Internet gateway device among those that answered", ErrUPnP));
  }
  return std::unique_ptr<Gateway>(new UPnPGateway(urls, data, lan));
}

}  // namespace p2p::nat
