// The DHT operations the network views call directly: they reach the running DHT discovery
// and report only whether it worked.

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"
#include "norvex/discovery/dht/service.h"

namespace norvex::app {

Result<void> NetworkImpl::GatherSTUNToDHT(const Context& ctx) {
  auto dht = app_.DHT();
  if (!dht) return Fail(dht::ErrServiceNotRunning);
  if (auto gathered = dht->GatherSTUNCandidates(ctx); !gathered) return Fail(gathered.error());
  return {};
}

Result<void> NetworkImpl::PublishSelfToDHT(const Context& ctx) {
  auto dht = app_.DHT();
  if (!dht) return Fail(dht::ErrServiceNotRunning);
  if (auto published = dht->PublishSelf(ctx); !published) return Fail(published.error());
  return {};
}

}  // namespace norvex::app
