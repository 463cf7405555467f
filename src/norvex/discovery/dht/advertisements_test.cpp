/*
 * Checks how DHT records are signed, verified and keyed, by comparing exact text and error
 * messages. A fixture signs one record of each kind from fixed identities and a hand-driven clock,
 * and the golden test compares them with stored JSON. The verification table starts from the same
 * records: it changes one copy per row as JSON, signs it again where the row asks, decodes it and
 * compares the resulting error. The last tests need no identity and cover the normalising helpers,
 * the DHT key formats and the address hints taken from the configuration.
 */
#include "norvex/discovery/dht/advertisements.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/discovery/dht/advertisements_test_util.h"
#include "norvex/discovery/dht/keys.h"
#include "norvex/identity/identity.h"

namespace norvex::dht {
namespace {

using nlohmann::ordered_json;
using protocol::MailboxRoute;
using testing::kNowUnix;
using testing::MakeIdentity;
using testing::ReadTestData;
using testing::SignBytes;

// In seconds, the same span as the 24 hours of kAdvertisementTTL, so a record signed at kNowUnix
// expires at kNowUnix + kDay.
constexpr int64_t kDay = 86400;
const std::string kHintA =
    "/ip4/203.0.113.7/tcp/4001/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
const std::string kHintB =
    "/ip4/198.51.100.2/udp/4001/quic-v1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
const std::string kMailboxHint =
    "/ip4/198.51.100.9/tcp/4002/p2p/QmdPU7PfRyKehdrP5A3WqmjyD6bhVpU1mLGKppa2FjGDjZ";

// Googletest builds a new fixture for each test, so a test that advances the clock does not
// disturb the others. The identities are const; a test that needs a damaged one changes its own
// copy.
class AdvertisementsTest : public ::testing::Test {
 protected:
  const identity::LocalIdentity alice = MakeIdentity("Alice", 0x01);
  const identity::LocalIdentity bob = MakeIdentity("Bob", 0x02);
  const identity::LocalIdentity carol = MakeIdentity("Carol", 0x03);
  // Time stands still unless a test calls Advance. Issue and expiry times are therefore the same
  // on each run, and with Ed25519's deterministic signatures so are the signed bytes.
  ManualClock clock{Time::FromUnix(kNowUnix)};

