// Our Kademlia DHT router against js-libp2p's kad-dht: records cross both ways, our node refuses
// what its validator or selector rejects, and js keeps our node in its routing table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "js_peer.h"
#include "norvex/base/context.h"
#include "norvex/base/format.h"
#include "p2p/host/host.h"
#include "p2p/kad/dht.h"
#include "p2p/kad/record_store.h"
#include "p2p/kad/validator.h"
#include "p2p/multiformats/peer_address.h"
#include "test_protocols.h"

namespace interop {
namespace {

using p2p::host::Host;
using p2p::host::Multiaddr;

constexpr std::string_view kKadProtocol = "/norvex/kad/1.0.0";

// The test namespace's rule, as the js peer has it: "v:" and one to fifteen decimal digits; the
// larger number is the newer value, the first of equals wins.
class TestValueValidator : public p2p::kad::Validator {
 public:
  norvex::Result<void> Validate(std::string_view, norvex::ByteView value) const override {
    if (!number(value)) {
      return norvex::Fail(norvex::NewError("invalid test value"));
    }
    return {};
  }

  norvex::Result<size_t> Select(std::string_view,
                                std::span<const norvex::Bytes> values) const override {
    if (values.empty()) {
      return norvex::Fail(norvex::NewError("no test values to select from"));
    }
    size_t best = 0;
    uint64_t bestNumber = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      auto n = number(values[i]);
      if (!n) {
        return norvex::Fail(norvex::NewError("invalid test value"));
      }
      if (i == 0 || *n > bestNumber) {
        best = i;
        bestNumber = *n;
      }
    }
    return best;
  }

 private:
  static std::optional<uint64_t> number(norvex::ByteView value) {
    if (value.size() < 3 || value.size() > 17 || value[0] != 'v' || value[1] != ':') {
      return std::nullopt;
    }
    uint64_t n = 0;
    for (size_t i = 2; i < value.size(); ++i) {
      if (value[i] < '0' || value[i] > '9') {
        return std::nullopt;
      }
      n = n * 10 + static_cast<uint64_t>(value[i] - '0');
    }
    return n;
  }
};

norvex::Bytes bytesOf(std::string_view text) { return norvex::Bytes(text.begin(), text.end()); }

std::string textOf(const norvex::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Whether js's routing table holds peer.
bool jsTableHas(JsKadPeer& js, const std::string& peer) {
  auto r = js.Command(norvex::Sprintf("table %s", peer));
  return r && r->value("has", false);
}

// The peer ids in a put's "accepted" list, or the "from" of each of its "errors".
std::vector<std::string> field(const nlohmann::json& answer, const char* list,
                               const char* key = nullptr) {
  std::vector<std::string> out;
  for (const auto& item : answer.value(list, nlohmann::json::array())) {
    out.push_back(key ? item.value(key, "") : item.get<std::string>());
  }
  return out;
}

class KadInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto js = CheckKadDHT();
    ASSERT_TRUE(js) << js.error().Text();
    auto host = NewLoopbackHost();
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    std::tie(ctx_, cancel_) = norvex::WithTimeout(norvex::Context::Background(), 60s);
  }

  void TearDown() override {
    if (cancel_) cancel_();
    if (dht_) dht_->Close();
    if (host_) host_->Close();
  }

  std::string ourId() const { return host_->ID().ToString(); }
  std::string ourAddr() const {
    return norvex::Sprintf("%s/p2p/%s", host_->Addrs()[0].String(), ourId());
  }

  void startDHT(std::vector<p2p::multiformats::PeerAddress> bootstrapPeers) {
    p2p::kad::DHTOptions options;
    options.protocolPrefix = "/norvex";
    options.mode = p2p::kad::Mode::kServer;
    options.validators.Register("norvextest", std::make_shared<TestValueValidator>());
    options.bootstrapPeers = std::move(bootstrapPeers);
    auto dht = p2p::kad::DHT::Create(*host_, std::move(options));
    ASSERT_TRUE(dht) << dht.error().Text();
    dht_ = std::move(*dht);
  }

