/*
 * Checks the announcement code from signing to storage: the exact TXT strings, the error for each
 * way an entry can be bad, address and interface selection, the Registry's counts and bound, and
 * the errors of Start. Entries come from fixed identities through EntryOf, and tests then edit or
 * re-sign their TXT strings to reach one particular check. Times are passed in as arguments, so
 * the expected order, eviction and JSON do not depend on the clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/discovery/mdns/mdns_internal.h"
#include "norvex/discovery/mdns/mdns_test_util.h"
#include "norvex/discovery/mdns/service.h"
#include "norvex/identity/identity.h"

namespace norvex::mdns {
namespace {

using ::testing::ElementsAre;
using testing::EntryOf;
using testing::FixedIdentity;
using ::testing::HasSubstr;
using testing::SignText;

// 2025-10-09T08:53:20Z, the base of the timestamps in the JSON expected further down.
const Time kIssued = Time::FromUnix(1'760'000'000);

// The signature can be a literal because Ed25519 is deterministic: the same key and text give the
// same 64 bytes. A change to the signed text or its field order breaks this test, and would
// equally break verification between devices that differ in it.
TEST(BuildTXT, SevenStringsSignedWithTheIdentityKeyGolden) {
  auto id = FixedIdentity("  Ada\nLovelace ", 1);
  auto txt = buildTXT(id, kIssued);
  ASSERT_TRUE(txt) << txt.error().Text();
  EXPECT_THAT(*txt, ElementsAre("v=1", "fp=65b60673d6ed884bf01c2c222d82ada0", "name=Ada Lovelace",
                                "dev=lbu275cqksltfs5k",
                                "pub=ebVWLo_mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ", "ts=1760000000",
                                "sig=bUF2wVYlLvYKhNjixQ6JqIbwK25X5QN52ACnKr3t09Dqua0UmaU8Qxrld_-"
                                "3kMyrP7CRhwnS5eCdtDN-xDSIBA"));
  signedPayload p{1,
                  id.Fingerprint,
                  "Ada Lovelace",
                  id.Device.ID,
                  Base64URLEncode(id.IdentityPublicKey),
                  1760000000};
  EXPECT_EQ(p.signingBytes(), "1\n" + id.Fingerprint + "\nAda Lovelace\n" + id.Device.ID + "\n" +
                                  Base64URLEncode(id.IdentityPublicKey) + "\n1760000000");
  // Signs the expected text separately, which shows whether a mismatch lies in the text or in the
  // encoding of the signature.
  EXPECT_EQ(txt->back(), "sig=" + SignText(id, p.signingBytes()));
}

TEST(BuildTXT, NamesAreSanitisedAndShortenedAtACharacterBoundary) {
  struct Case {
    std::string given;
    std::string sent;
  };
  // 24 times 10 plus 9 gives 249 bytes, one short of the 250 that remain of 255 after "name=".
  const std::string ten = "0123456789";
  std::string long249;
  for (int i = 0; i < 24; ++i) long249 += ten;
  long249 += "012345678";  // 249 bytes
  const std::vector<Case> cases = {
      {"   \t ", "anonymous"},         {"", "anonymous"}, {"a\nb\r\nc", "a b\r c"},
      {long249 + "\xc3\xa9", long249},  // the two-byte é would end at byte 251
      {long249 + "x", long249 + "x"},   // exactly 250 bytes fit
  };
  // The third TXT string is the name; the Registry flood test relies on the same position.
  for (const auto& c : cases) {
    auto id = FixedIdentity(c.given, 1);
    auto txt = buildTXT(id, kIssued);
    ASSERT_TRUE(txt);
    EXPECT_EQ((*txt)[2], "name=" + c.sent) << c.given;
    EXPECT_LE((*txt)[2].size(), 255u);
    // What is sent is what is signed: the entry parses back with that name.
    auto peer = parseEntry(EntryOf(id, kIssued), kIssued);
    ASSERT_TRUE(peer) << peer.error().Text();
    EXPECT_EQ(peer->DisplayName, c.sent);
  }
}

// An entry whose TXT strings are edited after signing, or signed over edited values.
TEST(ParseEntry, EdgeCases) {
  const auto ada = FixedIdentity("Ada", 1);
  const std::string pub = Base64URLEncode(ada.IdentityPublicKey);
  // Signs whatever values it is given, so an entry can carry odd values under a valid signature
  // and get past verification to the checks behind it. The text must match signingBytes exactly,
  // which is why v and ts have to be written as plain decimals.
  const auto signedTXT = [&](const std::string& v, const std::string& fp, const std::string& name,
                             const std::string& ts, const std::string& key) {
    std::string text = v + "\n" + fp + "\n" + name + "\n" + ada.Device.ID + "\n" + key + "\n" + ts;
    return std::vector<std::string>{"v=" + v,
                                    "fp=" + fp,
                                    "name=" + name,
                                    "dev=" + ada.Device.ID,
                                    "pub=" + key,
                                    "ts=" + ts,
                                    "sig=" + SignText(ada, text)};
  };
  const auto without = [](std::vector<std::string> txt, const std::string& prefix) {
    std::erase_if(txt, [&](const std::string& s) { return s.starts_with(prefix); });
    return txt;
  };
  // The replacement is the whole string, key included, and the old signature stays in place.
  const auto replaced = [](std::vector<std::string> txt, const std::string& prefix,
                           const std::string& with) {
    for (auto& s : txt) {
      if (s.starts_with(prefix)) s = with;
    }
    return txt;
  };
  const auto good = *buildTXT(ada, kIssued);
  // Both keys are valid base64 of the wrong length, so they pass decoding and fail at the size
  // check, which runs before verification.
  Bytes key31(ada.IdentityPublicKey.begin(), ada.IdentityPublicKey.end() - 1);
  Bytes key33 = ada.IdentityPublicKey;
  key33.push_back(0);
  struct Case {
    std::string what;
    std::vector<std::string> txt;
    std::string error;  // empty: accepted
  };
  // The errors follow the order of checks in parseEntry: numbers, required fields, base64, key
  // length, signature, fingerprint. A 32-byte key takes 43 characters without padding, so the
  // added "=" is the illegal byte at offset 43. "AAAA" decodes to 3 bytes and a missing sig to
  // none; both end as a failed verification, not a decode error. The upper-case fingerprint is
  // properly signed and fails just at the last comparison.
  const std::vector<Case> cases = {
      {"valid", good, ""},
      {"missing v", without(good, "v="),
       "parse version: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"bad ts", replaced(good, "ts=", "ts=soon"),
       "parse issued_at: strconv.ParseInt: parsing \"soon\": invalid syntax"},
      {"empty fp", replaced(good, "fp=", "fp="), "missing required mdns fields"},
      {"missing dev", without(good, "dev="), "missing required mdns fields"},
      {"empty pub", replaced(good, "pub=", "pub="), "missing required mdns fields"},
      {"padded pub", replaced(good, "pub=", "pub=" + pub + "="),
       "decode identity public key: illegal base64 data at input byte 43"},
      {"bad sig text", replaced(good, "sig=", "sig=!!"),
       "decode signature: illegal base64 data at input byte 0"},
      {"31-byte key", replaced(good, "pub=", "pub=" + Base64URLEncode(key31)),
       "mdns identity public key has 31 bytes, want 32"},
      {"33-byte key", replaced(good, "pub=", "pub=" + Base64URLEncode(key33)),
       "mdns identity public key has 33 bytes, want 32"},
      {"no sig", without(good, "sig="), "mdns signature verification failed"},
      {"short sig", replaced(good, "sig=", "sig=AAAA"), "mdns signature verification failed"},
      {"name edited", replaced(good, "name=", "name=Eve"), "mdns signature verification failed"},
      {"upper-case fp, signed", signedTXT("1", ToUpper(ada.Fingerprint), "Ada", "1760000000", pub),
       "mdns fingerprint \"" + ToUpper(ada.Fingerprint) +
           "\" does not match its identity key's fingerprint " + ada.Fingerprint},
      {"v 7, ts years ago", signedTXT("7", ada.Fingerprint, "Ada", "946684800", pub), ""},
      {"name holding =, string without =",
       [&] {
         // "flag" has no "=" and is dropped, and "name=a=b" splits at its first "=", so the signed
         // name survives intact.
         auto t = signedTXT("1", ada.Fingerprint, "a=b", "1760000000", pub);
         t.insert(t.begin(), "flag");
         return t;
       }(),
       ""},
      {"later key wins",
       [&] {
         // The signed "name=Ada" comes after the inserted string and overwrites it in the map. If
         // the first one were kept, the signature would fail.
         auto t = good;
         t.insert(t.begin(), "name=Mallory");
         return t;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    // Only the TXT strings vary; host name, port and addresses come from EntryOf, hence the same
    // expected values for each accepted case.
    platform::mdns::Entry e = EntryOf(ada, kIssued);
    e.Text = c.txt;
    auto peer = parseEntry(e, kIssued);
    if (c.error.empty()) {
      ASSERT_TRUE(peer) << c.what << ": " << peer.error().Text();
      EXPECT_EQ(peer->Fingerprint, ada.Fingerprint) << c.what;
      EXPECT_EQ(peer->IdentityKey, pub);
      EXPECT_EQ(peer->Port, 40123);
      EXPECT_EQ(peer->Source, "mdns");
      EXPECT_EQ(peer->HostName, e.HostName);
      EXPECT_THAT(peer->Addresses, ElementsAre("192.168.1.7"));
    } else {
      ASSERT_FALSE(peer) << c.what;
      EXPECT_EQ(peer.error().Text(), c.error) << c.what;
    }
  }
  // The table does not look at DisplayName, so the name with "=" is checked here.
  platform::mdns::Entry e = EntryOf(ada, kIssued);
  e.Text = signedTXT("1", ada.Fingerprint, "a=b", "1760000000", pub);
  EXPECT_EQ(parseEntry(e, kIssued)->DisplayName, "a=b");
}

TEST(Addresses, SelectsByCategoryWithQuotas) {
  const auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Bytes{a, b, c, d}; };
  // Writes head from the front and tail up to the end with zeros between: {0xFE, 0x80} and {1}
  // make fe80::1.
  const auto v6 = [](std::initializer_list<uint8_t> head, std::initializer_list<uint8_t> tail) {
    Bytes out(16, 0);
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(tail.begin(), tail.end(), out.end() - tail.size());
    return out;
  };
  const std::vector<Bytes> given = {
      v4(192, 168, 1, 20),   v4(192, 168, 1, 10),   v4(10, 0, 0, 5),
      v4(8, 8, 8, 8),        v4(9, 9, 9, 9),        v6({}, {0xFF, 0xFF, 192, 168, 1, 30}),
      v6({0xFE, 0x80}, {1}), v6({0xFD, 0x00}, {1}), v6({0x20, 0x01, 0x0D, 0xB8}, {1}),
  };
  EXPECT_THAT(addresses(given),
              ElementsAre("10.0.0.5", "192.168.1.10", "8.8.8.8", "fd00::1", "2001:db8::1"));

  // What is never practical, duplicates and odd lengths.
  EXPECT_THAT(addresses({v4(0, 0, 0, 0), v4(127, 0, 0, 1), v4(224, 0, 0, 251), v4(169, 254, 3, 4),
                         v6({}, {}), v6({}, {1}), v6({0xFF, 0x01}, {1}), v6({0xFF, 0x02}, {1}),
                         v6({0xFE, 0xBF}, {1}), Bytes{1, 2, 3}, v4(172, 31, 0, 1),
                         v6({}, {0xFF, 0xFF, 172, 31, 0, 1}), v4(172, 32, 0, 1)}),
              ElementsAre("172.31.0.1", "172.32.0.1"));
}

TEST(SelectedInterfaces, UpMulticastNotLoopbackElseAll) {
  using platform::mdns::Interface;
  const Interface lo{
      .name = "lo", .index = 1, .up = true, .multicast = false, .loopback = true, .ipv4 = {}};
  const Interface eth{.name = "eth0", .index = 2, .up = true, .multicast = true, .ipv4 = {}};
  const Interface down{.name = "eth1", .index = 3, .up = false, .multicast = true, .ipv4 = {}};
  const Interface wlan{.name = "wlan0", .index = 4, .up = true, .multicast = true, .ipv4 = {}};
  const auto names = [](const std::vector<Interface>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i.name);
    return out;
  };
  // The listing order is kept, not sorted by name or index. The next two lists have no usable
  // interface and come back whole, even with the one that is down.
  EXPECT_THAT(names(selectedInterfaces({lo, wlan, down, eth})), ElementsAre("wlan0", "eth0"));
  EXPECT_THAT(names(selectedInterfaces({lo})), ElementsAre("lo"));
  EXPECT_THAT(names(selectedInterfaces({lo, down})), ElementsAre("lo", "eth1"));
  EXPECT_TRUE(selectedInterfaces({}).empty());
}

State initialState() {
  State s;
  s.ServiceName = "_norvex._udp";
  s.Instance = "norvex-0badf00d";
  s.AdvertisedPort = 47070;
  s.InterfaceNames = {"eth0", "wlan0"};
  // The half second shows that the JSON keeps fractions: it is printed as "08:53:20.5Z".
  s.StartedAt = Time::FromUnix(1'760'000'000, 500'000'000);
  s.BrowseStarted = true;
  return s;
}

TEST(Registry, PeersSortedByNameThenFingerprintOwnEntriesCounted) {
  const auto self = FixedIdentity("Me", 100);
  Registry reg(initialState(), self.Fingerprint);
  const auto a1 = FixedIdentity("Bea", 1);
  const auto a2 = FixedIdentity("Bea", 2);
  const auto b = FixedIdentity("Al", 3);
  const auto c = FixedIdentity("", 4);  // announced as "anonymous"
  for (const auto* id : {&a1, &a2, &b, &c, &self}) reg.consume(EntryOf(*id, kIssued), kIssued);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : reg.Peers()) got.emplace_back(p.DisplayName, p.Fingerprint);
  // Which of the two keys has the smaller fingerprint is not fixed by their seeds' order, so the
  // expected order is computed. "anonymous" sorts last because lower-case letters follow
  // upper-case ones in byte order.
  auto bea = std::minmax(a1.Fingerprint, a2.Fingerprint);
  EXPECT_THAT(got, ElementsAre(std::pair{std::string("Al"), b.Fingerprint},
                               std::pair{std::string("Bea"), bea.first},
                               std::pair{std::string("Bea"), bea.second},
                               std::pair{std::string("anonymous"), c.Fingerprint}));
  const State s = reg.Snapshot();
  // Our own entry counts as seen and as a self entry, but never becomes a peer: 5 entries, 4
  // peers, 1 self.
  EXPECT_EQ(s.EntriesSeen, 5);
  EXPECT_EQ(s.PeersSeen, 4);
  EXPECT_EQ(s.SelfEntriesSeen, 1);

  // A later entry of the same peer replaces it; counts follow.
  auto later = EntryOf(b, kIssued, {{10, 1, 1, 1}});
  // "Al" sorts first, so front() below is the peer just replaced.
  reg.consume(later, kIssued.Add(std::chrono::seconds(9)));
  EXPECT_EQ(reg.Snapshot().PeersSeen, 4);
  EXPECT_EQ(reg.Snapshot().EntriesSeen, 6);
  EXPECT_THAT(reg.Peers().front().Addresses, ElementsAre("10.1.1.1"));
  EXPECT_EQ(reg.Peers().front().LastSeen, kIssued.Add(std::chrono::seconds(9)));
}

TEST(Registry, StateJSONBeforeAndAfterTheFirstPeer) {
  Registry reg(initialState(), "ffff");
  // Before the first entry the host and error keys are absent, while last_peer_seen_at is printed
  // as the zero time.
  EXPECT_EQ(
      *CanonicalJSON(ToJSON(reg.Snapshot())),
      R"({"service_name":"_norvex._udp","instance":"norvex-0badf00d","advertised_port":47070,)"
      R"("interface_names":["eth0","wlan0"],"started_at":"2025-10-09T08:53:20.5Z",)"
      R"("browse_started":true,"entries_seen":0,"peers_seen":0,"self_entries_seen":0,)"
      R"("last_peer_seen_at":"0001-01-01T00:00:00Z"})");

  const auto ada = FixedIdentity("Ada", 1);
  auto bad = EntryOf(ada, kIssued);
  // The signature is the last string, so removing it makes verification fail.
  bad.Text.pop_back();
  reg.consume(bad, kIssued);
  // 100 seconds after kIssued, hence 08:55:00 below: last_peer_seen_at follows the time given to
  // consume, not the signed ts. The earlier parse error stays in the state after a good entry.
  const Time seen = Time::FromUnix(1'760'000'100);
  reg.consume(EntryOf(ada, kIssued), seen);
  EXPECT_EQ(
      *CanonicalJSON(ToJSON(reg.Snapshot())),
      R"({"service_name":"_norvex._udp","instance":"norvex-0badf00d","advertised_port":47070,)"
      R"("interface_names":["eth0","wlan0"],"started_at":"2025-10-09T08:53:20.5Z",)"
      R"("browse_started":true,"entries_seen":2,"peers_seen":1,"self_entries_seen":0,)"
      R"("last_entry_host":"norvex-)" +
          ada.Fingerprint.substr(0, 8) +
          R"(.local.","last_parse_error":"mdns signature verification failed",)"
          R"("last_peer_seen_at":"2025-10-09T08:55:00Z"})");
  reg.markBrowseError("boom");
  EXPECT_EQ(ToJSON(reg.Snapshot())["last_browse_error"], "boom");
}

// Anyone can mint keys: a flood of valid announcements stays within the bound, replacing the
// peers seen least recently, and a flood of forged ones leaves the peers as they were.
TEST(Registry, FloodsStayWithinTheBound) {
  // With room for 8, identities 0 to 7 fill the registry at seconds 0 to 7, and 0 is seen again at
  // 7.5. Numbers 8 to 11 then push out 1, 2, 3 and 4, which leaves 0 and 5 to 11.
  Registry reg(initialState(), "self", 8);
  std::vector<records::LocalIdentity> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(FixedIdentity("p", static_cast<uint8_t>(i * 3)));
  for (int i = 0; i < 12; ++i) {
    reg.consume(EntryOf(ids[i], kIssued), kIssued.Add(std::chrono::seconds(i)));
    if (i == 7) {
      // The first peer shows up again, so the second is now the one seen least recently.
      reg.consume(EntryOf(ids[0], kIssued), kIssued.Add(std::chrono::milliseconds(7500)));
    }
  }
  std::set<std::string> held;
  for (const auto& p : reg.Peers()) held.insert(p.Fingerprint);
  std::set<std::string> want = {ids[0].Fingerprint};
  for (int i = 5; i < 12; ++i) want.insert(ids[i].Fingerprint);
  EXPECT_EQ(held, want);
  EXPECT_EQ(reg.Snapshot().PeersSeen, 8);

  // The forged entries arrive an hour later and use all 12 identities. One that got through would
  // move a LastSeen or bring back an evicted peer at another's cost. Comparing by index works
  // because Peers returns a sorted list.
  const auto before = reg.Peers();
  for (int i = 0; i < 200; ++i) {
    auto forged = EntryOf(ids[i % 12], kIssued);
    forged.Text[2] = "name=forged " + std::to_string(i);
    reg.consume(forged, kIssued.Add(std::chrono::hours(1)));
  }
  const auto after = reg.Peers();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].LastSeen, before[i].LastSeen);
  EXPECT_EQ(reg.Snapshot().LastParseError, "mdns signature verification failed");
}

TEST(Registry, HoldsAtMost4096Peers) {
  Registry reg(initialState(), "self");
  // Two seed bytes are needed to tell 4100 identities apart: 4099 becomes 3 and 16. The last four
  // each replace an older peer, so the entry count goes on while the peer count stops at the
  // default bound.
  for (int i = 0; i < 4100; ++i) {
    Bytes seed(32, 0);
    seed[0] = static_cast<uint8_t>(i);
    seed[1] = static_cast<uint8_t>(i >> 8);
    const auto id = crypto::testing::MakeTestPeer("p", seed, seed).local;
    reg.consume(EntryOf(id, kIssued), kIssued.Add(std::chrono::seconds(i)));
  }
  EXPECT_EQ(reg.Snapshot().PeersSeen, 4096);
  EXPECT_EQ(reg.Snapshot().EntriesSeen, 4100);
  EXPECT_EQ(reg.Peers().size(), 4096u);
}

// Each call gets one stage further than the one before: listing interfaces, making the resolver,
// registering the service. The prefix of the error text tells which stage failed.
TEST(Start, FailuresStartNothing) {
  const auto ada = FixedIdentity("Ada", 1);
  Options failing;
  failing.listInterfaces = []() -> Result<std::vector<platform::mdns::Interface>> {
    return Fail(Errorf("getifaddrs: operation not permitted"));
  };
  auto s = Start(Context::Background(), "", "", 0, ada, failing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "list network interfaces: getifaddrs: operation not permitted");

  // An interface that does not exist cannot join the group: the resolver cannot be made.
  Options none;
  none.listInterfaces = []() -> Result<std::vector<platform::mdns::Interface>> {
    return std::vector<platform::mdns::Interface>{
        {.name = "nowhere0", .index = 999999, .ipv4 = {}}};
  };
  s = Start(Context::Background(), "", "", 0, ada, none);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("create mdns resolver: "));

  // A service type that is not one is refused by the responder, after the resolver was made
  // on the host's own interfaces (which needs one that can join the group).
  s = Start(Context::Background(), "norvex", "", 0, ada);
  ASSERT_FALSE(s);
  // On a host where no interface can join the group, Start stops one stage early and the service
  // type is never examined, so the test is skipped, not failed.
  if (s.error().Text().starts_with("create mdns resolver: ")) {
    GTEST_SKIP() << "skipped: no interface here joins 224.0.0.251: " << s.error().Text();
  }
  EXPECT_EQ(s.error().Text(),
            "register mdns service: mdns service type \"norvex\" is not of the form _name._udp or "
            "_name._tcp");
}

}  // namespace
}  // namespace norvex::mdns