  // The records of the golden files: untidy hints and routes, so that the files show what
  // signing makes of them.
  protocol::SignedPeerAdvertisement peer() {
    std::vector<std::string> caps(kBaseCapabilities.begin(), kBaseCapabilities.end());
    // The constants are string_view, whose conversion to std::string is explicit: emplace_back
    // accepts one, push_back would not compile.
    caps.emplace_back(kCapabilityKadDHT);
    // The lower-case function takes hints and capabilities directly; its capitalised namesake
    // takes them from a Config. Of the four hints here the padded kHintA is trimmed and kept, the
    // blank and the second kHintA are dropped, and kHintB stays, leaving two.
    return signPeerAdvertisement(alice, {"  " + kHintA + " ", "", kHintA, kHintB}, caps,
                                 kAdvertisementTTL, clock)
        .value();
  }
  protocol::SignedMailboxAdvertisement mailbox() {
    return SignMailboxAdvertisement(alice, bob.IdentityPublicKey, {kMailboxHint, " ", kMailboxHint},
                                    kAdvertisementTTL, clock)
        .value();
  }
  // Four routes that normalise to two. The first two both name bob once case and spaces are gone,
  // so the first wins and the "self" of the second is lost. The blank fingerprint is dropped and
  // carol's route remains. Order matters here: swapping bob's entries would change the
  // capabilities that survive, and with them the golden index record.
  std::vector<MailboxRoute> untidyRoutes() {
    return {{ToUpper(bob.Fingerprint), {"store-forward", " delegated ", "delegated"}},
            {"  " + bob.Fingerprint + " ", {"store-forward", "self"}},
            {"", {"store-forward"}},
            {carol.Fingerprint, {" store-forward", "", "delegated"}}};
  }
  protocol::SignedMailboxIndexAdvertisement index() {
    return SignMailboxIndexAdvertisement(alice, untidyRoutes(), kAdvertisementTTL, clock).value();
  }
};

// Canonical JSON gives equal content one text, so records, payloads and single routes can all be
// compared as strings. The same text is what SignBytes is given when a payload is signed by hand.
template <class Record>
std::string valueOf(const Record& r) {
  return CanonicalJSON(ToJSON(r)).value();
}

// The full comparison covers member names, order and signatures, so a change to the signed form
// shows up here. The checks after the loop spell out the values that matter, which helps to tell a
// wrong normalisation from a changed format.
TEST_F(AdvertisementsTest, SignedRecordsMatchTheGoldenFiles) {
  struct Case {
    const char* file;
    std::string value;
  } cases[] = {
      {"peer_advertisement.json", valueOf(peer())},
      {"mailbox_advertisement.json", valueOf(mailbox())},
      {"mailbox_index_advertisement.json", valueOf(index())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value, ReadTestData(c.file)) << c.file;
  }
  // The files themselves: what the untidy inputs became, and the 24-hour expiry.
  const auto p = peer().Payload;
  EXPECT_EQ(p.AddressHints, (std::vector<std::string>{kHintA, kHintB}));
  EXPECT_EQ(p.ExpiresAtUnix, kNowUnix + kDay);
  EXPECT_EQ(mailbox().Payload.MailboxFingerprint, bob.Fingerprint);
  const auto routes = index().Payload.Routes;
  // Fatal on purpose: the lines below index both routes and would read past the end if fewer came
  // back.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].MailboxFingerprint, bob.Fingerprint);
  // From "store-forward", " delegated " and "delegated": the second is trimmed and the third then
  // repeats it. "self" is missing because bob's second route was dropped whole, not merged into
  // the first.
  EXPECT_EQ(routes[0].Capabilities, (std::vector<std::string>{"store-forward", "delegated"}));
  EXPECT_EQ(routes[1].MailboxFingerprint, carol.Fingerprint);
  EXPECT_EQ(routes[1].Capabilities, (std::vector<std::string>{"store-forward", "delegated"}));
}

// Empty lists and a missing expiry must leave their members out of the JSON entirely, not write
// them as [] or 0, because the signature covers the exact canonical text.
TEST_F(AdvertisementsTest, SigningLeavesOutWhatIsEmptyAndNamesTheAnonymous) {
  identity::LocalIdentity blank = alice;
  blank.DisplayName = "   ";
  // Both hints are blank once trimmed, the capability list is empty and the time to live is zero,
  // so three members should vanish from the payload.
  auto p = signPeerAdvertisement(blank, {" ", ""}, {}, Duration::zero(), clock);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Payload.DisplayName, "anonymous");
  const std::string json = CanonicalJSON(ToJSON(p->Payload)).value();
  for (const char* member : {"address_hints", "capabilities", "expires_at_unix"}) {
    EXPECT_EQ(json.find(member), std::string::npos) << member << " in " << json;
  }
  // A negative time to live counts as no expiry: the result is 0, not a moment five seconds in the
  // past.
  auto m =
      SignMailboxAdvertisement(alice, bob.IdentityPublicKey, {}, -std::chrono::seconds(5), clock);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload.ExpiresAtUnix, 0);
  EXPECT_EQ(valueOf(m->Payload).find("endpoint_hints"), std::string::npos);
  // The only route has a blank fingerprint, so normalising empties the list and "routes" is left
  // out as well.
  auto i = SignMailboxIndexAdvertisement(alice, {{" ", {}}}, kAdvertisementTTL, clock);
  ASSERT_TRUE(i);
  EXPECT_EQ(valueOf(i->Payload).find("routes"), std::string::npos);

