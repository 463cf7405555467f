/*
 * Runs one long scenario of direct message delivery between profiles whose DHT nodes listen on
 * loopback. A DHTPeer joins a profile, its DHT node and a connectivity service that uses the
 * node's host, while DHTResolver stands between the last two so that lookups can be made to fail
 * or be pointed at a restarted node. The test stores a message on the sender's side, hands its
 * envelope to DeliverDirect, then reads both stores, the counters and the cached hints. Each step
 * starts from the state the step before left behind, so the order matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/connectivity/address_hints.h"
#include "norvex/connectivity/delivery_test_util.h"
#include "norvex/discovery/dht/service.h"

namespace norvex::connectivity {
namespace {

// An empty bootstrap list gives a node that joins nobody. Cat starts this way, and her address is
// then the bootstrap entry for Ann and Bob.
config::Config dhtConfig(std::vector<std::string> bootstrap) {
  config::Config cfg;
  cfg.Discovery.DhtEnabled = true;
  cfg.Discovery.DhtNamespace = "norvex/v1";
  cfg.Discovery.DhtBootstrap = std::move(bootstrap);
  return cfg;
}

dht::StartOptions loopback() { return dht::StartOptions{.listenAddrs = {"/ip4/127.0.0.1/tcp/0"}}; }

// The DHT service as the connectivity service asks it; a test can make the lookups fail.
class DHTResolver final : public Resolver {
 public:
  explicit DHTResolver(dht::Service& dht) : dht_(&dht) {}
  // Lets the same resolver object serve a restarted node. The pointer is borrowed, so DHTPeer
  // closes the connectivity service that asks through it before it releases the node.
  void Use(dht::Service& dht) { dht_.store(&dht); }
  // Only ResolvePeer looks at this flag; mailbox lookups go on reaching the DHT.
  std::atomic<bool> failing = false;

  Result<dht::VerifiedMailboxAdvertisement> ResolveMailbox(const Context& ctx,
                                                           std::string_view owner,
                                                           std::string_view mailbox) override {
    return dht_.load()->ResolveMailbox(ctx, owner, mailbox);
  }
  Result<dht::VerifiedPeerAdvertisement> ResolvePeer(const Context& ctx,
                                                     std::string_view fingerprint) override {
    if (failing) return Fail(NewError("resolve peer advertisement: routing: not found"));
    return dht_.load()->ResolvePeer(ctx, fingerprint);
  }

 private:
  std::atomic<dht::Service*> dht_;
};

// One profile with its DHT node and its connectivity service over the DHT node's host.
struct DHTPeer {
  DHTPeer(const std::string& name, uint8_t seed, std::vector<std::string> bootstrap) {
    auto opened = messages::testing::OpenProfile(name, seed);
    EXPECT_TRUE(opened) << opened.error().Text();
    profile = std::move(*opened);
    startNetwork(std::move(bootstrap));
  }
  ~DHTPeer() { stopNetwork(); }

  // Used for the first start and for restarts. The fatal assertion needs a void function and could
  // not stand in the constructor; it leaves this function only, not the test that called it.
  void startNetwork(std::vector<std::string> bootstrap) {
    auto s =
        dht::Service::Start(kCtx, dhtConfig(std::move(bootstrap)), profile->Identity, loopback());
    ASSERT_TRUE(s) << s.error().Text();
    dht = std::move(*s);
    // The first start creates the resolver and a later one only redirects it.
    if (!resolver) {
      resolver = std::make_unique<DHTResolver>(*dht);
    } else {
      resolver->Use(*dht);
    }
    startConnectivity();
  }
  // Needs a running node and a resolver. The storage key and the data directory are set here
  // because each start makes a new Service, which knows nothing of what the previous one was
  // given.
  void startConnectivity() {
    svc = Service::Start(profile->Store.get(), nullptr, &dht->Host(), resolver.get(),
                         profile->Identity);
    svc->ConfigureStorageKey(profile->StorageKey);
    svc->ConfigureFileDataDir(profile->Dir.string());
  }
  // Leaves the DHT node up, so the peer can still be dialled but has no connectivity service to
  // answer. It may be called twice, as the pointer is tested and then reset.
  void stopConnectivity() {
    if (svc) svc->Close();
    svc.reset();
  }
  // The connectivity service goes first because it works over the host that belongs to the DHT
  // node.
  void stopNetwork() {
    stopConnectivity();
    if (dht) (void)dht->Close();
    dht.reset();
  }

  std::string dialAddr() const { return dht->State().ListenAddresses.front(); }
  const std::string& fingerprint() const { return profile->Identity.Fingerprint; }
  messages::Service messages() const {
    return messages::Service(*profile->Store, profile->StorageKey);
  }
  // Writes the message to the sender's own store only. It reaches the other peer when the test
  // passes the returned Envelope to DeliverDirect.
  messages::StoredMessage send(const DHTPeer& to, std::string_view text) const {
    auto contact = messages::GetConversationContact(kCtx, *profile->Store, profile->StorageKey,
                                                    to.fingerprint());
    EXPECT_TRUE(contact);
    auto sent = messages().SendDirect(kCtx, profile->Identity, *contact, text);
    EXPECT_TRUE(sent);
    return *sent;
  }
  // Reads the row from the store anew, so a check sees what a delivery wrote there. A missing row
  // fails the test and yields an empty message, which keeps the caller from dereferencing nothing.
  messages::StoredMessage row(std::string_view id) const {
    auto found = messages().LookupMessageByID(kCtx, id);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : messages::StoredMessage{};
  }
  // Members are destroyed in reverse order, so the service goes before the resolver, the node and
  // the store it was given pointers to.
  std::unique_ptr<messages::testing::Profile> profile;
  std::shared_ptr<dht::Service> dht;
  std::unique_ptr<DHTResolver> resolver;
  std::shared_ptr<Service> svc;
};

size_t countType(const std::vector<Event>& events, std::string_view type) {
  size_t n = 0;
  for (const auto& e : events) n += e.Type == type ? 1 : 0;
  return n;
}

// The issue time of an advertisement is in seconds: a republish within the same second would
// not replace the record.
void nextSecond() {
  // The wait ends when the whole second changes: begun at 10.2 s it lasts about 0.8 s, checked
  // every 10 ms.
  const int64_t now = Time::Now().Unix();
  while (Time::Now().Unix() == now) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(EndToEnd, AnnReachesBobThroughTheDHTTheLiveHintsAndTheCache) {
  auto c = std::make_unique<DHTPeer>("cat", 0x33, std::vector<std::string>{});
  const std::string bootstrap = c->dialAddr();
  DHTPeer a("ann", 0x11, {bootstrap});
  auto b = std::make_unique<DHTPeer>("bob", 0x22, std::vector<std::string>{bootstrap});
  ASSERT_TRUE(messages::testing::Introduce(*a.profile, *b->profile));
  ASSERT_TRUE(b->dht->PublishSelf(kCtx));

  // First delivery over the advertised hints.
  const auto first = a.send(*b, "hello bob");
  ASSERT_TRUE(a.svc->DeliverDirect(kCtx, b->fingerprint(), first.Envelope));
  EXPECT_EQ(a.row(first.MessageID).DeliveryState, messages::kStateDelivered);
  auto bobs = b->messages().ListConversation(kCtx, a.fingerprint());
  ASSERT_TRUE(bobs);
  ASSERT_EQ(bobs->size(), 1u);
  EXPECT_EQ((*bobs)[0].BodyPlaintext, "hello bob");
  // Bob's row is read at once but his counter is polled, since Ann's call may return before his
  // side has counted the message.
  ASSERT_TRUE(fixtures::eventually([&] { return b->svc->State().ReceivedMessages == 1; }));
  EXPECT_EQ(countType(b->svc->DrainEvents(), kEventDirectMessageReceived), 1u);
  EXPECT_EQ(countType(a.svc->DrainEvents(), kEventDirectMessageDeliveryUpdated), 1u);
  EXPECT_EQ(a.svc->State().DeliverySuccesses, 1);
  EXPECT_EQ(b->svc->State().ReceivedMessages, 1);
  const auto advertised = b->dht->State().AdvertisedAddressHints;
  // A delivery also fills Ann's cache with the hints it resolved, in their sanitized form.
  EXPECT_EQ(a.svc->cachedPeerHints(b->fingerprint()), sanitizeAddressHints(advertised));

  // The same envelope again: a duplicate, and still delivered.
  ASSERT_TRUE(a.svc->DeliverDirect(kCtx, b->fingerprint(), first.Envelope));
  EXPECT_TRUE(fixtures::eventually([&] { return b->svc->State().DuplicateMessages == 1; }));
  EXPECT_EQ(b->messages().ListConversation(kCtx, a.fingerprint())->size(), 1u);

  // Bob gone: the row fails and stays retryable.
  b->stopNetwork();
  const auto second = a.send(*b, "are you there");
  auto gone = a.svc->DeliverDirect(kCtx, b->fingerprint(), second.Envelope);
  ASSERT_FALSE(gone);
  auto row = a.row(second.MessageID);
  EXPECT_EQ(row.DeliveryState, messages::kStateFailed);
  EXPECT_EQ(row.LastError, gone.error().Text());
  // Asking as of an hour from now makes a retry that is set for later count as due. The first
  // message is delivered already, so only the second may appear.
  auto retryable =
      a.messages().ListRetryableOutbound(kCtx, Time::Now().Add(std::chrono::hours(1)), 5, 10);
  ASSERT_TRUE(retryable);
  ASSERT_EQ(retryable->size(), 1u);
  EXPECT_EQ((*retryable)[0].MessageID, second.MessageID);

  // Bob back on another port and republished: reached next time.
  nextSecond();
  b->startNetwork({bootstrap});
  // Proves that the hints Ann cached earlier are out of date, so that the next delivery depends on
  // the new advertisement.
  ASSERT_NE(b->dht->State().AdvertisedAddressHints, advertised);
  ASSERT_TRUE(b->dht->PublishSelf(kCtx));
  // The envelope that failed before is sent again unchanged, and its row goes from failed to
  // delivered.
  auto back = a.svc->DeliverDirect(kCtx, b->fingerprint(), second.Envelope);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(a.row(second.MessageID).DeliveryState, messages::kStateDelivered);

  // A live hint of Cat's filed under Bob is dropped; Bob is still reached.
  a.svc->ConfigureLocalPeerHintsProvider([&](std::string_view fp) -> std::vector<std::string> {
    if (fp == b->fingerprint()) return {c->dialAddr()};
    return {};
  });
  const auto third = a.send(*b, "third");
  b->stopConnectivity();  // no answer, so the hints tried stay as the resolution left them
  ASSERT_FALSE(a.svc->DeliverDirect(kCtx, b->fingerprint(), third.Envelope));
  for (const auto& hint : a.svc->cachedPeerHints(b->fingerprint())) {
    EXPECT_EQ(hint.find(c->dht->Host().ID().String()), std::string::npos) << hint;
  }
  b->startConnectivity();
  ASSERT_TRUE(a.svc->DeliverDirect(kCtx, b->fingerprint(), third.Envelope));
  for (const auto& hint : a.svc->cachedPeerHints(b->fingerprint())) {
    EXPECT_EQ(hint.find(c->dht->Host().ID().String()), std::string::npos) << hint;
  }

  // The lookup failing: Bob's live hint carries the message, and after Ann restarts, the cache.
  a.resolver->failing = true;
  const std::string bobLive = b->dialAddr();
  a.svc->ConfigureLocalPeerHintsProvider([&](std::string_view fp) -> std::vector<std::string> {
    if (fp == b->fingerprint()) return {bobLive};
    return {};
  });
  const auto fourth = a.send(*b, "fourth");
  ASSERT_TRUE(a.svc->DeliverDirect(kCtx, b->fingerprint(), fourth.Envelope));
  // The new service has no hints provider and the lookup still fails, so of the sources set up
  // here only the cache is left.
  a.stopConnectivity();
  a.startConnectivity();
  const auto fifth = a.send(*b, "fifth");
  auto fromCache = a.svc->DeliverDirect(kCtx, b->fingerprint(), fifth.Envelope);
  ASSERT_TRUE(fromCache) << fromCache.error().Text();

  // A store failure on Bob's side reaches Ann as the fixed text only.
  ASSERT_TRUE(b->profile->Store->Exec(kCtx, "DROP TABLE message_delivery"));
  // Ann has a store of her own, so she can still write the message while Bob cannot record its
  // arrival.
  const auto sixth = a.send(*b, "sixth");
  auto refused = a.svc->DeliverDirect(kCtx, b->fingerprint(), sixth.Envelope);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "direct message rejected: receiver failed to store envelope");
  EXPECT_EQ(a.row(sixth.MessageID).LastError, refused.error().Text());

  b.reset();
  c.reset();
}

}  // namespace
}  // namespace norvex::connectivity