  // Starts our router with js as its bootstrap peer, bootstraps, and waits until js's routing
  // table holds us.
  void bootstrapFrom(JsKadPeer& js) {
    auto peer = p2p::multiformats::ParsePeerAddress(js.Addr());
    ASSERT_TRUE(peer);
    ASSERT_NO_FATAL_FAILURE(startDHT({*peer}));
    auto boot = dht_->Bootstrap(ctx_);
    ASSERT_TRUE(boot) << boot.error().Text();
    ASSERT_GE(dht_->RoutingTableSize(), 1u);
    ASSERT_TRUE(eventually([&] { return jsTableHas(js, ourId()); }))
        << "the js routing table did not take our node";
  }

  // Starts our router without bootstrap peers and dials js from our host: identify alone has to
  // bring each side into the other's table, as js may never send us a request.
  void connectTo(JsKadPeer& js) {
    auto peer = p2p::multiformats::ParsePeerAddress(js.Addr());
    ASSERT_TRUE(peer);
    ASSERT_NO_FATAL_FAILURE(startDHT({}));
    ASSERT_TRUE(host_->Connect(ctx_, peer->id, {peer->transport}));
    ASSERT_TRUE(eventually([&] { return dht_->RoutingTableSize() >= 1; }))
        << "our routing table did not take the js node";
    ASSERT_TRUE(eventually([&] { return jsTableHas(js, ourId()); }))
        << "the js routing table did not take our node";
  }

  // Dials us from js and waits until its routing table holds us.
  void connectFrom(JsKadPeer& js) {
    auto r = js.Command(norvex::Sprintf("connect %s", ourAddr()));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(eventually([&] { return jsTableHas(js, ourId()); }))
        << "the js routing table did not take our node";
  }

  std::unique_ptr<Host> host_;
  std::unique_ptr<p2p::kad::DHT> dht_;
  norvex::Context ctx_;
  norvex::CancelFunc cancel_;
};

TEST_F(KadInterop, JsKeepsOurNodeInItsRoutingTable) {
  auto a = JsKadPeer::Start();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_NO_FATAL_FAILURE(bootstrapFrom(*a));
  EXPECT_EQ(dht_->Protocol(), kKadProtocol);
  auto b = JsKadPeer::Start();
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_NO_FATAL_FAILURE(connectFrom(*b));

  for (auto* js : {&*a, &*b}) {
    SCOPED_TRACE(js->PeerId());
    auto protocols = js->Command(norvex::Sprintf("protocols %s", ourId()));
    ASSERT_TRUE(protocols) << protocols.error().Text();
    EXPECT_TRUE(listed(protocols->value("protocols", std::vector<std::string>{}), kKadProtocol))
        << protocols->dump();
    for (int i = 0; i < 3; ++i) {
      auto ping = js->Command(norvex::Sprintf("ping %s", ourId()));
      ASSERT_TRUE(ping) << ping.error().Text();
    }
  }
  EXPECT_TRUE(eventually([&] { return dht_->RoutingTableSize() >= 2; }));

  // A lookup through us for a key nobody holds is answered, not refused, and leaves us in the
  // table.
  auto missing = b->Command("get /norvextest/missing");
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(missing->value("found", true)) << missing->dump();
  EXPECT_FALSE(listed(field(*missing, "errors", "from"), ourId())) << missing->dump();
  EXPECT_TRUE(jsTableHas(*a, ourId()));
  EXPECT_TRUE(jsTableHas(*b, ourId()));
}

TEST_F(KadInterop, RecordsWePutAreGotByJs) {
  auto a = JsKadPeer::Start();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_NO_FATAL_FAILURE(bootstrapFrom(*a));
  auto put = dht_->PutValue(ctx_, "/norvextest/ours", bytesOf("v:7"));
  ASSERT_TRUE(put) << put.error().Text();

  // Our put reached js, and js took our message for a proper record.
  auto local = a->Command("local /norvextest/ours");
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local->value("value", ""), "v:7") << local->dump();

  // With that node gone, a js node that knows only us can get the record from us alone.
  ASSERT_TRUE(a->Stop());
  auto b = JsKadPeer::Start();
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_NO_FATAL_FAILURE(connectFrom(*b));
  auto got = b->Command("get /norvextest/ours");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->value("found", false)) << got->dump();
  EXPECT_EQ(got->value("value", ""), "v:7") << got->dump();
  EXPECT_EQ(got->value("from", ""), ourId()) << got->dump();
  EXPECT_FALSE(listed(field(*got, "errors", "from"), ourId())) << got->dump();

  // A newer value of ours replaces it at js.
  put = dht_->PutValue(ctx_, "/norvextest/ours", bytesOf("v:8"));
  ASSERT_TRUE(put) << put.error().Text();
  local = b->Command("local /norvextest/ours");
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local->value("value", ""), "v:8") << local->dump();
}