  // A record without expiry never fails the expiry check, however late.
  clock.Advance(std::chrono::hours(24 * 365 * 50));
  // Only the peer and mailbox records are verified at this late time. The index above was signed
  // with the 24-hour time to live and would have expired by now.
  EXPECT_TRUE(VerifyPeerAdvertisement(*p, clock));
  EXPECT_TRUE(VerifyMailboxAdvertisement(*m, clock));
}

TEST_F(AdvertisementsTest, SignPeerAdvertisementUsesTheConfiguredListenHints) {
  config::Config cfg;
  cfg.Network.ListenPort = 4001;
  cfg.Network.EnableQuic = true;
  auto p = SignPeerAdvertisement(alice, cfg, kAdvertisementTTL, clock);
  ASSERT_TRUE(p) << p.error().Text();
  // The hints are compared with localAddressHints itself; the literal addresses it yields are
  // pinned in LocalAddressHintsTest.
  EXPECT_EQ(p->Payload.AddressHints, localAddressHints(cfg));
  // Just the four base capabilities, in their declared order. kCapabilityKadDHT is not among them,
  // since this path does not add it.
  EXPECT_EQ(p->Payload.Capabilities, (std::vector<std::string>{"dm-envelope-v1", "invite-v1",
                                                               "mdns-lan", "dht-discovery-v1"}));
  EXPECT_TRUE(VerifyPeerAdvertisement(*p, clock));
}

// A profile whose private key is not the 64 bytes of an Ed25519 key pair signs nothing.
TEST_F(AdvertisementsTest, APrivateKeyOfTheWrongLengthSignsNothing) {
  identity::LocalIdentity broken = alice;
  // Cuts the copied key to half its length, while the public key and fingerprint stay intact, so
  // the length check is what has to refuse it.
  broken.IdentityPrivateKey.resize(32);
  auto p = signPeerAdvertisement(broken, {}, {}, kAdvertisementTTL, clock);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "sign peer advertisement: identity private key must be 64 bytes");
  auto m = SignMailboxAdvertisement(broken, bob.IdentityPublicKey, {}, kAdvertisementTTL, clock);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "sign mailbox advertisement: identity private key must be 64 bytes");
  // The empty route list does not get round the key check: an index with nothing in it still needs
  // a usable key.
  auto i = SignMailboxIndexAdvertisement(broken, {}, kAdvertisementTTL, clock);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().Text(),
            "sign mailbox index advertisement: identity private key must be 64 bytes");
}

// The enumerators' values index the records array in the verification test, so their order must
// match the order there: peer, mailbox, index.
enum class Kind { kPeer, kMailbox, kIndex };

// Verifies the JSON of a signed record as the kind's verification, returning "" on success.
std::string verifyText(Kind kind, const ordered_json& record, const Clock& clock) {
  const std::string text = CanonicalJSON(record).value();
  // Starts out as success and is replaced only when verification fails, so the three cases can
  // share one return although each verifier has its own result type.
  Result<void> result;
  switch (kind) {
    case Kind::kPeer: {
      protocol::SignedPeerAdvertisement r;
      // A row that does not decode is reported here but does not stop the function: ASSERT_TRUE
      // needs a function returning void. Bad base64 does not trip this, as keys and signatures are
      // still plain strings at this stage and are decoded by the verifier.
      EXPECT_TRUE(DecodeJSON(text, r));
      auto v = VerifyPeerAdvertisement(r, clock);
      if (!v) result = Fail(v.error());
      break;
    }
    case Kind::kMailbox: {
      protocol::SignedMailboxAdvertisement r;
      EXPECT_TRUE(DecodeJSON(text, r));
      auto v = VerifyMailboxAdvertisement(r, clock);
      if (!v) result = Fail(v.error());
      break;
    }
    case Kind::kIndex: {
      protocol::SignedMailboxIndexAdvertisement r;
      EXPECT_TRUE(DecodeJSON(text, r));
      auto v = VerifyMailboxIndexAdvertisement(r, clock);
      if (!v) result = Fail(v.error());
      break;
    }
  }
  return result ? "" : result.error().Text();
}

