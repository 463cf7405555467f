/*
 * Tests the invite generators, Parse, the QR forms and the hash helpers, mostly by sending
 * generated text back through the parser. The fixture pins what would otherwise vary, the clock
 * and the made-up identifiers, so that invites come out the same on each run. Refusals are table
 * driven and compare the complete error text, which shows not just that a call failed but at which
 * check. Parser fixtures start from a valid generated payload, change it and sign it again, so the
 * signature does not hide the check under test.
 */
#include "norvex/invites/invites.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/invites/invites_internal.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::invites {
namespace {

using namespace std::chrono_literals;
using testing::kNowUnix;
using testing::kPeerA;
using testing::kPeerB;
using testing::MakeIdentity;
using testing::MemberOf;
using testing::Resign;

// Reads in binary mode so that PNG bytes and line ends arrive unchanged. A file that cannot be
// opened gives an empty string, so a missing golden file shows up as a failed comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// GoogleTest builds a new fixture object for each test, so a clock moved forward or identifiers
// drawn in one test do not affect the next. opts_ refers to clock_ rather than copying it:
// advancing clock_ also changes the time that later generator calls see.
class InvitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/invites_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The subdirectory is named here but not created. Tests rely on that: its absence proves that
    // no image was written, and its mode shows how the generator creates it.
    qrDir_ = dir_ + "/qr";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Makes a protected channel invite from Alice that Parse accepts as long as the caller's roster,
  // recipient and transition are valid. Tests for single faults start from it, so its fixed
  // arguments have to keep passing the parser's checks.
  Result<Bundle> channel(std::vector<ChannelInviteMember> roster, std::string_view recipient,
                         std::string_view transitionKind, std::string_view transitionFingerprint,
                         std::vector<std::string> peers = {}) {
    // Computed while roster is still intact, as the call below moves it away. The issuer's own
    // fingerprint and keys enter the hash too, although the issuer must not appear as a row.
    const std::string hash = channelInviteMemberHash(alice_.Fingerprint, alice_.IdentityPublicKey,
                                                     alice_.Device.PublicKey, roster);
    // Key version 3 and member version 2 are paired with a hint and a hash because Parse wants
    // each pair complete or absent. The hint has 16 lowercase hex characters and the shared key
    // decodes to 32 bytes, as Parse demands. The last numbers, 2 and 1, are the versions the
    // transition starts from, one below the current ones.
    return GenerateChannel(qrDir_, 24h, alice_, "0123456789abcdef0123456789abcdef", "general",
                           " secret ", true, "0011223344556677", 3, 2, hash,
                           Base64URLEncode(Bytes(32, 7)), std::move(roster), recipient,
                           transitionKind, transitionFingerprint, 2, 1, peers, opts_);
  }

  // The odd spacing and the characters <&> are deliberate: ContactInvitePayloadMembers expects the
  // name with its outer spaces kept and <&> escaped, but the description trimmed at its ends with
  // the inner tab kept. Changing these values also changes the golden invites Alice issues.
  identity::LocalIdentity alice_ = [] {
    auto id = MakeIdentity(" Alice <&> ", 1);
    id.Description = "  likes\tknots  ";
    id.Age = 33;
    return id;
  }();
  identity::LocalIdentity bob_ = MakeIdentity("Bob", 2);
  identity::LocalIdentity carol_ = MakeIdentity("Carol", 3);
  std::string dir_, qrDir_;
  // Golden invites need a fixed time and fixed identifiers.
  ManualClock clock_{Time::FromUnix(kNowUnix, 250'000'000)};
  // The counter lives inside the function object that opts_ holds, so calls through opts_ in one
  // test draw fixedid1aaaaaaaa, then fixedid2aaaaaaaa and so on. With a one-digit number these
  // have 16 characters, the length of real random identifiers.
  const GenerateOptions opts_{
      .Clock = clock_,
      .RandomID = [next = 0]() mutable { return "fixedid" + std::to_string(++next) + "aaaaaaaa"; },
  };
};

// One generated invite of each kind, pinned byte for byte; every one passes Parse with the
// issuer's identity.
TEST_F(InvitesTest, GoldenInvitesOfEveryKind) {
  // The order of the calls below is part of the golden data. The delegation leaves its
  // authorization id empty and the lease leaves two ids empty, so they draw from the shared
  // counter in turn; moving one call before the other would change the pinned texts.
  const std::vector<std::string> peers = {std::string(kPeerA)};
  // Results are collected first and judged in one loop. The string in each pair serves as the
  // expected Kind and as the name of the golden file.
  std::vector<std::pair<std::string, Result<Bundle>>> made;
  made.emplace_back("dm", GenerateDirectMessageWithBootstrap(qrDir_, 24h, peers, alice_, opts_));
  made.emplace_back("channel", channel({MemberOf(bob_), MemberOf(carol_)}, bob_.Fingerprint,
                                       "add_member", carol_.Fingerprint));
  made.emplace_back("mailbox_delegate", GenerateMailboxDelegation(qrDir_, 72h, alice_,
                                                                  bob_.Fingerprint, "", {}, opts_));
  made.emplace_back("mailbox_service_offer",
                    GenerateMailboxServiceOffer(qrDir_, 72h, bob_, "offer-1", {}, opts_));
  made.emplace_back("mailbox_lease", GenerateMailboxLease(qrDir_, 72h, alice_, bob_.Fingerprint,
                                                          "offer-1", "", "", peers, opts_));
  made.emplace_back("mailbox_lease_revoke",
                    GenerateMailboxLeaseRevoke(qrDir_, 72h, alice_, bob_.Fingerprint, "offer-1",
                                               "auth-1", "lease-1", {}, opts_));
  // Setting the variable, to any value, switches to rewriting the golden files. They are then
  // written from the current output just before the comparison, so such a run accepts whatever
  // text the generators made and the changed files need to be looked at by hand.
  const bool update = getenv("NORVEX_UPDATE_GOLDEN") != nullptr;
  for (auto& [kind, bundle] : made) {
    ASSERT_TRUE(bundle) << kind << ": " << bundle.error().Text();
    const std::string golden = std::string(NORVEX_TESTDATA_DIR) + "/" + kind + ".txt";
    if (update) std::ofstream(golden, std::ios::binary) << bundle->InviteString << "\n";
    // The line feed belongs to the golden file and not to the invite, so it is added for the
    // comparison. It would matter if it were passed to Parse, since the hash covers the text
    // exactly as given.
    EXPECT_EQ(bundle->InviteString + "\n", readFile(golden)) << kind;
    EXPECT_EQ(bundle->Kind, kind);
    // Encoding the returned record again must reproduce the text, which ties the two forms in the
    // bundle together.
    EXPECT_EQ(Encode(bundle->Payload).value(), bundle->InviteString);

    auto v = Parse(bundle->InviteString, clock_);
    ASSERT_TRUE(v) << kind << ": " << v.error().Text();
    // The service offer is the one invite here issued by Bob; the others come from Alice.
    const auto& issuer = kind == "mailbox_service_offer" ? bob_ : alice_;
    EXPECT_EQ(v->Raw, bundle->InviteString);
    EXPECT_EQ(v->Fingerprint, issuer.Fingerprint);
    EXPECT_EQ(v->IdentityPublicKey, issuer.IdentityPublicKey);
    EXPECT_EQ(v->DevicePublicKey, issuer.Device.PublicKey);
    EXPECT_EQ(v->ShortCode, bundle->ShortCode);
    EXPECT_EQ(v->Hash, bundle->Hash);
    // Comparing canonical JSON covers the whole signed record at once, payload and signature,
    // without naming each member.
    EXPECT_EQ(CanonicalJSON(ToJSON(v->Signed)).value(),
              CanonicalJSON(ToJSON(bundle->Payload)).value());
    EXPECT_TRUE(std::regex_match(bundle->ShortCode,
                                 std::regex("nor-[a-z2-7]{4}-[a-z2-7]{4}-[a-z2-7]{4}-[a-z2-7]{4}")))
        << bundle->ShortCode;
    // A SHA-256 digest has 32 bytes, or 256 bits; at six bits a character, unpadded base64 needs
    // 43 characters.
    EXPECT_EQ(bundle->Hash.size(), 43u);
    // The short code is the first 10 bytes of the hash.
    EXPECT_EQ(Base32Encode(ByteView(Base64URLDecode(bundle->Hash).value()).first(10)),
              bundle->ShortCode.substr(4, 4) + bundle->ShortCode.substr(9, 4) +
                  bundle->ShortCode.substr(14, 4) + bundle->ShortCode.substr(19, 4));
  }
}

