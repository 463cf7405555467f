/*
 * Starts the parts the options ask for over one host and closes them in reverse. When one fails to
 * start, the early return destroys the half-built object, whose destructor closes what already
 * runs. The mapper starts after the client because its callback triggers it.
 */
#include "p2p/nat/services.h"

#include "norvex/base/format.h"

namespace p2p::nat {

norvex::Result<std::unique_ptr<NATServices>> NATServices::Start(host::Host& h,
                                                                NATServicesOptions options) {
  std::unique_ptr<NATServices> s(new NATServices());
  s->deviceType_ = std::make_unique<DeviceTypeWatcher>(h);
  if (options.autoNATService) {
    auto svc = autonat::Service::Start(h);
    if (!svc) return norvex::Fail(svc.error());
    s->service_ = std::move(*svc);
  }
  if (options.autoNAT) {
    auto c = autonat::Client::Start(h, {.forced = options.forced, .clock = options.clock});
    if (!c) return norvex::Fail(c.error());
    s->client_ = std::move(*c);
  }
  if (options.portMap) {
    // A new mapping is a new candidate: the client looks at once.
    autonat::Client* client = s->client_.get();
    // The client pointer is bare, and null when autoNAT is off; the callback then does nothing.
    auto pm = PortMapper::Start(h, {.log = options.log,
                                    .onChange =
                                        [client] {
                                          if (client) client->Trigger();
                                        },
                                    .clock = options.clock});
    if (!pm) return norvex::Fail(pm.error());
    s->portMapper_ = std::move(*pm);
  }
  return s;
}

NATServices::~NATServices() { Close(); }

void NATServices::Close() {
  // The mapper goes first, for its worker may call into the client. After an explicit Close the
  // destructor runs this again, so the parts' Close must bear a second call.
  if (portMapper_) portMapper_->Close();
  if (client_) client_->Close();
  if (service_) service_->Close();
  deviceType_.reset();
}

}  // namespace p2p::nat