// Each row breaks a record and names the one error that must come back. Comparing the whole text,
// not just success or failure, shows which check stopped the record and so pins their order.
TEST_F(AdvertisementsTest, VerificationRunsItsChecksInOrder) {
  // These decode without error but have the wrong length for a 32-byte key or a 64-byte signature.
  // The rows using them expect the signature failure, not a decoding error, so a wrong length must
  // be handled before or within signature verification.
  const std::string key31 = Base64URLEncode(Bytes(31, 7));
  const std::string key33 = Base64URLEncode(Bytes(33, 7));
  const std::string sig63 = Base64URLEncode(Bytes(63, 9));
  // Signing yields lower-case fingerprints, and verification compares them exactly. The upper-case
  // form is therefore a mismatch, although NormalizeFingerprint would make the two equal.
  const std::string upperAlice = ToUpper(alice.Fingerprint);
  using Mutate = std::function<void(ordered_json & payload, ordered_json & record)>;
  // Captures by value, because the returned function runs long after this call and its arguments
  // are gone.
  auto set = [](const char* member, ordered_json value) -> Mutate {
    return [member, value](ordered_json& payload, ordered_json&) { payload[member] = value; };
  };
  // Used to add "=" to a key. A 32-byte key is 43 characters in unpadded base64, at offsets 0 to
  // 42, so the first illegal byte is at 43.
  auto append = [](const char* member, const char* suffix) -> Mutate {
    return [member, suffix](ordered_json& payload, ordered_json&) {
      payload[member] = payload[member].get<std::string>() + suffix;
    };
  };
  auto setSignature = [](std::string sig) -> Mutate {
    return [sig](ordered_json&, ordered_json& record) { record["signature"] = sig; };
  };
  // A 64-byte signature takes 86 characters, so the added "=" sits at offset 86, the position the
  // error names.
  auto padSignature = [](ordered_json&, ordered_json& record) {
    record["signature"] = record["signature"].get<std::string>() + "=";
  };
  auto none = [](ordered_json&, ordered_json&) {};
  // Applies two changes to one record, so that a row can show which of two faults is reported:
  // with version 0 and an undecodable key, the version error must win.
  auto both = [](Mutate a, Mutate b) -> Mutate {
    return [a, b](ordered_json& p, ordered_json& r) {
      a(p, r);
      b(p, r);
    };
  };
  struct Case {
    const char* name;
    Kind kind;
    Mutate mutate;
    // True lets a changed payload pass the signature check and reach the fingerprint and expiry
    // checks behind it. Rows that alter the signature itself need false, since signing again would
    // overwrite their change.
    bool resign;  // sign the canonical form of the mutated payload again
    // Empty when the record must verify. The expiry rows mark the boundary: kNowUnix - 1 has
    // expired, while kNowUnix is still valid during that second.
    std::string want;
  } cases[] = {
      {"peer as signed", Kind::kPeer, none, false, ""},
      {"peer version", Kind::kPeer, set("version", 2), true,
       "unsupported peer advertisement version 2"},
      {"peer version before a bad key", Kind::kPeer,
       both(set("version", 0), set("identity_public_key", "!")), true,
       "unsupported peer advertisement version 0"},
      {"peer kind is case sensitive", Kind::kPeer, set("kind", "Peer"), true,
       "unexpected advertisement kind \"Peer\""},
      {"peer identity key padded", Kind::kPeer, append("identity_public_key", "="), true,
       "decode identity public key: illegal base64 data at input byte 43"},
      {"peer identity key in the standard alphabet", Kind::kPeer,
       set("identity_public_key", "+" + Base64URLEncode(alice.IdentityPublicKey).substr(1)), true,
       "decode identity public key: illegal base64 data at input byte 0"},
      {"peer signature padded", Kind::kPeer, padSignature, false,
       "decode signature: illegal base64 data at input byte 86"},
      {"peer identity key of 31 bytes", Kind::kPeer, set("identity_public_key", key31), true,
       "peer advertisement signature verification failed"},
      {"peer identity key of 33 bytes", Kind::kPeer, set("identity_public_key", key33), true,
       "peer advertisement signature verification failed"},
      {"peer signature of 63 bytes", Kind::kPeer, setSignature(sig63), false,
       "peer advertisement signature verification failed"},
      {"peer payload changed after signing", Kind::kPeer, set("display_name", "Mallory"), false,
       "peer advertisement signature verification failed"},
      {"peer signed by another key", Kind::kPeer,
       set("identity_public_key", Base64URLEncode(bob.IdentityPublicKey)), false,
       "peer advertisement signature verification failed"},
      {"peer fingerprint in upper case", Kind::kPeer, set("fingerprint", upperAlice), true,
       "peer advertisement fingerprint mismatch"},
      {"peer expired a second ago", Kind::kPeer, set("expires_at_unix", kNowUnix - 1), true,
       "peer advertisement expired"},
      {"peer expiring this second", Kind::kPeer, set("expires_at_unix", kNowUnix), true, ""},
      {"peer issued in the future", Kind::kPeer, set("issued_at_unix", kNowUnix + kDay), true, ""},
      {"peer device key not examined", Kind::kPeer, set("device_public_key", "!!"), true, ""},
      // Members the payload does not define are dropped by decoding: a signature over the
      // canonical payload without them holds, one over the received bytes with them does not.
      {"peer extra member, signed without it", Kind::kPeer, set("extra", "x"), false, ""},
      {"peer extra member, signed with it", Kind::kPeer, set("extra", "x"), true,
       "peer advertisement signature verification failed"},

      {"mailbox as signed", Kind::kMailbox, none, false, ""},
      {"mailbox version", Kind::kMailbox, set("version", 3), true,
       "unsupported mailbox advertisement version 3"},
      {"mailbox kind", Kind::kMailbox, set("kind", "peer"), true,
       "unexpected advertisement kind \"peer\""},
      {"mailbox owner key padded", Kind::kMailbox, append("owner_public_key", "="), true,
       "decode owner public key: illegal base64 data at input byte 43"},
      {"mailbox key padded", Kind::kMailbox, append("mailbox_public_key", "="), true,
       "decode mailbox public key: illegal base64 data at input byte 43"},
      {"mailbox signature padded", Kind::kMailbox, padSignature, false,
       "decode signature: illegal base64 data at input byte 86"},
      {"mailbox owner key of 33 bytes", Kind::kMailbox, set("owner_public_key", key33), true,
       "mailbox advertisement signature verification failed"},
      {"mailbox signature of 63 bytes", Kind::kMailbox, setSignature(sig63), false,
       "mailbox advertisement signature verification failed"},
      {"mailbox payload changed after signing", Kind::kMailbox,
       set("endpoint_hints", ordered_json::array({kHintA})), false,
       "mailbox advertisement signature verification failed"},
      {"mailbox owner fingerprint in upper case", Kind::kMailbox,
       set("owner_fingerprint", upperAlice), true,
       "mailbox advertisement owner fingerprint mismatch"},
      {"mailbox fingerprint of another peer", Kind::kMailbox,
       set("mailbox_fingerprint", carol.Fingerprint), true,
       "mailbox advertisement fingerprint mismatch"},
      {"mailbox key of another peer", Kind::kMailbox,
       set("mailbox_public_key", Base64URLEncode(carol.IdentityPublicKey)), true,
       "mailbox advertisement fingerprint mismatch"},
      {"mailbox expired", Kind::kMailbox, set("expires_at_unix", kNowUnix - 1), true,
       "mailbox advertisement expired"},

      {"index as signed", Kind::kIndex, none, false, ""},
      {"index version", Kind::kIndex, set("version", -1), true,
       "unsupported mailbox index advertisement version -1"},
      {"index kind", Kind::kIndex, set("kind", "mailbox"), true,
       "unexpected mailbox index advertisement kind \"mailbox\""},
      {"index owner key padded", Kind::kIndex, append("owner_public_key", "="), true,
       "decode owner public key: illegal base64 data at input byte 43"},
      {"index signature padded", Kind::kIndex, padSignature, false,
       "decode signature: illegal base64 data at input byte 86"},
      {"index owner key of 31 bytes", Kind::kIndex, set("owner_public_key", key31), true,
       "mailbox index advertisement signature verification failed"},
      {"index signature of 63 bytes", Kind::kIndex, setSignature(sig63), false,
       "mailbox index advertisement signature verification failed"},
      {"index routes changed after signing", Kind::kIndex, set("routes", ordered_json::array()),
       false, "mailbox index advertisement signature verification failed"},
      {"index owner fingerprint of another peer", Kind::kIndex,
       set("owner_fingerprint", bob.Fingerprint), true,
       "mailbox index advertisement owner fingerprint mismatch"},
      {"index expired", Kind::kIndex, set("expires_at_unix", kNowUnix - 1), true,
       "mailbox index advertisement expired"},
  };
  // Signed once and copied for each row, so no change carries over to the next.
  const ordered_json records[] = {ToJSON(peer()), ToJSON(mailbox()), ToJSON(index())};
  for (const auto& c : cases) {
    ordered_json record = records[static_cast<int>(c.kind)];
    ordered_json payload = record["payload"];
    c.mutate(payload, record);
    // The mutators work on a separate copy of the payload, which has to be put back before
    // verification; otherwise the record would still hold the original.
    record["payload"] = payload;
    // The key is alice's whatever public key the payload now claims. A row that swaps in a key of
    // 31 or 33 bytes thus still fails the signature check after signing again.
    if (c.resign) record["signature"] = SignBytes(CanonicalJSON(payload).value(), alice);
    EXPECT_EQ(verifyText(c.kind, record, clock), c.want) << c.name;
  }
}