// The invite is dated by the generating clock and judged by the parsing one: it is good through
// the second of its expiry and expired from the next.
TEST_F(InvitesTest, ExpiresWhenTheClockPassesItsExpiry) {
  // Generator and parser share clock_ here, so moving it after this call ages the invite without
  // changing its text.
  auto text = GenerateDirectMessageStringWithBootstrap(1h, {}, alice_, opts_);
  ASSERT_TRUE(text) << text.error().Text();
  auto issued = Parse(*text, clock_);
  ASSERT_TRUE(issued) << issued.error().Text();
  // The clock stands a quarter of a second past kNowUnix, yet the issue time is the whole second:
  // the fraction is dropped.
  EXPECT_EQ(issued->Signed.Payload.IssuedAtUnix, kNowUnix);
  EXPECT_EQ(issued->Signed.Payload.ExpiresAtUnix, kNowUnix + 3600);

  // This is the last nanosecond of the expiry second. Expiry is judged in whole seconds, so the
  // invite still counts as good here; the single nanosecond added below moves the clock to second
  // kNowUnix + 3601 and makes the same text expired.
  clock_.AdvanceTo(Time::FromUnix(kNowUnix + 3600, 999'999'999));
  EXPECT_TRUE(Parse(*text, clock_));
  clock_.Advance(1ns);
  auto expired = Parse(*text, clock_);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), "invite expired");
  // The same text still passes without the expiry test, so time was the sole reason for the
  // refusal above.
  EXPECT_TRUE(ParseWithoutExpiry(*text));
}

// Checks the JSON inside a contact invite: which members appear, in what order, and how blank or
// repeated bootstrap peers are handled. Blank peers must give the same payload as no peers, and
// the extra capability dht-bootstrap-v1 appears only when a peer is left after trimming.
TEST_F(InvitesTest, ContactInvitePayloadMembers) {
  struct Case {
    std::string name;
    std::vector<std::string> peers;
    std::string wantPeers;  // the bootstrap_peers member, or empty when it must be absent
    std::string wantCapabilities;
  } cases[] = {
      {"no peers", {}, "", R"(["dm","contacts"])"},
      {"blank peers", {"", "  \t", "\n"}, "", R"(["dm","contacts"])"},
      {"trimmed and de-duplicated in order",
       {" " + std::string(kPeerA) + "\n", std::string(kPeerA), std::string(kPeerB)},
       "[\"" + std::string(kPeerA) + "\",\"" + std::string(kPeerB) + "\"]",
       R"(["dm","contacts","dht-bootstrap-v1"])"},
  };
  for (const Case& c : cases) {
    auto text = GenerateDirectMessageStringWithBootstrap(24h, c.peers, alice_, opts_);
    ASSERT_TRUE(text) << c.name << ": " << text.error().Text();
    auto v = Parse(*text, clock_);
    ASSERT_TRUE(v) << c.name << ": " << v.error().Text();
    // The payload is taken from the parsed invite and not from the generator, so the checks cover
    // what a receiver would see.
    const std::string json = CanonicalJSON(ToJSON(v->Signed.Payload)).value();
    if (c.wantPeers.empty()) {
      // With no usable peer the member has to be missing altogether; an empty array would also
      // fail here.
      EXPECT_EQ(json.find("bootstrap_peers"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(json.find("\"bootstrap_peers\":" + c.wantPeers), std::string::npos) << c.name;
    }
    EXPECT_NE(json.find("\"capabilities\":" + c.wantCapabilities), std::string::npos) << c.name;
    // Matching from the very start of the JSON fixes the order of the first members as well as
    // their values. The raw string holds JSON escapes, so \t in it is a backslash and a letter,
    // not a tab.
    EXPECT_TRUE(json.starts_with(
        R"({"version":1,"kind":"dm","display_name":" Alice \u003c\u0026\u003e ","description":"likes\tknots","age":33,)"))
        << json;
    // A validity of 24 hours is 86400 seconds, and 1767225600 + 86400 = 1767312000.
    EXPECT_NE(json.find(R"("issued_at_unix":1767225600,"expires_at_unix":1767312000,)"),
              std::string::npos);
  }

  // An empty profile keeps only what is always written.
  identity::LocalIdentity bare = MakeIdentity("", 9);
  // The label is cleared by hand so that no optional text is left in the identity.
  bare.Device.Label = "";
  // A validity of zero means no expiry, so expires_at_unix must not appear below.
  auto text = GenerateDirectMessageStringWithBootstrap(0s, {}, bare, opts_);
  ASSERT_TRUE(text);
  const std::string json =
      CanonicalJSON(ToJSON(Parse(*text, clock_).value().Signed.Payload)).value();
  // The comparison is on the complete text, so an unexpected extra member fails too. Display name
  // and device label are written even when empty, whereas description, age, expiry and bootstrap
  // peers are left out.
  EXPECT_EQ(json, R"({"version":1,"kind":"dm","display_name":"","identity_public_key":")" +
                      Base64URLEncode(bare.IdentityPublicKey) + R"(","device_id":")" +
                      bare.Device.ID + R"(","device_label":"","device_public_key":")" +
                      Base64URLEncode(bare.Device.PublicKey) +
                      R"(","issued_at_unix":1767225600,"capabilities":["dm","contacts"]})");
}