TEST_F(KadInterop, RecordsJsPutsAreGotByUs) {
  // Held by two js nodes before we join, so our get has to ask them.
  auto a = JsKadPeer::Start();
  ASSERT_TRUE(a) << a.error().Text();
  auto b = JsKadPeer::Start();
  ASSERT_TRUE(b) << b.error().Text();
  auto linked = a->Command(norvex::Sprintf("connect %s", b->Addr()));
  ASSERT_TRUE(linked) << linked.error().Text();
  ASSERT_TRUE(eventually([&] { return jsTableHas(*a, b->PeerId()); }));
  auto put = a->Command("put /norvextest/theirs v:9");
  ASSERT_TRUE(put) << put.error().Text();
  ASSERT_TRUE(listed(field(*put, "accepted"), b->PeerId())) << put->dump();

  ASSERT_NO_FATAL_FAILURE(connectTo(*a));
  auto got = dht_->GetValue(ctx_, "/norvextest/theirs");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(textOf(*got), "v:9");

  // A js put now reaches us too, and we answer with the record as js requires.
  put = a->Command("put /norvextest/later v:4");
  ASSERT_TRUE(put) << put.error().Text();
  EXPECT_TRUE(listed(field(*put, "accepted"), ourId())) << put->dump();
  EXPECT_FALSE(listed(field(*put, "errors", "from"), ourId())) << put->dump();
  got = dht_->GetValue(ctx_, "/norvextest/later");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(textOf(*got), "v:4");
}

TEST_F(KadInterop, WeRefuseWhatOurValidatorOrSelectorRejects) {
  auto a = JsKadPeer::Start();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_NO_FATAL_FAILURE(bootstrapFrom(*a));
  auto put = a->Command("put /norvextest/k v:5");
  ASSERT_TRUE(put) << put.error().Text();
  ASSERT_TRUE(listed(field(*put, "accepted"), ourId())) << put->dump();

  // Our own older value meets the newer one we hold.
  auto older = dht_->PutValue(ctx_, "/norvextest/k", bytesOf("v:3"));
  ASSERT_FALSE(older);
  EXPECT_TRUE(norvex::IsError(older.error(), p2p::kad::ErrOlderRecord)) << older.error().Text();

  // js stores whatever it puts itself, so only our node can refuse these.
  struct Case {
    const char* name;
    std::string key;
    std::string value;
  } cases[] = {
      {"older value", "/norvextest/k", "v:2"},
      {"value our validator rejects", "/norvextest/k", "v:x"},
      {"invalid value under a new key", "/norvextest/bad", "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = a->Command(norvex::Sprintf("put %s %s", c.key, c.value));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(listed(field(*r, "accepted"), ourId())) << r->dump();
    EXPECT_TRUE(listed(field(*r, "errors", "from"), ourId())) << r->dump();
  }

  // We kept the newest valid value though js now serves an invalid one, and we take nothing
  // invalid from js.
  auto got = dht_->GetValue(ctx_, "/norvextest/k");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(textOf(*got), "v:5");
  auto bad = dht_->GetValue(ctx_, "/norvextest/bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(norvex::IsError(bad.error(), p2p::kad::ErrNotFound)) << bad.error().Text();

  // A newer value still goes in.
  put = a->Command("put /norvextest/k v:6");
  ASSERT_TRUE(put) << put.error().Text();
  EXPECT_TRUE(listed(field(*put, "accepted"), ourId())) << put->dump();
  got = dht_->GetValue(ctx_, "/norvextest/k");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(textOf(*got), "v:6");
}

}  // namespace
}  // namespace interop