TEST_F(AdvertisementsTest, VerifiedViewsCarryTheComputedNamesAndTheRecordAsReceived) {
  const auto p = peer();
  auto vp = VerifyPeerAdvertisement(p, clock);
  ASSERT_TRUE(vp) << vp.error().Text();
  EXPECT_EQ(valueOf(vp->Signed), valueOf(p));
  EXPECT_EQ(vp->Fingerprint, alice.Fingerprint);
  EXPECT_EQ(vp->IdentityPublicKey, alice.IdentityPublicKey);

  auto vm = VerifyMailboxAdvertisement(mailbox(), clock);
  ASSERT_TRUE(vm) << vm.error().Text();
  EXPECT_EQ(vm->OwnerFingerprint, alice.Fingerprint);
  EXPECT_EQ(vm->OwnerIdentityPublicKey, alice.IdentityPublicKey);
  EXPECT_EQ(vm->MailboxFingerprint, bob.Fingerprint);
  EXPECT_EQ(vm->MailboxPublicKey, bob.IdentityPublicKey);

  // An index signed with untidy routes (another signer's choice) verifies; the view's routes
  // are normalised while Signed keeps them as they came.
  protocol::SignedMailboxIndexAdvertisement raw = index();
  raw.Payload.Routes = untidyRoutes();
  // Must follow the change of routes, because the signature covers the payload.
  // SignMailboxIndexAdvertisement cannot be used here, as it would tidy the routes first.
  raw.Signature = SignBytes(valueOf(raw.Payload), alice);
  auto vi = VerifyMailboxIndexAdvertisement(raw, clock);
  ASSERT_TRUE(vi) << vi.error().Text();
  // Signed must keep all four untidy routes: normalised ones would no longer match the signature,
  // and the record could not be verified again by another peer.
  EXPECT_EQ(valueOf(vi->Signed), valueOf(raw));
  EXPECT_EQ(vi->OwnerFingerprint, alice.Fingerprint);
  EXPECT_EQ(vi->OwnerIdentityPublicKey, alice.IdentityPublicKey);
  ASSERT_EQ(vi->Routes.size(), 2u);
  EXPECT_EQ(valueOf(vi->Routes[0]), valueOf(index().Payload.Routes[0]));
  EXPECT_EQ(valueOf(vi->Routes[1]), valueOf(index().Payload.Routes[1]));
}