// Each generator must refuse bad arguments with its own message and before it touches the disk.
// Several cases carry more than one fault on purpose; the message they expect pins which check
// comes first.
TEST_F(InvitesTest, GeneratorRefusals) {
  const std::string fp = alice_.Fingerprint;
  // Fingerprints are lowercase in canonical form. The upper-case copy shows that a generator still
  // recognises the local identity when the caller's spelling differs.
  const std::string upperFp = ToUpper(fp);
  // These three rows each lack one required value. Blank text counts as missing just as empty text
  // does, which is why two of them hold a space.
  ChannelInviteMember noKey = MemberOf(bob_);
  noKey.IdentityPublicKey = " ";
  ChannelInviteMember noDevice = MemberOf(bob_);
  noDevice.DevicePublicKey = "";
  ChannelInviteMember noFingerprint = MemberOf(bob_);
  noFingerprint.Fingerprint = " ";
  // The first peer is good, so the error has to come from the second. It is passed with spaces
  // around it but quoted without them in the expected message, which shows that trimming comes
  // before the check.
  const std::vector<std::string> badPeers = {std::string(kPeerA), " /ip4/1.2.3.4/tcp/1 "};
  const std::string badPeer =
      R"(parse bootstrap peer "/ip4/1.2.3.4/tcp/1": peer address "/ip4/1.2.3.4/tcp/1": does not end in /p2p/<peer id>)";
  // Calls GenerateChannel with hint, versions, hash and peers left empty, so that a case spells
  // out just the arguments its refusal depends on.
  auto plain = [&](std::string_view id, std::string_view name, std::string_view key, bool prot,
                   std::string_view password, std::string_view recipient, std::string_view kind,
                   std::string_view transitionFp, std::vector<ChannelInviteMember> roster) {
    return GenerateChannel(qrDir_, 24h, alice_, id, name, password, prot, "", 0, 0, "", key,
                           std::move(roster), recipient, kind, transitionFp, 0, 0, {}, opts_);
  };
  // The call is stored as a function and made in the loop below, so a failing case is reported
  // under its name. The lambdas capture locals by reference and must not outlive this test.
  struct Case {
    std::string name;
    std::function<Result<Bundle>()> run;
    std::string want;
  } cases[] = {
      {"dm bad peer",
       [&] { return GenerateDirectMessageWithBootstrap(qrDir_, 24h, badPeers, alice_, opts_); },
       badPeer},
      {"channel bad peer before its checks", [&] { return channel({}, "", "bogus", "", badPeers); },
       badPeer},
      {"delegate bad peer",
       [&] { return GenerateMailboxDelegation(qrDir_, 0s, alice_, "", "", badPeers, opts_); },
       badPeer},
      {"offer bad peer",
       [&] { return GenerateMailboxServiceOffer(qrDir_, 0s, alice_, "", badPeers, opts_); },
       badPeer},
      {"lease bad peer",
       [&] { return GenerateMailboxLease(qrDir_, 0s, alice_, "", "", "", "", badPeers, opts_); },
       badPeer},
      {"revoke bad peer",
       [&] {
         // The fingerprint, the three identifiers and the expiry are missing as well, yet the peer
         // error is expected: bootstrap peers are checked before anything else. The other bad-peer
         // cases for mailbox invites follow the same pattern.
         return GenerateMailboxLeaseRevoke(qrDir_, 0s, alice_, "", "", "", "", badPeers, opts_);
       },
       badPeer},
      {"channel no id", [&] { return plain(" ", "general", "k", false, "", "", "", "", {}); },
       "channel invite requires channel id and name"},
      {"channel no key", [&] { return plain("id", "general", " ", false, "", "", "", "", {}); },
       "channel invite requires the channel shared key"},
      {"channel no password",
       [&] { return plain("id", "general", "k", true, " \t", "", "", "", {}); },
       "protected channel invite requires the channel password"},
      {"channel recipient is local",
       [&] { return plain("id", "general", "k", false, "", " " + upperFp, "", "", {}); },
       "channel invite recipient cannot be the local fingerprint"},
      {"channel transition kind",
       [&] { return plain("id", "general", "k", false, "", "", "join", "", {}); },
       "channel invite transition kind is invalid"},
      {"channel transition is local",
       [&] { return plain("id", "general", "k", false, "", "", "rekey", upperFp, {}); },
       "channel invite transition fingerprint cannot be the local owner fingerprint"},
      {"channel row without fingerprint before transition",
       [&] {
         // Two faults at once: a row with a blank fingerprint, and add_member without a transition
         // fingerprint. The roster must be reported first.
         return plain("id", "general", "k", false, "", "", "add_member", "", {noFingerprint});
       },
       "channel invite member fingerprint is required"},
      {"channel row is local",
       [&] {
         // The row is Alice's own with its fingerprint in upper case, so the owner check has to
         // compare normalised fingerprints.
         auto m = MemberOf(alice_);
         m.Fingerprint = upperFp;
         return plain("id", "general", "k", false, "", "", "", "", {m});
       },
       "channel invite member roster must not include the local owner fingerprint"},
      {"channel row without identity key",
       [&] { return plain("id", "general", "k", false, "", "", "", "", {noKey}); },
       "channel invite member " + bob_.Fingerprint + " requires the identity public key"},
      {"channel row without device key",
       [&] { return plain("id", "general", "k", false, "", "", "", "", {noDevice}); },
       "channel invite member " + bob_.Fingerprint + " requires the device public key"},
      {"channel transition without fingerprint",
       [&] {
         // The roster is valid here, so the check for the missing transition fingerprint is
         // finally reached. The single space counts as missing.
         return plain("id", "general", "k", false, "", "", "add_member", " ", {MemberOf(bob_)});
       },
       "channel invite transition fingerprint is required for add_member"},
      {"delegate missing",
       [&] { return GenerateMailboxDelegation(qrDir_, 24h, alice_, " ", "", {}, opts_); },
       "mailbox delegate invite requires the delegate fingerprint"},
      {"delegate is local",
       [&] { return GenerateMailboxDelegation(qrDir_, 24h, alice_, upperFp, "", {}, opts_); },
       "local fingerprint cannot authorize itself as a delegated mailbox invite target"},
      {"delegate no expiry",
       [&] {
         // Delegations cannot be open-ended, unlike contact and channel invites, for which a
         // validity of zero is accepted.
         return GenerateMailboxDelegation(qrDir_, 0s, alice_, bob_.Fingerprint, "", {}, opts_);
       },
       "mailbox delegate invite requires an expiry"},
      {"offer no expiry",
       [&] { return GenerateMailboxServiceOffer(qrDir_, -1s, alice_, "", {}, opts_); },
       "mailbox service-offer invite requires an expiry"},
      {"lease missing delegate",
       [&] { return GenerateMailboxLease(qrDir_, 24h, alice_, "", "o", "", "", {}, opts_); },
       "mailbox lease invite requires the delegate fingerprint"},
      {"lease delegate is local",
       [&] { return GenerateMailboxLease(qrDir_, 24h, alice_, fp, "o", "", "", {}, opts_); },
       "local fingerprint cannot be the mailbox lease invite target"},
      {"lease missing offer",
       [&] {
         // The service-offer id of a lease has to come from the caller; a blank one is refused,
         // whereas blank authorization and lease ids are filled in at random.
         return GenerateMailboxLease(qrDir_, 24h, alice_, bob_.Fingerprint, " ", "", "", {}, opts_);
       },
       "mailbox lease invite requires the service-offer id"},
      {"lease no expiry",
       [&] {
         return GenerateMailboxLease(qrDir_, 0s, alice_, bob_.Fingerprint, "o", "", "", {}, opts_);
       },
       "mailbox lease invite requires an expiry"},
      {"revoke missing delegate",
       [&] {
         return GenerateMailboxLeaseRevoke(qrDir_, 24h, alice_, "", "o", "a", "l", {}, opts_);
       },
       "mailbox lease revoke invite requires the delegate fingerprint"},
      {"revoke delegate is local",
       [&] {
         return GenerateMailboxLeaseRevoke(qrDir_, 24h, alice_, fp, "o", "a", "l", {}, opts_);
       },
       "local fingerprint cannot be the mailbox lease revoke invite target"},
      {"revoke missing offer",
       [&] {
         return GenerateMailboxLeaseRevoke(qrDir_, 24h, alice_, bob_.Fingerprint, "", "a", "l", {},
                                           opts_);
       },
       "mailbox lease revoke invite requires the service-offer id"},
      {"revoke missing authorization",
       [&] {
         // A revocation has to name an existing lease, so a missing authorization id is an error
         // here and is not replaced by a random one as GenerateMailboxLease would do.
         return GenerateMailboxLeaseRevoke(qrDir_, 24h, alice_, bob_.Fingerprint, "o", "", "l", {},
                                           opts_);
       },
       "mailbox lease revoke invite requires the authorization id"},
      {"revoke missing lease",
       [&] {
         return GenerateMailboxLeaseRevoke(qrDir_, 24h, alice_, bob_.Fingerprint, "o", "a", " ", {},
                                           opts_);
       },
       "mailbox lease revoke invite requires the lease id"},
      {"revoke no expiry",
       [&] {
         // With all identifiers present, the missing expiry is the one fault left for the
         // generator to report.
         return GenerateMailboxLeaseRevoke(qrDir_, 0s, alice_, bob_.Fingerprint, "o", "a", "l", {},
                                           opts_);
       },
       "mailbox lease revoke invite requires an expiry"},
  };
  // A call that wrongly succeeds ends the test at once, since there would be no error to read; a
  // wrong message is noted and the loop goes on.
  for (const Case& c : cases) {
    auto got = c.run();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  // Because qrDir_ does not exist at the start, this also proves that no refused call had got as
  // far as creating the directory.
  EXPECT_FALSE(std::filesystem::exists(qrDir_)) << "no image may be written on a refusal";
}

// The generator tidies what a caller passes: outer whitespace goes, fingerprints become lowercase
// and a blank nickname is replaced by the fingerprint. Parse does the opposite and refuses many
// such values, so a generator that passed them on would make invites nobody could accept.
TEST_F(InvitesTest, ChannelRowsAreNormalised) {
  // The values stand in the order fingerprint, nickname, role, identity key, device key.
  ChannelInviteMember row{" " + ToUpper(bob_.Fingerprint) + " ", "  ", " member ",
                          " " + Base64URLEncode(bob_.IdentityPublicKey) + " ",
                          Base64URLEncode(bob_.Device.PublicKey) + "\t"};
  // The result is examined in the bundle and not through Parse, which would refuse it: there is a
  // roster but the member version is 0, and the shared key is not 32 bytes long. The generator
  // does not check either of these.
  auto b = GenerateChannel(qrDir_, 0s, alice_, " id ", " general ", "pw", false, "", 0, 0, "",
                           " key ", {row}, "", "", "", 0, 0, {}, opts_);
  ASSERT_TRUE(b) << b.error().Text();
  const ChannelInviteMember& m = b->Payload.Payload.ChannelMembers.at(0);
  EXPECT_EQ(m.Fingerprint, bob_.Fingerprint);
  // The nickname takes the normalised fingerprint, not the spaced upper-case text that came in.
  EXPECT_EQ(m.Nickname, bob_.Fingerprint);
  EXPECT_EQ(m.Role, "member");
  EXPECT_EQ(m.IdentityPublicKey, Base64URLEncode(bob_.IdentityPublicKey));
  EXPECT_EQ(m.DevicePublicKey, Base64URLEncode(bob_.Device.PublicKey));
  EXPECT_EQ(b->Payload.Payload.ChannelID, "id");
  // Zero stands for no expiry in the payload.
  EXPECT_EQ(b->Payload.Payload.ExpiresAtUnix, 0);
}

TEST_F(InvitesTest, RandomIdentifiers) {
  // These options set the clock alone, so RandomID keeps its default, NewRandomID, and the real
  // source of identifiers is tested. The authorization id is a space and the lease id is empty;
  // both have to count as not given.
  auto b = GenerateMailboxLease(qrDir_, 24h, alice_, bob_.Fingerprint, "offer", " ", "", {},
                                GenerateOptions{.Clock = clock_});
  ASSERT_TRUE(b) << b.error().Text();
  const InvitePayload& p = b->Payload.Payload;
  const std::regex id("[a-z2-7]{16}");
  EXPECT_TRUE(std::regex_match(p.MailboxAuthorizationID, id)) << p.MailboxAuthorizationID;
  EXPECT_TRUE(std::regex_match(p.MailboxLeaseID, id)) << p.MailboxLeaseID;
  // Each id needs its own draw; one value used for both would pass the pattern checks above but
  // fail here.
  EXPECT_NE(p.MailboxAuthorizationID, p.MailboxLeaseID);
  EXPECT_TRUE(Parse(b->InviteString, clock_));
}

// Checks the two drawn forms of one invite. The ASCII text is taken apart line by line for its
// shape and quiet zone; of the PNG just the path, the permissions and the header are checked, and
// that writing it again gives the same bytes.
TEST_F(InvitesTest, QRForms) {
  auto b = GenerateDirectMessageWithBootstrap(qrDir_, 24h, {}, alice_, opts_);
  ASSERT_TRUE(b) << b.error().Text();
  // n + 8 lines of 2(n + 8) characters, each ended by a line feed, only "##" and spaces.
  std::vector<std::string> lines;
  std::string line;
  for (char c : b->ASCIIQR) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // Text left over here would mean that the last row did not end in a line feed.
  EXPECT_TRUE(line.empty());
  // A version 1 symbol with its quiet zone has 21 + 8 = 29 rows, and a contact invite is far too
  // long for it.
  ASSERT_GT(lines.size(), 29u);  // version 1 is 21 modules
  for (const std::string& l : lines) {
    // The symbol is square and each module is two characters wide, so a line is twice as long as
    // the number of lines. For example, 61 rows would need 122 characters in each.
    ASSERT_EQ(l.size(), 2 * lines.size());
    EXPECT_TRUE(std::regex_match(l, std::regex("(##|  )*")));
  }
  // Quiet zone: four light rows and columns on every side.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i].find('#'), std::string::npos);
    EXPECT_EQ(lines[lines.size() - 1 - i].find('#'), std::string::npos);
  }
  // The first row below the quiet zone starts with the dark corner of a finder pattern. Four light
  // modules of two characters each come before it, so the first mark stands at column 8.
  EXPECT_EQ(lines[4].find('#'), 8u);

  EXPECT_EQ(b->QRCodePath, qrDir_ + "/invite-" + b->ShortCode + ".png");
  struct stat st {};
  // The image carries the same content as the invite, so file and directory must be open to their
  // owner alone: 0600 here and 0700 for the directory below.
  ASSERT_EQ(stat(b->QRCodePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(qrDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string png = readFile(b->QRCodePath);
  // The two substr calls below need at least 24 bytes; a shorter file would make them throw or
  // compare too little.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Width and height follow the 8 byte signature, the 4 byte chunk length and the 4 byte chunk
  // type, hence offset 16. Both are big-endian, so 00 00 01 00 is 256. The explicit length 8 keeps
  // the zero bytes from ending the string early.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x01\0\0\0\x01\0", 8));  // 256 by 256

  // The same invite again rewrites the same file.
  std::ofstream(b->QRCodePath) << "stale";
  // The clock has not moved and a contact invite draws no random id, so text, short code and path
  // are the same as before, and the stale content has to be replaced completely.
  auto again = GenerateDirectMessageWithBootstrap(qrDir_, 24h, {}, alice_, opts_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->QRCodePath, b->QRCodePath);
  EXPECT_EQ(readFile(b->QRCodePath), png);
}

// An invite too long for a QR code is still a good invite: both QR members stay empty, nothing is
// written and the text parses. The size comes from the roster. Each row holds two keys of 43
// characters and a fingerprint of 32, so 20 rows need at least 20 * 118 = 2360 bytes of JSON, or
// about 3147 characters of base64, beyond the 2953 bytes the largest code can hold.
TEST_F(InvitesTest, LargeChannelInviteHasNoQRCode) {
  std::vector<ChannelInviteMember> roster;
  for (int i = 0; i < 20; ++i)
    roster.push_back(MemberOf(MakeIdentity(std::string(1, static_cast<char>('a' + i)), 20 + i)));
  // The roster is passed as a copy, so reading roster[5] in the same call is fine. Recipient and
  // changed member are the same person, and both have to be listed in the roster.
  auto b = channel(roster, roster[5].Fingerprint, "update_member", roster[5].Fingerprint);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->ASCIIQR, "");
  EXPECT_EQ(b->QRCodePath, "");
  // The directory is created for an image and not in advance, so it must still be missing.
  EXPECT_FALSE(std::filesystem::exists(qrDir_));
  auto v = Parse(b->InviteString, clock_);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Signed.Payload.ChannelMembers.size(), 20u);
}

// Every refusal of Parse. Fixtures mutate a generated payload and sign it again, so that each
// case fails at its own step and at no earlier one.
TEST_F(InvitesTest, ParseRefusals) {
  // One valid invite of each kind serves as the base for the cases below. A failure to generate
  // one is not checked separately: value() on an error stops the test here.
  auto dm = GenerateDirectMessageWithBootstrap(qrDir_, 24h, {}, alice_, opts_).value();
  // Row 0 is Bob, who is also the recipient, and row 1 is Carol, whose adding is the transition.
  // The cases below rely on this order when they change a row by its index.
  auto ch = channel({MemberOf(bob_), MemberOf(carol_)}, bob_.Fingerprint, "add_member",
                    carol_.Fingerprint)
                .value();
  // The identifiers are given explicitly and are already canonical, so a case that changes one of
  // them breaks that value and nothing else.
  auto delegate =
      GenerateMailboxDelegation(qrDir_, 24h, alice_, bob_.Fingerprint, "a-1", {}, opts_).value();
  auto offer = GenerateMailboxServiceOffer(qrDir_, 24h, alice_, "o-1", {}, opts_).value();
  auto lease =
      GenerateMailboxLease(qrDir_, 24h, alice_, bob_.Fingerprint, "o-1", "a-1", "l-1", {}, opts_)
          .value();
  auto revoke = GenerateMailboxLeaseRevoke(qrDir_, 24h, alice_, bob_.Fingerprint, "o-1", "a-1",
                                           "l-1", {}, opts_)
                    .value();

  using Mutate = std::function<void(InvitePayload&)>;
  // Works on a copy of the payload, so the cases do not affect each other, and signs the result
  // with Alice's key. Without the new signature the changed payloads would fail at the signature
  // check instead of the check they are meant for.
  auto mutated = [&](const Bundle& b, Mutate f) {
    InvitePayload p = b.Payload.Payload;
    f(p);
    return Resign(p, alice_);
  };
  // A 32 byte key takes 43 characters, which carry 258 bits; the two spare bits must be zero. The
  // case with trailing bits replaces the last character by B, whose value is 1, and so sets one of
  // them. The key could still be decoded loosely, but it is no longer canonical.
  const std::string& key = dm.Payload.Payload.IdentityPublicKey;
  const std::string bobFp = bob_.Fingerprint;
  const std::string sig = dm.Payload.Signature;
  // The payload as canonical JSON, for cases that pair it with a damaged signature or sign an
  // altered copy of the text.
  const std::string body = CanonicalJSON(ToJSON(dm.Payload.Payload)).value();
  // Wraps arbitrary text as an invite with no signing at all, for cases that must fail while the
  // JSON is being read.
  auto rawText = [&](std::string_view json) {
    return std::string(kInvitePrefix) + Base64URLEncode(AsBytes(json));
  };
  // Signs the exact bytes given, even when they are not canonical. An extra space or a foreign
  // member therefore comes with a signature that fits its own bytes, and Parse must refuse it all
  // the same, because a signature counts for the canonical payload.
  auto signedAs = [&](const std::string& payloadJSON) {
    return testing::TextOf(payloadJSON, testing::SignBytes(payloadJSON, alice_));
  };
  // Turns a change to one roster row into a change to the payload. The row hash is not computed
  // again, which is fine here because the row checks report their fault before the hash is
  // compared.
  auto row = [&](size_t i, std::function<void(ChannelInviteMember&)> f) {
    return [i, f](InvitePayload& p) { f(p.ChannelMembers.at(i)); };
  };
  const std::string ownerFp = alice_.Fingerprint;

  // The table follows the order of the parser's steps as far as possible: prefix, base64, JSON,
  // version, keys, signature, expiry, peers, then the kind. Positions in the base64 errors count
  // from the end of the 16 character prefix, so the plus sign in "ab+d" is at byte 2 and a padding
  // sign added at the end is at the full length minus 16.
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"leading space", " " + dm.InviteString, "invite must start with norvex://invite/"},
      {"other scheme", "norvex://invites/" + dm.InviteString.substr(16),
       "invite must start with norvex://invite/"},
      {"padding", dm.InviteString + "=",
       "decode invite payload: illegal base64 data at input byte " +
           std::to_string(dm.InviteString.size() - 16)},
      {"standard alphabet", "norvex://invite/ab+d",
       "decode invite payload: illegal base64 data at input byte 2"},
      {"not JSON", rawText("{"), "unmarshal invite: unexpected end of JSON input"},
      {"wrong type", rawText(R"({"payload":{"version":1.5}})"),
       "unmarshal invite: json: cannot unmarshal number 1.5 into Go struct field "
       "InvitePayload.payload.version of type int64"},
      {"version", mutated(dm, [](InvitePayload& p) { p.Version = 2; }),
       "unsupported invite version 2"},
      {"identity key standard alphabet",
       mutated(dm, [&](InvitePayload& p) { p.IdentityPublicKey = "+" + key.substr(1); }),
       "identity public key must use canonical base64url encoding"},
      {"identity key padded",
       mutated(dm, [&](InvitePayload& p) { p.IdentityPublicKey = key + "="; }),
       "identity public key must use canonical base64url encoding"},
      {"identity key spaced",
       mutated(dm, [&](InvitePayload& p) { p.IdentityPublicKey = " " + key; }),
       "identity public key must use canonical base64url encoding"},
      {"identity key trailing bits",
       mutated(dm, [&](InvitePayload& p) { p.IdentityPublicKey = key.substr(0, 42) + "B"; }),
       "identity public key must use canonical base64url encoding"},
      {"identity key 31 bytes",
       mutated(dm, [](InvitePayload& p) { p.IdentityPublicKey = Base64URLEncode(Bytes(31, 1)); }),
       "identity public key must be 32 bytes"},
      {"device key", mutated(dm, [](InvitePayload& p) { p.DevicePublicKey += "\n"; }),
       "device public key must use canonical base64url encoding"},
      {"device key 33 bytes",
       mutated(dm, [](InvitePayload& p) { p.DevicePublicKey = Base64URLEncode(Bytes(33, 1)); }),
       "device public key must be 32 bytes"},
      {"signature encoding", testing::TextOf(body, sig + "="),
       "signature must use canonical base64url encoding"},
      {"signature length", testing::TextOf(body, Base64URLEncode(Bytes(63, 1))),
       "signature must be 64 bytes"},
      {"signature of other bytes",
       testing::TextOf(CanonicalJSON(ToJSON([&] {
                         // The name changes but the signature is still the one made for the
                         // original payload.
                         auto p = dm.Payload.Payload;
                         p.DisplayName = "Mallory";
                         return p;
                       }()))
                           .value(),
                       sig),
       "invite signature verification failed"},
      {"signed with spaces",
       signedAs(std::regex_replace(body, std::regex("\"version\":1"), "\"version\": 1")),
       "invite signature verification failed"},
      {"signed with a foreign member", signedAs(body.substr(0, body.size() - 1) + ",\"extra\":1}"),
       "invite signature verification failed"},
      {"signed by someone else",
       [&] {
         // The payload is untouched and still names Alice's identity key, so a signature made with
         // Bob's key cannot match it.
         InvitePayload p = dm.Payload.Payload;
         return Resign(p, bob_);
       }(),
       "invite signature verification failed"},
      {"expired", mutated(dm, [](InvitePayload& p) { p.ExpiresAtUnix = kNowUnix - 1; }),
       "invite expired"},
      {"expired mailbox invite", mutated(lease, [](InvitePayload& p) { p.ExpiresAtUnix = 1; }),
       "invite expired"},
      {"bad bootstrap peer",
       mutated(dm,
               [](InvitePayload& p) {
                 // The parser checks peers by the same rule as the generator, and puts its own
                 // words in front of that error.
                 p.BootstrapPeers = {std::string(kPeerA), " /ip4/1.2.3.4 "};
               }),
       R"(invite bootstrap peers: parse bootstrap peer "/ip4/1.2.3.4": peer address "/ip4/1.2.3.4": does not end in /p2p/<peer id>)"},
      {"kind upper case", mutated(dm, [](InvitePayload& p) { p.Kind = "DM"; }),
       R"(unsupported invite kind "DM")"},
      {"kind spaced", mutated(dm, [](InvitePayload& p) { p.Kind = " dm"; }),
       R"(unsupported invite kind " dm")"},
      {"channel no name", mutated(ch, [](InvitePayload& p) { p.ChannelName = " "; }),
       "channel invite missing channel id or name"},
      {"channel id spaced", mutated(ch, [](InvitePayload& p) { p.ChannelID += " "; }),
       "channel invite channel id must be canonical"},
      {"channel name with #", mutated(ch, [](InvitePayload& p) { p.ChannelName = "#general"; }),
       "channel invite channel name must be canonical"},
      {"channel name upper", mutated(ch, [](InvitePayload& p) { p.ChannelName = "General"; }),
       "channel invite channel name must be canonical"},
      {"channel name only #", mutated(ch, [](InvitePayload& p) { p.ChannelName = "#"; }),
       "channel invite channel name is invalid: channel name cannot be empty"},
      {"channel name with space", mutated(ch, [](InvitePayload& p) { p.ChannelName = "a b"; }),
       "channel invite channel name is invalid: channel names may only contain letters, digits, -, "
       "and _"},
      {"channel name with dot", mutated(ch, [](InvitePayload& p) { p.ChannelName = "a.b"; }),
       "channel invite channel name is invalid: channel names may only contain letters, digits, -, "
       "and _"},
      {"shared key missing", mutated(ch, [](InvitePayload& p) { p.ChannelSharedKey = " "; }),
       "channel invite missing channel shared key"},
      {"shared key padded", mutated(ch, [](InvitePayload& p) { p.ChannelSharedKey += "="; }),
       "channel invite shared key must use canonical base64url encoding"},
      {"shared key short",
       mutated(ch, [](InvitePayload& p) { p.ChannelSharedKey = Base64URLEncode(Bytes(16, 1)); }),
       "channel invite shared key must be 32 bytes"},
      {"key version without hint",
       mutated(ch,
               [](InvitePayload& p) {
                 // Hint and version have to come together. Zero is the value for a version that is
                 // not set, so 2 without a hint fails just as a hint with version 0 does in the
                 // next case.
                 p.ChannelKeyHint = "";
                 p.ChannelKeyVersion = 2;
               }),
       "channel invite key hint is required when key version is set"},
      {"hint without key version", mutated(ch, [](InvitePayload& p) { p.ChannelKeyVersion = 0; }),
       "channel invite key version is required when key hint is set"},
      {"hint upper case",
       mutated(ch, [](InvitePayload& p) { p.ChannelKeyHint = "00112233445566AA"; }),
       "channel invite key hint must be 16 lowercase hex characters"},
      {"member version without hash",
       mutated(ch, [](InvitePayload& p) { p.ChannelMemberHash = ""; }),
       "channel invite member hash is required when member version is set"},
      {"hash without member version",
       mutated(ch, [](InvitePayload& p) { p.ChannelMemberVersion = 0; }),
       "channel invite member version is required when member hash is set"},
      {"roster without member version",
       mutated(ch,
               [](InvitePayload& p) {
                 // Version and hash are cleared together so that the test for an incomplete pair
                 // passes and the roster itself is what demands a member version.
                 p.ChannelMemberVersion = 0;
                 p.ChannelMemberHash = "";
               }),
       "channel invite member version is required when signed member roster is present"},
      {"hash short", mutated(ch, [](InvitePayload& p) { p.ChannelMemberHash.pop_back(); }),
       "channel invite member hash must be 64 lowercase hex characters"},
      {"protected without password", mutated(ch, [](InvitePayload& p) { p.ChannelPassword = " "; }),
       "protected channel invite missing channel password"},
      {"recipient upper case",
       mutated(ch,
               [](InvitePayload& p) {
                 // A generator recognises a fingerprint in upper case, but a signed payload has to
                 // carry it in canonical form; Parse refuses and does not repair it.
                 p.ChannelRecipientFingerprint = ToUpper(p.ChannelRecipientFingerprint);
               }),
       "channel invite recipient fingerprint must be canonical"},
      {"transition kind", mutated(ch, [](InvitePayload& p) { p.ChannelTransitionKind = "join"; }),
       "channel invite transition kind is invalid"},
      {"transition fingerprint upper case",
       mutated(ch,
               [](InvitePayload& p) {
                 p.ChannelTransitionFingerprint = ToUpper(p.ChannelTransitionFingerprint);
               }),
       "channel invite transition fingerprint must be canonical"},
      {"row without fingerprint", mutated(ch, row(1, [](auto& m) { m.Fingerprint = " "; })),
       "channel invite member missing fingerprint"},
      {"row fingerprint upper case before duplicates",
       mutated(ch,
               [&](InvitePayload& p) {
                 // Row 1 becomes a second Bob, written in upper case with a leading space. It
                 // breaks two rules, and the spelling must be reported before the repetition. The
                 // message quotes the fingerprint trimmed but still in upper case.
                 p.ChannelMembers[1] = p.ChannelMembers[0];
                 p.ChannelMembers[1].Fingerprint = " " + ToUpper(bobFp);
               }),
       "channel invite member fingerprint \"" + ToUpper(bobFp) + "\" must be canonical"},
      {"row is the owner", mutated(ch, row(0, [&](auto& m) { m.Fingerprint = ownerFp; })),
       "channel invite member roster must not include the owner fingerprint " + ownerFp},
      {"row twice",
       mutated(ch, [](InvitePayload& p) { p.ChannelMembers[1] = p.ChannelMembers[0]; }),
       "channel invite member " + bobFp + " appears more than once"},
      {"row role spaced", mutated(ch, row(0, [](auto& m) { m.Role = "member "; })),
       "channel invite member " + bobFp + " role must be canonical"},
      {"row role owner", mutated(ch, row(0, [](auto& m) { m.Role = "owner"; })),
       "channel invite member " + bobFp + " has invalid role \"owner\""},
      {"row without identity key", mutated(ch, row(0, [](auto& m) { m.IdentityPublicKey = ""; })),
       "channel invite member " + bobFp + " missing identity public key"},
      {"row identity key spaced", mutated(ch, row(0, [](auto& m) { m.IdentityPublicKey += " "; })),
       "channel invite member " + bobFp +
           " identity public key must use canonical base64url encoding"},
      {"row identity key short",
       mutated(ch, row(0, [](auto& m) { m.IdentityPublicKey = Base64URLEncode(Bytes(31, 1)); })),
       "channel invite member " + bobFp + " identity public key must be 32 bytes"},
      {"row without device key", mutated(ch, row(0, [](auto& m) { m.DevicePublicKey = " "; })),
       "channel invite member " + bobFp + " missing device public key"},
      {"row device key padded", mutated(ch, row(0, [](auto& m) { m.DevicePublicKey += "="; })),
       "channel invite member " + bobFp +
           " device public key must use canonical base64url encoding"},
      {"row device key short",
       mutated(ch, row(0, [](auto& m) { m.DevicePublicKey = Base64URLEncode(Bytes(31, 1)); })),
       "channel invite member " + bobFp + " device public key must be 32 bytes"},
      {"row with another member's key",
       mutated(ch,
               [](InvitePayload& p) {
                 // Bob's row gets Carol's valid identity key. It passes the form and length
                 // checks, so what catches it is that a fingerprint has to belong to the key
                 // beside it.
                 p.ChannelMembers[0].IdentityPublicKey = p.ChannelMembers[1].IdentityPublicKey;
               }),
       "channel invite member " + bobFp + " identity public key does not match its fingerprint"},
      {"recipient not listed",
       mutated(ch, [](InvitePayload& p) { p.ChannelRecipientFingerprint = std::string(32, 'f'); }),
       "channel invite recipient " + std::string(32, 'f') +
           " is not present in the signed member roster"},
      {"recipient with empty roster",
       mutated(ch, [](InvitePayload& p) { p.ChannelMembers.clear(); }),
       "channel invite recipient " + bobFp + " is not present in the signed member roster"},
      {"transition without fingerprint",
       mutated(ch,
               [](InvitePayload& p) {
                 // The fingerprint is blank and the kind is one that needs it. Recipient and
                 // roster remain valid, so this check is reached.
                 p.ChannelTransitionKind = "update_member";
                 p.ChannelTransitionFingerprint = " ";
               }),
       "channel invite transition fingerprint is required for update_member"},
      {"hash of another roster",
       mutated(ch, [](InvitePayload& p) { p.ChannelMembers[1].Role = ""; }),
       "channel invite member hash does not match the signed roster"},
      {"delegate missing",
       mutated(delegate, [](InvitePayload& p) { p.MailboxDelegateFingerprint = ""; }),
       "mailbox delegate invite missing delegate fingerprint"},
      {"delegate upper case",
       mutated(delegate,
               [](InvitePayload& p) {
                 // Unlike GenerateMailboxDelegation, which normalises case, Parse refuses an
                 // upper-case delegate.
                 p.MailboxDelegateFingerprint = ToUpper(p.MailboxDelegateFingerprint);
               }),
       "mailbox delegate invite fingerprint must be canonical"},
      {"delegate authorization missing",
       mutated(delegate, [](InvitePayload& p) { p.MailboxAuthorizationID = " "; }),
       "mailbox delegate invite missing authorization id"},
      {"delegate authorization spaced",
       mutated(delegate, [](InvitePayload& p) { p.MailboxAuthorizationID += " "; }),
       "mailbox delegate invite authorization id must be canonical"},
      {"delegate no expiry", mutated(delegate, [](InvitePayload& p) { p.ExpiresAtUnix = 0; }),
       "mailbox delegate invite missing expiry"},
      {"offer missing", mutated(offer, [](InvitePayload& p) { p.MailboxServiceOfferID = ""; }),
       "mailbox service-offer invite missing offer id"},
      {"offer with underscore",
       mutated(offer, [](InvitePayload& p) { p.MailboxServiceOfferID = "o_1"; }),
       "mailbox service-offer invite offer id must be canonical"},
      {"offer no expiry", mutated(offer, [](InvitePayload& p) { p.ExpiresAtUnix = 0; }),
       "mailbox service-offer invite missing expiry"},
      {"lease delegate missing",
       mutated(lease, [](InvitePayload& p) { p.MailboxDelegateFingerprint = " "; }),
       "mailbox lease invite missing delegate fingerprint"},
      {"lease delegate upper case",
       mutated(lease,
               [](InvitePayload& p) {
                 // Case is what fails here; ParseAcceptances shows that mere spaces around a
                 // lease's delegate fingerprint pass.
                 p.MailboxDelegateFingerprint = ToUpper(p.MailboxDelegateFingerprint);
               }),
       "mailbox lease invite delegate fingerprint must be canonical"},
      {"lease offer missing",
       mutated(lease, [](InvitePayload& p) { p.MailboxServiceOfferID = ""; }),
       "mailbox lease invite missing service-offer id"},
      {"lease offer upper",
       mutated(lease, [](InvitePayload& p) { p.MailboxServiceOfferID = "O-1"; }),
       "mailbox lease invite service-offer id must be canonical"},
      {"lease authorization missing",
       mutated(lease, [](InvitePayload& p) { p.MailboxAuthorizationID = ""; }),
       "mailbox lease invite missing authorization id"},
      {"lease authorization spaced",
       mutated(lease, [](InvitePayload& p) { p.MailboxAuthorizationID = " a-1"; }),
       "mailbox lease invite authorization id must be canonical"},
      {"lease id missing", mutated(lease, [](InvitePayload& p) { p.MailboxLeaseID = ""; }),
       "mailbox lease invite missing lease id"},
      {"lease id upper", mutated(lease, [](InvitePayload& p) { p.MailboxLeaseID = "abcD"; }),
       "mailbox lease invite lease id must be canonical"},
      {"lease no expiry", mutated(lease, [](InvitePayload& p) { p.ExpiresAtUnix = 0; }),
       "mailbox lease invite missing expiry"},
      {"revoke delegate missing",
       mutated(revoke, [](InvitePayload& p) { p.MailboxDelegateFingerprint = ""; }),
       "mailbox lease revoke invite missing delegate fingerprint"},
      {"revoke delegate upper case",
       mutated(revoke,
               [](InvitePayload& p) {
                 p.MailboxDelegateFingerprint = ToUpper(p.MailboxDelegateFingerprint);
               }),
       "mailbox lease revoke invite delegate fingerprint must be canonical"},
      {"revoke offer missing",
       mutated(revoke, [](InvitePayload& p) { p.MailboxServiceOfferID = ""; }),
       "mailbox lease revoke invite missing service-offer id"},
      {"revoke offer bad",
       mutated(revoke, [](InvitePayload& p) { p.MailboxServiceOfferID = "o.1"; }),
       "mailbox lease revoke invite service-offer id must be canonical"},
      {"revoke authorization missing",
       mutated(revoke, [](InvitePayload& p) { p.MailboxAuthorizationID = ""; }),
       "mailbox lease revoke invite missing authorization id"},
      {"revoke authorization bad",
       mutated(revoke, [](InvitePayload& p) { p.MailboxAuthorizationID = "A"; }),
       "mailbox lease revoke invite authorization id must be canonical"},
      {"revoke lease missing", mutated(revoke, [](InvitePayload& p) { p.MailboxLeaseID = ""; }),
       "mailbox lease revoke invite missing lease id"},
      {"revoke lease bad", mutated(revoke, [](InvitePayload& p) { p.MailboxLeaseID = "l 1"; }),
       "mailbox lease revoke invite lease id must be canonical"},
      {"revoke no expiry", mutated(revoke, [](InvitePayload& p) { p.ExpiresAtUnix = 0; }),
       "mailbox lease revoke invite missing expiry"},
  };
  // Comparing the whole message matters: a case that failed at an earlier check would still be a
  // refusal, but with another text.
  for (const Case& c : cases) {
    auto got = Parse(c.text, clock_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

// Marks the limits of the refusals above: unusual input that has to stay valid. A stricter check
// added to Parse should be measured against this table, since it might reject invites that are
// accepted today.
TEST_F(InvitesTest, ParseAcceptances) {
  auto dm = GenerateDirectMessageWithBootstrap(qrDir_, 24h, {}, alice_, opts_).value();
  // There is no recipient and no transition, so the cases below can change or empty the roster
  // without breaking a rule that ties either of them to a row.
  auto ch = channel({MemberOf(bob_)}, "", "", "").value();
  auto lease =
      GenerateMailboxLease(qrDir_, 24h, alice_, bob_.Fingerprint, "o-1", "a-1", "l-1", {}, opts_)
          .value();
  auto mutated = [&](const Bundle& b, std::function<void(InvitePayload&)> f) {
    InvitePayload p = b.Payload.Payload;
    f(p);
    return Resign(p, alice_);
  };
  std::string split = dm.InviteString;
  // Breaks the text as a mail program might, with alternating line ends: a line feed at 60 and
  // 180, a carriage return with line feed at 120 and 240. The first break comes after the 16
  // character prefix, which has to stay whole. Each insertion lengthens the string, so the loop
  // reads size() anew.
  for (size_t at = 60; at < split.size(); at += 60) split.insert(at, at % 120 ? "\n" : "\r\n");
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"trailing line feed", dm.InviteString + "\n"},
      {"split over lines", split},
      {"expiry equal to now", mutated(dm, [](InvitePayload& p) { p.ExpiresAtUnix = kNowUnix; })},
      {"no expiry", mutated(dm, [](InvitePayload& p) { p.ExpiresAtUnix = 0; })},
      {"dm ignores channel and mailbox members",
       mutated(dm,
               [](InvitePayload& p) {
                 // These values would be refused in a channel or mailbox invite, but the checks of
                 // those kinds do not run for a contact invite.
                 p.ChannelName = "#Bad Name";
                 p.ChannelMembers = {{"X", "", "owner", "", ""}};
                 p.MailboxLeaseID = "UPPER";
               })},
      {"capabilities ignored",
       mutated(dm, [](InvitePayload& p) { p.Capabilities = {"anything"}; })},
      {"non-Latin channel name", mutated(ch, [](InvitePayload& p) { p.ChannelName = "канал_1"; })},
      {"any channel id", mutated(ch, [](InvitePayload& p) { p.ChannelID = "Any.Id/x"; })},
      {"negative key version", mutated(ch, [](InvitePayload& p) { p.ChannelKeyVersion = -1; })},
      {"empty role", mutated(ch,
                             [&](InvitePayload& p) {
                               // An empty role is allowed, but the hash covers the role, so it has
                               // to be computed again. ParseRefusals makes the same kind of change
                               // without doing so and gets a hash mismatch.
                               p.ChannelMembers[0].Role = "";
                               p.ChannelMemberHash = channelInviteMemberHash(
                                   alice_.Fingerprint, alice_.IdentityPublicKey,
                                   alice_.Device.PublicKey, p.ChannelMembers);
                             })},
      {"hash of the issuer alone", mutated(ch,
                                           [&](InvitePayload& p) {
                                             // With no rows left the hash covers the issuer alone
                                             // and still has to match. A member version and hash
                                             // are thus valid without a roster, although a roster
                                             // is not valid without them.
                                             p.ChannelMembers.clear();
                                             p.ChannelMemberHash = channelInviteMemberHash(
                                                 alice_.Fingerprint, alice_.IdentityPublicKey,
                                                 alice_.Device.PublicKey, {});
                                           })},
      {"delegate spaced", mutated(lease,
                                  [](InvitePayload& p) {
                                    // Spaces around the delegate's fingerprint are tolerated,
                                    // while upper case is refused.
                                    p.MailboxDelegateFingerprint =
                                        " " + p.MailboxDelegateFingerprint + " ";
                                  })},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.text, clock_);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    // Raw must keep line breaks and a trailing line feed, although decoding skips them. Short code
    // and hash are taken from this same raw text, as the next two checks show.
    EXPECT_EQ(got->Raw, c.text) << c.name;
    EXPECT_EQ(got->ShortCode, shortCode(c.text)) << c.name;
    EXPECT_EQ(got->Hash, inviteHash(c.text)) << c.name;
  }
  // One added line feed leaves the signed content alone but changes the short code. Two people who
  // compare codes therefore need exactly the same text, not just the same invite.
  EXPECT_NE(shortCode(dm.InviteString + "\n"), dm.ShortCode);
}

