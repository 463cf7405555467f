/*
 * Checks the key parser, the choice of validator namespace, and the validator both alone and
 * behind the router's registry and record store. Most cases sit in tables that compare the exact
 * error text, so rewording an error in the validator shows up here. The fixture signs records at
 * the time of a manual clock that the validator shares; advancing that clock is how a test lets a
 * record expire.
 */
#include "norvex/discovery/dht/validator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "norvex/base/json.h"
#include "norvex/base/test_util.h"
#include "norvex/base/text.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/discovery/dht/advertisements_test_util.h"
#include "norvex/discovery/dht/keys.h"
#include "p2p/kad/record_store.h"
#include "p2p/kad/validator.h"

namespace norvex::dht {
namespace {

using testing::kNowUnix;
using testing::MakeIdentity;

// Canonical JSON gives a record one fixed byte form, which matters where the selection compares
// values bytewise.
template <class Record>
Bytes recordBytes(const Record& r) {
  const std::string text = CanonicalJSON(ToJSON(r)).value();
  return Bytes(text.begin(), text.end());
}

// For hand-written JSON that no signing function would produce.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Mixes keys from the key builders with hand-written ones, to show that both are read by the same
// rules: outer blanks and slashes are dropped, fingerprints are normalised, and the number of
// segments after the kind must fit it.
TEST(ParseKeyDescriptorTest, FindsTheKindAndItsFingerprints) {
  const std::string fp = "0123456789abcdef0123456789abcdef";
  const std::string box = "fedcba9876543210fedcba9876543210";
  struct Case {
    std::string key;
    keyDescriptor want;
    // Empty when the key should parse; otherwise want is not looked at.
    std::string err;
  } cases[] = {
      {PeerKey("norvex/v1", fp), {"peer", fp, "", ""}, ""},
      {" /norvex/v1/peer/" + ToUpper(fp) + "/ ", {"peer", fp, "", ""}, ""},
      {MailboxKey("norvex/v1", fp, box), {"mailbox", "", fp, box}, ""},
      {MailboxIndexKey("norvex/v1", fp), {"mailbox_index", "", fp, ""}, ""},
      {"/x/peer/" + fp, {"peer", fp, "", ""}, ""},
      // Segments after the kind are taken as they are; only the record binds them.
      {"/norvex/v1/peer/not-a-fingerprint", {"peer", "not-a-fingerprint", "", ""}, ""},
      {"/norvex/v1/peer/", {}, "invalid peer advertisement key \"/norvex/v1/peer/\""},
      {"/peer/" + fp + "/x", {}, "invalid peer advertisement key \"/peer/" + fp + "/x\""},
      {"/norvex/v1/peer/" + fp + "/x",
       {},
       "invalid peer advertisement key \"/norvex/v1/peer/" + fp + "/x\""},
      {"/norvex/v1/mailbox/" + fp,
       {},
       "invalid mailbox advertisement key \"/norvex/v1/mailbox/" + fp + "\""},
      {"/mailbox/" + fp + "/" + box,
       {},
       "invalid mailbox advertisement key \"/mailbox/" + fp + "/" + box + "\""},
      {"/norvex/v1/mailbox_index/" + fp + "/" + box,
       {},
       "invalid mailbox index advertisement key \"/norvex/v1/mailbox_index/" + fp + "/" + box +
           "\""},
      // A namespace with a kind word in it: the first one decides.
      {PeerKey("team/mailbox", fp), {"mailbox", "", "peer", fp}, ""},
      {PeerKey("mailbox/v1", fp),
       {},
       "invalid mailbox advertisement key \"/mailbox/v1/peer/" + fp + "\""},
      {"/norvex/peer", {}, "invalid DHT key \"/norvex/peer\""},
      {"", {}, "invalid DHT key \"\""},
      {"///", {}, "invalid DHT key \"///\""},
      {"/norvex/v1/contact/" + fp, {}, "unsupported DHT key \"/norvex/v1/contact/" + fp + "\""},
      {"/norvex//PEER/" + fp, {}, "unsupported DHT key \"/norvex//PEER/" + fp + "\""},
      // An empty segment between two slashes counts.
      {"/norvex//peer/" + fp, {"peer", fp, "", ""}, ""},
      {"/norvex/peer//" + fp, {}, "invalid peer advertisement key \"/norvex/peer//" + fp + "\""},
  };
  for (const auto& c : cases) {
    auto d = parseKeyDescriptor(c.key);
    if (!c.err.empty()) {
      // An ASSERT, since the next line reads the error, which a successful result does not have.
      ASSERT_FALSE(d) << c.key;
      EXPECT_EQ(d.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(d) << c.key << ": " << d.error().Text();
    // Compares all four fields, so a fingerprint that lands in the wrong one, or in two, is
    // noticed.
    EXPECT_EQ(d->kind, c.want.kind) << c.key;
    EXPECT_EQ(d->peerFingerprint, c.want.peerFingerprint) << c.key;
    EXPECT_EQ(d->ownerFingerprint, c.want.ownerFingerprint) << c.key;
    EXPECT_EQ(d->mailboxFingerprint, c.want.mailboxFingerprint) << c.key;
  }
}

// The cases "" and "/" have no segment of their own and fall back to "norvex"; in "/ /x" the blank
// segment is passed over.
TEST(ValidatorNamespaceTest, IsTheFirstSegmentOfTheNamespace) {
  struct Case {
    std::string ns, want;
  } cases[] = {
      {"norvex/v1", "norvex"}, {"", "norvex"},        {"/", "norvex"}, {"norvex/v2", "norvex"},
      {" /team/v1", "team"},   {"//team/v1", "team"}, {"/ /x", "x"},   {"team", "team"},
  };
  for (const auto& c : cases) EXPECT_EQ(validatorNamespace(c.ns), c.want) << c.ns;
}

class ValidatorTest : public ::testing::Test {
 protected:
  const identity::LocalIdentity alice = MakeIdentity("Alice", 0x01);
  const identity::LocalIdentity bob = MakeIdentity("Bob", 0x02);
  const identity::LocalIdentity carol = MakeIdentity("Carol", 0x03);
  // Must stay declared before validator, which keeps a pointer to it: members are built in this
  // order and destroyed in reverse. Advancing it changes what validator accepts.
  ManualClock clock{Time::FromUnix(kNowUnix)};
  advertisementValidator validator{clock};

  // Signs at the fixture's current time; peerValueAt takes a clock of its own, so a test can issue
  // a record in the past.
  Bytes peerValue(const identity::LocalIdentity& who, std::vector<std::string> hints = {},
                  Duration ttl = kAdvertisementTTL) {
    return peerValueAt(clock, who, hints, ttl);
  }
  Bytes peerValueAt(const Clock& at, const identity::LocalIdentity& who,
                    std::vector<std::string> hints, Duration ttl = kAdvertisementTTL) {
    return recordBytes(signPeerAdvertisement(who, hints, {}, ttl, at).value());
  }
  // Alice is the owner and Bob's key names the mailbox, so the record fits only a key with Alice's
  // fingerprint first and Bob's second.
  Bytes mailboxValue() {
    return recordBytes(
        SignMailboxAdvertisement(alice, bob.IdentityPublicKey, {}, kAdvertisementTTL, clock)
            .value());
  }
  // The entry for Bob's mailbox is part of the record, but an index key names only the owner, so
  // the validator compares Alice's fingerprint alone.
  Bytes indexValue() {
    return recordBytes(SignMailboxIndexAdvertisement(alice, {{bob.Fingerprint, {"store-forward"}}},
                                                     kAdvertisementTTL, clock)
                           .value());
  }
};

// The rows follow the order of the checks: the form of the key, the JSON decoding, the record's
// version and kind, then the fingerprints. A peer record under a mailbox key therefore decodes and
// is refused for its kind, before any fingerprint is compared.
TEST_F(ValidatorTest, ValidateBindsEachRecordToItsKey) {
  // The validator does not compare namespaces: the same peer record also passes under "team/v9".
  // Which namespaces reach it is settled by its registration with the router.
  const std::string ns = "norvex/v1";
  const Bytes peer = peerValue(alice);
  const Bytes mailbox = mailboxValue();
  const Bytes index = indexValue();
  // Cut off inside the payload object, so the decoder runs out of input.
  const std::string truncated = "{\"payload\":{";
  struct Case {
    const char* name;
    std::string key;
    Bytes value;
    // The expected error text, or empty for a record that must pass.
    std::string want;
  } cases[] = {
      {"peer", PeerKey(ns, alice.Fingerprint), peer, ""},
      {"peer under an upper-case key", "/norvex/v1/peer/" + ToUpper(alice.Fingerprint), peer, ""},
      {"peer under another namespace", PeerKey("team/v9", alice.Fingerprint), peer, ""},
      {"mailbox", MailboxKey(ns, alice.Fingerprint, bob.Fingerprint), mailbox, ""},
      {"index", MailboxIndexKey(ns, alice.Fingerprint), index, ""},
      {"peer under another fingerprint", PeerKey(ns, bob.Fingerprint), peer,
       "peer advertisement key fingerprint mismatch"},
      {"mailbox under another owner", MailboxKey(ns, carol.Fingerprint, bob.Fingerprint), mailbox,
       "mailbox advertisement key owner fingerprint mismatch"},
      {"mailbox under another mailbox", MailboxKey(ns, alice.Fingerprint, carol.Fingerprint),
       mailbox, "mailbox advertisement key fingerprint mismatch"},
      {"index under another owner", MailboxIndexKey(ns, bob.Fingerprint), index,
       "mailbox index advertisement key owner fingerprint mismatch"},
      {"peer record under a mailbox key", MailboxKey(ns, alice.Fingerprint, bob.Fingerprint), peer,
       "unexpected advertisement kind \"peer\""},
      {"mailbox record under an index key", MailboxIndexKey(ns, alice.Fingerprint), mailbox,
       "unexpected mailbox index advertisement kind \"mailbox\""},
      {"truncated", PeerKey(ns, alice.Fingerprint), Bytes(truncated.begin(), truncated.end()),
       "decode peer advertisement: unexpected end of JSON input"},
      {"empty",
       MailboxKey(ns, alice.Fingerprint, bob.Fingerprint),
       {},
       "decode mailbox advertisement: unexpected end of JSON input"},
      {"array", MailboxIndexKey(ns, alice.Fingerprint), Bytes{'[', ']'},
       "decode mailbox index advertisement: json: cannot unmarshal array into Go value of type "
       "protocol.SignedMailboxIndexAdvertisement"},
      {"version as text", PeerKey(ns, alice.Fingerprint),
       bytesOf(R"({"payload":{"version":"1"},"signature":""})"),
       "decode peer advertisement: json: cannot unmarshal string into Go struct field "
       "PeerAdvertisement.payload.version of type int"},
      {"issued at as a fraction", MailboxKey(ns, alice.Fingerprint, bob.Fingerprint),
       bytesOf(R"({"payload":{"issued_at_unix":1.5}})"),
       "decode mailbox advertisement: json: cannot unmarshal number 1.5 into Go struct field "
       "MailboxAdvertisement.payload.issued_at_unix of type int64"},
      {"null", PeerKey(ns, alice.Fingerprint), Bytes{'n', 'u', 'l', 'l'},
       "unsupported peer advertisement version 0"},
      {"peer under a namespace holding a kind word", PeerKey("team/mailbox", alice.Fingerprint),
       peer, "unexpected advertisement kind \"peer\""},
      {"bad key", "/norvex/v1/contact/x", peer, "unsupported DHT key \"/norvex/v1/contact/x\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOrEmpty(validator.Validate(c.key, c.value)), c.want) << c.name;
  }
}

TEST_F(ValidatorTest, SelectPrefersTheNewestThenTheBytewiseGreatest) {
  const std::string key = PeerKey("norvex/v1", alice.Fingerprint);
  // One second back is the smallest step that matters, since issue times are whole seconds.
  const ManualClock earlier(Time::FromUnix(kNowUnix - 1));
  const Bytes older = peerValueAt(earlier, alice, {"/ip4/192.0.2.1/tcp/1"});
  // Issued at kNowUnix - 1 with a lifetime of 1 s, it expires at kNowUnix. That second itself
  // still counts as valid; one second later the record is refused.
  const Bytes expiring =
      peerValueAt(earlier, alice, {"/ip4/192.0.2.2/tcp/1"}, std::chrono::seconds(1));
  const Bytes newer = peerValue(alice, {"/ip4/192.0.2.1/tcp/1"});
  Bytes sameA = peerValue(alice, {"/ip4/192.0.2.3/tcp/1"});
  Bytes sameB = peerValue(alice, {"/ip4/192.0.2.4/tcp/1"});
  // Both records carry the same issue time, and which one is bytewise greater is not taken for
  // granted from their hints. After the swap sameB is the greater one, as the cases below need.
  if (!std::lexicographical_compare(sameA.begin(), sameA.end(), sameB.begin(), sameB.end())) {
    std::swap(sameA, sameB);
  }
  // Valid in itself, but signed by Bob, so it fails under Alice's key wherever it stands in the
  // list.
  const Bytes ofBob = peerValue(bob);

  // In "newest among several" index 1 beats index 0 by time, index 2 is older and loses, and index
  // 3 beats index 1 by its bytes. The last value has the same issue time as index 3 but smaller
  // bytes, so the answer stays 3.
  struct Case {
    const char* name;
    std::vector<Bytes> values;
    size_t want;
    std::string err;
  } cases[] = {
      {"newer second", {older, newer}, 1, ""},
      {"newer first", {newer, older}, 0, ""},
      {"same second, greater second", {sameA, sameB}, 1, ""},
      {"same second, greater first", {sameB, sameA}, 0, ""},
      {"newest among several", {older, sameA, older, sameB, newer}, 3, ""},
      {"one", {older}, 0, ""},
      {"empty", {}, 0, "no values to select from"},
      {"an invalid one fails the whole",
       {newer, ofBob},
       0,
       "peer advertisement key fingerprint mismatch"},
      {"an invalid first fails the whole",
       {ofBob, newer},
       0,
       "peer advertisement key fingerprint mismatch"},
  };
  for (const auto& c : cases) {
    auto got = validator.Select(key, c.values);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // The expiring record is valid now and spoils the selection once it has expired.
  std::vector<Bytes> withExpiring = {newer, expiring};
  // The expiring record is a second older and loses to index 0. It is validated all the same,
  // which is why its expiry fails the next call although it would not have been chosen.
  EXPECT_EQ(validator.Select(key, withExpiring).value(), 0u);
  clock.Advance(std::chrono::seconds(1));
  auto spoiled = validator.Select(key, withExpiring);
  ASSERT_FALSE(spoiled);
  EXPECT_EQ(spoiled.error().Text(), "peer advertisement expired");

  // The issue time is handed out only for a value that fits the key; Bob's record gives the same
  // error as in a selection.
  EXPECT_EQ(validator.issuedAt(key, newer).value(), kNowUnix);
  EXPECT_EQ(validator.issuedAt(key, ofBob).error().Text(),
            "peer advertisement key fingerprint mismatch");
}

// Registered under the validator namespace, the router hands it every key of that namespace
// whole, whichever second segment the configuration names.
TEST_F(ValidatorTest, TheRouterHandsItWholeKeysOfItsNamespace) {
  p2p::kad::Validators validators;
  // Registers for "norvex" alone, the first segment of the namespace.
  validators.Register(validatorNamespace("norvex/v1"),
                      std::make_shared<advertisementValidator>(clock));
  const Bytes peer = peerValue(alice);
  EXPECT_TRUE(validators.Validate(PeerKey("norvex/v1", alice.Fingerprint), peer));
  // The second segment differs from the registered configuration, yet the first leads to the same
  // validator.
  EXPECT_TRUE(validators.Validate(PeerKey("norvex/other", alice.Fingerprint), peer));
  EXPECT_EQ(errorOrEmpty(validators.Validate(PeerKey("norvex/v1", bob.Fingerprint), peer)),
            "peer advertisement key fingerprint mismatch");
  // Nothing is registered for "team", so the registry refuses a record that the validator itself
  // would accept under this key.
  EXPECT_FALSE(validators.Validate(PeerKey("team/v1", alice.Fingerprint), peer));
  // Identical values tie on time and bytes, and neither is greater, so the first index is kept.
  const std::vector<Bytes> values = {peer, peer};
  EXPECT_EQ(validators.Select(PeerKey("norvex/v1", alice.Fingerprint), values).value(), 0u);
}

// The router's store with this validator: a put of an older record than the one held is
// refused, a newer one replaces it, and a record that has since expired is no longer handed out.
TEST_F(ValidatorTest, TheRouterStoreRefusesAnOlderRecordAndDropsAnExpiredOne) {
  p2p::kad::Validators validators;
  validators.Register(validatorNamespace("norvex/v1"),
                      std::make_shared<advertisementValidator>(clock));
  p2p::kad::RecordStore store(validators);
  const std::string key = PeerKey("norvex/v1", alice.Fingerprint);
  const ManualClock earlier(Time::FromUnix(kNowUnix - 1));
  // Has the default lifetime and is valid on its own, so the refusal below comes from the
  // comparison with the held record and not from validation.
  const Bytes older = peerValueAt(earlier, alice, {"/ip4/192.0.2.1/tcp/1"});
  // Expires at kNowUnix + 10, within reach of the clock step at the end of the test.
  const Bytes current = peerValue(alice, {"/ip4/192.0.2.2/tcp/1"}, std::chrono::seconds(10));

  ASSERT_TRUE(store.Put(key, current, clock.Now()));
  auto refused = store.Put(key, older, clock.Now());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), p2p::kad::ErrOlderRecord)) << refused.error().Text();
  // The refused put must leave the held record as it was.
  EXPECT_EQ(store.Get(key, clock.Now())->value, current);

  // At kNowUnix + 11 the record is past its expiry. The step moves both the validator's clock and
  // the time passed to Get.
  clock.Advance(std::chrono::seconds(11));
  EXPECT_FALSE(store.Get(key, clock.Now()));
}

}  // namespace
}  // namespace norvex::dht