TEST(NormalisersTest, NamespacesFingerprintsAndLists) {
  // The input is trimmed, then loses one leading slash, and an empty result becomes "norvex/v1".
  // Only one slash goes, so "//norvex/v1" keeps its second.
  struct NamespaceCase {
    std::string in, want;
  } namespaces[] = {
      {"norvex/v1", "norvex/v1"}, {"  /norvex/v1 ", "norvex/v1"}, {"/", "norvex/v1"},
      {"", "norvex/v1"},          {" \t ", "norvex/v1"},          {"//norvex/v1", "/norvex/v1"},
      {"team/v2", "team/v2"},
  };
  for (const auto& c : namespaces) EXPECT_EQ(normalizedNamespace(c.in), c.want) << c.in;

  EXPECT_EQ(identity::NormalizeFingerprint(" \tABCdef01\n"), "abcdef01");
  // Comparison happens after trimming: " b " becomes "b" and is kept first, the later "b" and "a "
  // are repeats, and the blanks vanish. Order is that of first appearance, not alphabetical.
  EXPECT_EQ(normalizeStrings({" b ", "", "a", "b", "  ", "a ", "c"}),
            (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(normalizeStrings({" ", ""}).empty());
}

// Keys must come out identical however their parts were written, or a record stored under one
// spelling would not be found under another. Namespaces get their default and a single leading
// slash; fingerprints are trimmed and lowered.
TEST(KeysTest, FormatsAndNormalisesTheirParts) {
  const std::string owner = "0123456789abcdef0123456789abcdef";
  const std::string box = "fedcba9876543210fedcba9876543210";
  EXPECT_EQ(PeerKey("norvex/v1", owner), "/norvex/v1/peer/" + owner);
  EXPECT_EQ(PeerKey("", " " + ToUpper(owner)), "/norvex/v1/peer/" + owner);
  EXPECT_EQ(MailboxKey(" /team/v2", owner, box), "/team/v2/mailbox/" + owner + "/" + box);
  EXPECT_EQ(MailboxKey("norvex/v1", "  " + ToUpper(owner) + "\n", " " + ToUpper(box)),
            MailboxKey("norvex/v1", owner, box));
  EXPECT_EQ(MailboxIndexKey("/norvex/v1", ToUpper(owner)), "/norvex/v1/mailbox_index/" + owner);
}

TEST(LocalAddressHintsTest, FollowThePortAndQuic) {
  struct Case {
    // Signed, so the table can include -1: zero and negative ports both mean no port, and then
    // QUIC being on adds nothing either.
    int64_t port;
    bool quic;
    std::vector<std::string> want;
  } cases[] = {
      {0, true, {}},
      {-1, false, {}},
      {4001, false, {"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001"}},
      {4001,
       true,
       {"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001", "/ip4/0.0.0.0/udp/4001/quic-v1",
        "/ip6/::/udp/4001/quic-v1"}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Network.ListenPort = c.port;
    cfg.Network.EnableQuic = c.quic;
    // Vector equality checks the order too: TCP before QUIC, and IPv4 before IPv6 within each.
    EXPECT_EQ(localAddressHints(cfg), c.want) << c.port << " quic " << c.quic;
  }
}

}  // namespace
}  // namespace norvex::dht