// Byte-mode capacity of the largest symbol: 2331 bytes at level M, 2953 at level L.
TEST(InviteQRTest, FallsBackToLevelLThenToNoCode) {
  // Version v of a QR code has 17 + 4v modules a side, and the quiet zone adds four on each side.
  // Version 36 thus gives 161 + 8 = 169. The step from 2331 to 2332 bytes makes the symbol
  // smaller, which shows that the level really changed, since level L packs more data into the
  // same area.
  struct Case {
    size_t length;
    int wantSize;  // modules per side with the quiet zone; 0 when no code can hold the text
  } cases[] = {
      {14, 21 + 8},     // version 1 at level M
      {15, 25 + 8},     // version 2 at level M
      {2331, 177 + 8},  // version 40 at level M
      {2332, 161 + 8},  // too long for level M: version 36 at level L
      {2953, 177 + 8},  // version 40 at level L
      {2954, 0},
  };
  for (const Case& c : cases) {
    auto qr = newInviteQRCode(std::string(c.length, 'x'));
    // Text too long for any code is an ordinary outcome and not an error: the result has a value,
    // and the optional inside it is empty.
    ASSERT_TRUE(qr) << c.length;
    EXPECT_EQ(qr->has_value() ? (*qr)->size : 0, c.wantSize) << c.length;
  }
}

TEST(InviteHashTest, KnownDigest) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(inviteHash("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  // The code comes from the first ten digest bytes, ba 78 16 bf 8f 01 cf ea 41 41. The leading
  // five bits, 10111, are 23 and give x; the next five, 01001, are 9 and give j.
  EXPECT_EQ(shortCode("abc"), "nor-xj4b-np4p-ahh6-uqkb");
}

}  // namespace
}  // namespace norvex::invites
