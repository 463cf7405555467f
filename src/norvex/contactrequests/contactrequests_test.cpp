/*
 * Drives the contact request service over real SQLite stores, each in its own temporary directory,
 * and checks results, stored rows and exact error texts. The fixture gives Ann and Bob a store and
 * an identity each, while Carol is an identity without a store who plays the third party.
 * Envelopes go straight from the call that builds them to the call that receives them, so no
 * transport takes part. Refusals are proved by comparing a text dump of both tables before and
 * after the call. Several tables of cases run in order on one shared store, so a case may rest on
 * what earlier ones left behind.
 */
#include "norvex/contactrequests/contactrequests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/base/test_util.h"
#include "norvex/contactrequests/contactrequests_internal.h"
#include "norvex/contacts/contacts.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/identity/identity.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::contactrequests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using invites::testing::MakeIdentity;
using protocol::DirectMessageEnvelope;

// mkdtemp replaces the six X's in the buffer itself, so pattern holds the real directory name once
// it succeeds. On failure the path is empty, which the callers assert against before they open a
// store in it.
fs::path makeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "norvex-contactrequests-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// A failure here is recorded without stopping the test, and the empty text that comes back then
// makes the step that uses the invite fail as well.
std::string inviteOf(const identity::LocalIdentity& id, Duration validity = 24h) {
  auto text = invites::GenerateDirectMessageStringWithBootstrap(validity, {}, id);
  EXPECT_TRUE(text) << text.error().Text();
  return text.value_or("");
}

// The same issuer's invite with its expiry moved into the past, as an invite that was valid on
// arrival looks some days later.
std::string expiredInviteOf(const identity::LocalIdentity& id) {
  // The expiry is part of the signed payload, so editing it alone would break the signature and
  // give the wrong error. Signing the edited payload again with the issuer's own identity leaves
  // an invite whose one defect is an expiry 3600 seconds, or one hour, ago.
  auto v = invites::Parse(inviteOf(id));
  EXPECT_TRUE(v) << v.error().Text();
  invites::InvitePayload p = v->Signed.Payload;
  p.ExpiresAtUnix = Time::Now().Unix() - 3600;
  return invites::testing::Resign(p, id);
}

// Builds the contact straight from the identity's invite, without writing to a contact book. Tests
// use it to address a profile that the sender has not stored.
contacts::Contact contactOf(const identity::LocalIdentity& id) {
  auto v = invites::Parse(inviteOf(id));
  EXPECT_TRUE(v) << v.error().Text();
  return v ? contacts::FromVerifiedInvite(*v) : contacts::Contact{};
}

// Hand-written payloads go through this, so a test can leave out a field or give it a value that
// the service would not send.
std::string json(const nlohmann::ordered_json& j) { return CanonicalJSON(j).value(); }

// Seals any payload as the given identity, stamped with the given time if there is one.
DirectMessageEnvelope seal(const identity::LocalIdentity& from, const contacts::Contact& to,
                           std::string_view type, std::string_view plaintext, bool senderKeys,
                           std::optional<int64_t> atUnix = std::nullopt) {
  // An atUnix of 0 is a given time, not a missing one: it yields an envelope stamped 0, which
  // InboundRequestTimes needs. Only nullopt selects the system clock. The manual clock is a local,
  // which is enough because sealing is finished before the function returns.
  ManualClock fixed(Time::FromUnix(atUnix.value_or(0)));
  Clock& clock = atUnix ? static_cast<Clock&>(fixed) : SystemClock();
  // Requests are sealed with the sender's keys inside the envelope, as the recipient may not know
  // the sender yet. Decisions go without them, because the requester already holds the answering
  // peer as a contact. Passing the wrong flag is itself a case in BadRequestEnvelopes.
  auto e = senderKeys
               ? crypto::SealToContactWithSenderKeys(from, to, type, AsBytes(plaintext), clock)
               : crypto::SealToContact(from, to, type, AsBytes(plaintext), clock);
  EXPECT_TRUE(e) << e.error().Text();
  return e.value_or(DirectMessageEnvelope{});
}

// Works out the id from the envelope alone, so a test can compare it with the id that either side
// stored.
std::string messageID(const DirectMessageEnvelope& e) { return crypto::MessageID(e).value(); }

// One profile: its data directory, store and identity.
struct Profile {
  // Each profile has a directory of its own, so the two stores share no rows and the envelope is
  // the one thing that passes between the sides.
  fs::path dir;
  // Held by pointer so that TearDown can close the database before it deletes the directory around
  // it.
  std::unique_ptr<sqlite::Store> store;
  identity::LocalIdentity id;
  // The length matters: the service expects a 32-byte storage key. Both the request service and
  // the contact book of a profile get this same key, as they must to read each other's sealed
  // invite texts.
  SecretBytes key = SecretBytes(32, 0x5a);  // the profile storage key

  // Makes a new service on each call, with its own copy of the key. As a service keeps nothing
  // between calls, whatever a later call reports must have come from the store.
  Service requests() { return New(*store, key); }
  contacts::Service book() { return contacts::New(*store, key); }

  // A failed ASSERT returns from this helper alone and the calling test runs on, with the failure
  // recorded together with the SQL text.
  void exec(const std::string& sql) {
    auto r = store->Exec(kCtx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  // Every column of the two tables this package touches, to show that nothing changed.
  std::string snapshot() {
    // Keys are dumped as hex so that raw bytes can't be confused with the separators, and quote()
    // keeps a NULL responded time distinct from an empty one. Invite texts are compared in their
    // stored form. The fixed row order makes two dumps equal exactly when the selected columns
    // read the same.
    std::string out;
    for (const char* sql :
         {"SELECT request_id, direction, peer_fingerprint, peer_nickname, peer_description, "
          "peer_age, hex(peer_identity_public_key), hex(peer_device_public_key), "
          "peer_invite_blob, note, state, request_message_id, response_message_id, created_at, "
          "updated_at, quote(responded_at) FROM contact_requests ORDER BY request_id",
          "SELECT fingerprint, nickname, description, age, hex(identity_public_key), "
          "hex(device_public_key), invite_blob, verified, created_at FROM contacts "
          "ORDER BY fingerprint"}) {
      auto rows = store->Query(kCtx, sql);
      EXPECT_TRUE(rows) << rows.error().Text();
      while (rows && rows->Next().value_or(false)) {
        // A bar closes each column, a newline each row and a hash each table, so a value that
        // moves to a neighbouring column or table changes the dump.
        for (int i = 0; i < rows->ColumnCount(); ++i) out.append(rows->Column(i).Text()) += '|';
        out += '\n';
      }
      out += '#';
    }
    return out;
  }
};

class ContactRequestsTest : public ::testing::Test {
 protected:
  // Ann's description and age are set before any test makes an invite from her, since invites are
  // built from the identity as it stands at that moment. Bob gets no contact at all: he has to
  // accept Ann's requests on the strength of the invite they carry.
  void SetUp() override {
    open(ann_, MakeIdentity("Ann", 0x11));
    open(bob_, MakeIdentity("Bob", 0x22));
    // Carol has an identity but no store, so she can sign and seal but can't receive.
    carol_ = MakeIdentity("Carol", 0x33);
    ann_.id.Description = "  plays the cello ";
    ann_.id.Age = 34;
    // Ann holds Bob as a contact: she may ask him.
    auto stored = ann_.book().AcceptInvite(kCtx, inviteOf(bob_.id));
    ASSERT_TRUE(stored) << stored.error().Text();
    // AcceptInvite returns a pair whose first part is the contact. Later tests use this stored
    // form of Bob as the recipient and as the source of his invite text.
    bobContact_ = stored->first;
  }
  void TearDown() override {
    for (Profile* p : {&ann_, &bob_}) {
      // Closes the database first, so that no open handle is left on files that are about to be
      // deleted.
      p->store.reset();
      fs::remove_all(p->dir);
    }
  }

  // Returns void because the ASSERT macros can only be used in such functions. The identity is
  // taken by value and moved into the profile.
  void open(Profile& p, identity::LocalIdentity id) {
    p.dir = makeTempDir();
    ASSERT_FALSE(p.dir.empty());
    auto store = sqlite::Store::Open(kCtx, (p.dir / "norvex.sqlite").string());
    ASSERT_TRUE(store) << store.error().Text();
    p.store = std::move(*store);
    p.id = std::move(id);
  }

  // Ann asks Bob; the request is stored on Ann's side only.
  Outgoing annAsksBob(std::string_view note = "") {
    // Each call makes a fresh invite for Ann and a new request id, so calling it twice gives Ann
    // two pending rows for Bob.
    auto out = ann_.requests().CreateOutbound(kCtx, ann_.id, bobContact_, inviteOf(ann_.id), note);
    EXPECT_TRUE(out) << out.error().Text();
    return out.value_or(Outgoing{});
  }

  // Ann asks Bob and Bob receives it.
  std::pair<Outgoing, Request> annAsksBobAndBobReceives() {
    // Returns both views of one request: Ann's stored row with its envelope, and the row Bob
    // stored from that envelope. When receiving fails, the second part is a blank request and the
    // failure is already recorded.
    Outgoing out = annAsksBob();
    auto in = bob_.requests().ReceiveInbound(kCtx, bob_.id, out.Envelope);
    EXPECT_TRUE(in) << in.error().Text();
    return {out, in ? in->Stored : Request{}};
  }

  Profile ann_;
  Profile bob_;
  identity::LocalIdentity carol_;
  contacts::Contact bobContact_;
};

// Two profiles hand a contact invite, a request and its answer across, and each side keeps the
// states it should. Both profiles are made as at a first start, with a file keystore.
TEST(ContactRequestsExchangeTest, TwoProfilesExchangeRequestAndDecision) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Differs from Profile in where the key comes from: here it is the one the profile's keystore
  // holds, not a fixed value.
  struct Side {
    fs::path dir;
    std::unique_ptr<sqlite::Store> store;
    identity::LocalIdentity id;
    SecretBytes key;
  };
  // The description has spaces around it and two inside. The checks further down expect "a
  // description", so the ends are trimmed and the inner run is kept.
  auto start = [](Side& s, std::string_view name) {
    s.dir = makeTempDir();
    ASSERT_FALSE(s.dir.empty());
    ::setenv("XDG_RUNTIME_DIR", (s.dir / "no-runtime").c_str(), 1);
    auto store = sqlite::Store::Open(kCtx, (s.dir / "norvex.sqlite").string());
    ASSERT_TRUE(store) << store.error().Text();
    s.store = std::move(*store);
    // Opened only after the session bus address is gone and the runtime directory names a path
    // that was not created. That keeps the desktop's own key storage out of the test and places
    // the keys under the side's directory.
    auto keystore = platform::keystore::Keystore::Open(kCtx, s.dir.string());
    ASSERT_TRUE(keystore) << keystore.error().Text();
    auto boot = identity::BootstrapProfile(kCtx, *s.store, *keystore, name, " a  description ", 40,
                                           "laptop");
    ASSERT_TRUE(boot) << boot.error().Text();
    s.id = std::move(boot->Identity);
    // Read after the bootstrap, when the profile's key must exist. The result has two layers, the
    // call's success and the key's presence, and the assertion covers both before the double
    // dereference.
    auto key = keystore->Find(kCtx);
    ASSERT_TRUE(key && *key);
    s.key = std::move(**key);
  };

  // A request can be answered once by its recipient, so each decision gets two fresh profiles
  // instead of reusing the first pair.
  for (std::string_view decision : {kStateAccepted, kStateRejected}) {
    SCOPED_TRACE(decision);
    Side ann, bob;
    start(ann, "Ann");
    start(bob, "Bob");
    // An ASSERT inside the lambda leaves only the lambda. Without this check the test would go on
    // and dereference a store that was not opened.
    if (HasFatalFailure()) return;
    Service annRequests = New(*ann.store, ann.key);
    Service bobRequests = New(*bob.store, bob.key);

    // Ann takes Bob's invite into her book, then asks him.
    auto bobContact = contacts::New(*ann.store, ann.key).AcceptInvite(kCtx, inviteOf(bob.id));
    ASSERT_TRUE(bobContact) << bobContact.error().Text();
    // Kept as one value because the payload and both of Bob's stored copies are compared with this
    // exact text later.
    const std::string annInvite = inviteOf(ann.id);
    // Taken just before the call, as the lower bound for the creation time that the service reads
    // from its own clock.
    const Time beforeCreate = Time::Now();
    auto created =
        annRequests.CreateOutbound(kCtx, ann.id, bobContact->first, annInvite, " \tcan we talk?\n");
    ASSERT_TRUE(created) << created.error().Text();
    // A reference into created, which lives to the end of the loop body, so it can still serve for
    // comparison after Bob has answered.
    const Request& mine = created->Stored;
    // Ten random bytes are 80 bits, and base32 carries 5 bits a character, which makes 16
    // characters without padding.
    EXPECT_EQ(mine.RequestID.size(), 16u);
    EXPECT_EQ(mine.Direction, kDirectionOutbound);
    EXPECT_EQ(mine.State, kStatePending);
    EXPECT_EQ(mine.PeerFingerprint, bob.id.Fingerprint);
    EXPECT_EQ(mine.PeerNickname, "Bob");
    EXPECT_EQ(mine.PeerDescription, "a  description");
    EXPECT_EQ(mine.PeerAge, 40);
    EXPECT_EQ(mine.PeerIdentityKey, bob.id.IdentityPublicKey);
    EXPECT_EQ(mine.PeerDeviceKey, bob.id.Device.PublicKey);
    EXPECT_EQ(mine.PeerInviteBlob, bobContact->first.InviteBlob);
    EXPECT_EQ(mine.Note, "can we talk?");
    EXPECT_EQ(mine.RequestMessageID, messageID(created->Envelope));
    EXPECT_EQ(mine.ResponseMessageID, "");
    EXPECT_GE(mine.CreatedAt, beforeCreate);
    // A new request has not changed since it was made, so both times must come from one reading of
    // the clock. Two readings could differ by a fraction.
    EXPECT_EQ(mine.UpdatedAt, mine.CreatedAt);
    EXPECT_FALSE(mine.RespondedAt);

    // The request envelope is the one sealed with the sender's keys, and carries the payload.
    const DirectMessageEnvelope& request = created->Envelope;
    EXPECT_EQ(request.Type, "contact_request");
    EXPECT_EQ(request.RecipientFingerprint, bob.id.Fingerprint);
    EXPECT_EQ(request.SenderIdentityKey, Base64URLEncode(ann.id.IdentityPublicKey));
    EXPECT_EQ(request.SenderDeviceKey, Base64URLEncode(ann.id.Device.PublicKey));
    // Opens the envelope as Bob would, using Ann's keys directly and no contact book.
    auto opened = crypto::OpenFromSenderKeys(bob.id, ann.id.Fingerprint, ann.id.IdentityPublicKey,
                                             ann.id.Device.PublicKey, request);
    ASSERT_TRUE(opened) << opened.error().Text();
    // Compares the whole text, which pins the field names and their order and shows that the note
    // was trimmed before sealing, not just before storing.
    EXPECT_EQ(AsText(*opened), "{\"request_id\":\"" + mine.RequestID + "\",\"sender_invite\":\"" +
                                   annInvite + "\",\"note\":\"can we talk?\"}");

    // Bob, who does not know Ann, receives it.
    EXPECT_EQ(errorText(contacts::New(*bob.store, bob.key).Lookup(kCtx, ann.id.Fingerprint)),
              "unknown contact " + ann.id.Fingerprint);
    // Bob's book has just been shown not to know Ann, so this call succeeds through the carried
    // invite alone.
    auto received = bobRequests.ReceiveInbound(kCtx, bob.id, request);
    ASSERT_TRUE(received) << received.error().Text();
    EXPECT_FALSE(received->Duplicate);
    const Request& theirs = received->Stored;
    EXPECT_EQ(theirs.RequestID, mine.RequestID);
    EXPECT_EQ(theirs.Direction, kDirectionInbound);
    EXPECT_EQ(theirs.State, kStatePending);
    EXPECT_EQ(theirs.PeerFingerprint, ann.id.Fingerprint);
    EXPECT_EQ(theirs.PeerNickname, "Ann");
    EXPECT_EQ(theirs.PeerDescription, "a  description");
    EXPECT_EQ(theirs.PeerAge, 40);
    EXPECT_EQ(theirs.PeerIdentityKey, ann.id.IdentityPublicKey);
    EXPECT_EQ(theirs.PeerDeviceKey, ann.id.Device.PublicKey);
    EXPECT_EQ(theirs.PeerInviteBlob, annInvite);
    EXPECT_EQ(theirs.Note, "can we talk?");
    EXPECT_EQ(theirs.RequestMessageID, mine.RequestMessageID);
    // The envelope carries whole seconds while Ann's own creation time may have a fraction. Bob's
    // time is therefore compared with the envelope's and not with Ann's row.
    EXPECT_EQ(theirs.CreatedAt, Time::FromUnix(request.CreatedAtUnix));
    EXPECT_EQ(theirs.UpdatedAt, theirs.CreatedAt);
    EXPECT_FALSE(theirs.RespondedAt);

    // Bob answers.
    const Time beforeAnswer = Time::Now();
    // Accept and Reject return different types, so the envelope and the stored request are copied
    // out here for the checks that both decisions share.
    DirectMessageEnvelope answer;
    Request answered;
    if (decision == kStateAccepted) {
      auto accepted = bobRequests.Accept(kCtx, bob.id, mine.RequestID);
      ASSERT_TRUE(accepted) << accepted.error().Text();
      answer = accepted->Envelope;
      answered = accepted->Stored;
      EXPECT_EQ(accepted->Contact.Fingerprint, ann.id.Fingerprint);
      auto inBook = contacts::New(*bob.store, bob.key).Lookup(kCtx, ann.id.Fingerprint);
      ASSERT_TRUE(inBook) << inBook.error().Text();
      EXPECT_EQ(inBook->InviteBlob, annInvite);
      EXPECT_EQ(inBook->DevicePublicKey, ann.id.Device.PublicKey);
      // Accepting a request puts the requester in the book but does not mark the contact verified.
      EXPECT_FALSE(inBook->Verified);
    } else {
      auto rejected = bobRequests.Reject(kCtx, bob.id, mine.RequestID);
      ASSERT_TRUE(rejected) << rejected.error().Text();
      answer = rejected->Envelope;
      answered = rejected->Stored;
      // A rejection must leave no trace of the requester in the contact book, so the same lookup
      // that failed before the request arrived fails again.
      EXPECT_EQ(errorText(contacts::New(*bob.store, bob.key).Lookup(kCtx, ann.id.Fingerprint)),
                "unknown contact " + ann.id.Fingerprint);
    }
    EXPECT_EQ(answered.State, decision);
    EXPECT_EQ(answered.ResponseMessageID, messageID(answer));
    EXPECT_EQ(answered.RequestMessageID, mine.RequestMessageID);
    // Answering changes the state and the update time but keeps the creation time and the first
    // message id, so the row still tells when and by which envelope the request came.
    EXPECT_EQ(answered.CreatedAt, theirs.CreatedAt);
    ASSERT_TRUE(answered.RespondedAt);
    EXPECT_GE(*answered.RespondedAt, beforeAnswer);
    EXPECT_EQ(answered.UpdatedAt, *answered.RespondedAt);

    // The decision travels without sender keys.
    EXPECT_EQ(answer.Type, "contact_request_decision");
    // Ann needs no keys in the answer: she opens it with those of the contact she stored before
    // asking.
    EXPECT_EQ(answer.SenderIdentityKey, "");
    EXPECT_EQ(answer.SenderDeviceKey, "");
    auto decided = crypto::OpenFromContact(ann.id, bobContact->first, answer);
    ASSERT_TRUE(decided) << decided.error().Text();
    EXPECT_EQ(AsText(*decided), "{\"request_id\":\"" + mine.RequestID + "\",\"status\":\"" +
                                    std::string(decision) + "\"}");

    // Ann applies it, once; the second delivery is a duplicate.
    for (bool duplicate : {false, true}) {
      // The first delivery changes the row and the second finds it done. Both must return the same
      // stored state and times, so a caller can handle a repeated envelope just like the first.
      auto applied = annRequests.ApplyDecisionEnvelope(kCtx, ann.id, answer);
      ASSERT_TRUE(applied) << applied.error().Text();
      EXPECT_EQ(applied->Duplicate, duplicate);
      EXPECT_EQ(applied->Sender.Fingerprint, bob.id.Fingerprint);
      const Request& done = applied->Stored;
      EXPECT_EQ(done.State, decision);
      EXPECT_EQ(done.ResponseMessageID, answered.ResponseMessageID);
      EXPECT_EQ(done.RequestMessageID, mine.RequestMessageID);
      EXPECT_EQ(done.CreatedAt, mine.CreatedAt);
      ASSERT_TRUE(done.RespondedAt);
      // Ann dates the answer by the envelope's whole seconds, so her responded time can be up to a
      // second earlier than the one Bob stored.
      EXPECT_EQ(*done.RespondedAt, Time::FromUnix(answer.CreatedAtUnix));
      EXPECT_EQ(done.UpdatedAt, *done.RespondedAt);
    }
    // Either answer ends the pending state, so a sender that works through this list stops
    // offering the request again.
    auto pending = annRequests.ListPendingOutbound(kCtx, 16);
    ASSERT_TRUE(pending) << pending.error().Text();
    EXPECT_TRUE(pending->empty());

    for (Side* s : {&ann, &bob}) {
      s->store.reset();
      fs::remove_all(s->dir);
    }
  }
}

// A resend carries the same id with a fresh invite and nonce: the recipient keeps what it has,
// whatever became of the request, and the requester keeps its first message id.
// The peer's invite text is kept sealed under the storage key on both sides (the recipient's may
// be a channel invite, with the channel's secrets); a plain row from before reads as it is.
TEST_F(ContactRequestsTest, PeerInviteTextsAreStoredSealed) {
  // One exchange fills both stores: Ann's row holds Bob's invite and Bob's row holds Ann's, so
  // both directions of sealing are covered.
  auto [out, inbound] = annAsksBobAndBobReceives();
  struct Side {
    const char* name;
    Profile& profile;
    std::string requestID;
    std::string want;
  } sides[] = {
      {"requester", ann_, out.Stored.RequestID, bobContact_.InviteBlob},
      {"recipient", bob_, inbound.RequestID, inbound.PeerInviteBlob},
  };
  for (auto& side : sides) {
    SCOPED_TRACE(side.name);
    // A precondition for the search below, which skips the prefix and takes the 32 characters
    // after it. Without it an empty or odd expected text could make that search meaningless.
    ASSERT_TRUE(side.want.starts_with(invites::kInvitePrefix)) << side.want;
    auto row = side.profile.store->QueryRow(
        kCtx, "SELECT peer_invite_blob FROM contact_requests WHERE request_id = ?", side.requestID);
    std::string stored;
    ASSERT_TRUE(row && row->Scan(stored));
    // Looks for part of the invite's body and not for its prefix, so the check holds whatever
    // marker the stored form may begin with.
    EXPECT_EQ(stored.find(side.want.substr(invites::kInvitePrefix.size(), 32)), std::string::npos);
    auto looked = side.profile.requests().Lookup(kCtx, side.requestID);
    ASSERT_TRUE(looked) << looked.error().Text();
    EXPECT_EQ(looked->PeerInviteBlob, side.want);

    // Replaces the sealed value with the plain invite text, the form a row from before sealing
    // has. Reading must pass it through unchanged instead of failing to open it.
    ASSERT_TRUE(side.profile.store->Exec(
        kCtx, "UPDATE contact_requests SET peer_invite_blob = ? WHERE request_id = ?", side.want,
        side.requestID));
    auto plain = side.profile.requests().List(kCtx);
    // Each store holds a single request at this point, so front() is the row that was just
    // overwritten.
    ASSERT_TRUE(plain && plain->size() == 1) << errorText(plain);
    EXPECT_EQ(plain->front().PeerInviteBlob, side.want);
  }
}

// Receiving looks the id up first and returns the stored request untouched when it is known. That
// is what makes it harmless to send a request again, even after it has been answered.
TEST_F(ContactRequestsTest, ResendIsADuplicate) {
  auto [out, first] = annAsksBobAndBobReceives();
  // The pending pass runs first, because accepting can't be undone: the second pass answers the
  // same row and sends it once more.
  for (bool answer : {false, true}) {
    SCOPED_TRACE(answer);
    if (answer) {
      ASSERT_TRUE(bob_.requests().Accept(kCtx, bob_.id, first.RequestID));
    }
    // Taken after the possible accept, so that the comparison covers the resend alone.
    const std::string before = bob_.snapshot();
    // Valid for 48 hours instead of 24, so the carried invite differs from the stored one and an
    // overwrite would show up in the invite text too.
    auto resend =
        ann_.requests().BuildOutboundEnvelope(kCtx, ann_.id, out.Stored, inviteOf(ann_.id, 48h));
    ASSERT_TRUE(resend) << resend.error().Text();
    EXPECT_EQ(resend->Recipient.Fingerprint, bob_.id.Fingerprint);
    EXPECT_NE(messageID(resend->Envelope), out.Stored.RequestMessageID);
    auto again = bob_.requests().ReceiveInbound(kCtx, bob_.id, resend->Envelope);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE(again->Duplicate);
    EXPECT_EQ(again->Stored.PeerInviteBlob, first.PeerInviteBlob);
    EXPECT_EQ(again->Stored.RequestMessageID, out.Stored.RequestMessageID);
    EXPECT_EQ(again->Stored.State, answer ? kStateAccepted : kStatePending);
    EXPECT_EQ(bob_.snapshot(), before);
  }
  // Building a resend writes nothing, so Ann's row still names the first envelope although two
  // more have been made since.
  auto mine = ann_.requests().Lookup(kCtx, out.Stored.RequestID);
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(mine->RequestMessageID, out.Stored.RequestMessageID);

  // An id that this profile holds as a request of its own is a duplicate too.
  const std::string before = ann_.snapshot();
  // Bob sends Ann a request that reuses the id of her own outbound one. The envelope is valid in
  // itself, so only the id makes it a duplicate.
  auto echoed = seal(
      bob_.id, contactOf(ann_.id), "contact_request",
      json({{"request_id", out.Stored.RequestID}, {"sender_invite", inviteOf(bob_.id)}}), true);
  auto dup = ann_.requests().ReceiveInbound(kCtx, ann_.id, echoed);
  ASSERT_TRUE(dup) << dup.error().Text();
  EXPECT_TRUE(dup->Duplicate);
  // The row returned is Ann's original, still outbound. Had the id been taken as new, her own
  // request would have been replaced by an inbound one.
  EXPECT_EQ(dup->Stored.Direction, kDirectionOutbound);
  EXPECT_EQ(ann_.snapshot(), before);
}

// A store that cannot tell whether the id is known refuses the envelope instead of taking it
// for new: a resend must never overwrite an answered request.
TEST_F(ContactRequestsTest, UnreadableDuplicateTestRefusesTheEnvelope) {
  // The request is answered before the lookup is made to fail. Taking the resend for a new request
  // would now turn an accepted row back into a pending one, which the snapshots would show.
  auto [out, first] = annAsksBobAndBobReceives();
  ASSERT_TRUE(bob_.requests().Accept(kCtx, bob_.id, first.RequestID));
  auto resend = ann_.requests().BuildOutboundEnvelope(kCtx, ann_.id, out.Stored, inviteOf(ann_.id));
  ASSERT_TRUE(resend) << resend.error().Text();

  // Cancelled before use, so the first store access made with this context reports the
  // cancellation.
  auto [canceled, cancel] = WithCancel(kCtx);
  cancel();
  // The order matters: the second case damages the row for good, so it has to come last.
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    Context ctx;
    std::string want;
  } cases[] = {
      {"canceled", [] {}, canceled, "lookup contact request: context canceled"},
      {"unparsable row", [&] { bob_.exec("UPDATE contact_requests SET updated_at = 'soon'"); },
       kCtx,
       "lookup contact request: parse contact request updated_at: parsing time \"soon\" as "
       "\"2006-01-02T15:04:05.999999999Z07:00\": cannot parse \"soon\" as \"2006\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    // Taken after breakIt, since the damage done on purpose must not count as a change made by the
    // call.
    const std::string before = bob_.snapshot();
    EXPECT_EQ(errorText(bob_.requests().ReceiveInbound(c.ctx, bob_.id, resend->Envelope)), c.want);
    EXPECT_EQ(bob_.snapshot(), before);
  }
}

// Each case spoils one property and leaves the ones checked earlier intact, so the exact error
// text shows which check refused the envelope.
TEST_F(ContactRequestsTest, BadRequestEnvelopes) {
  const contacts::Contact bob = contactOf(bob_.id);
  auto payload = [](std::string_view id, const std::string& invite) {
    return json({{"request_id", id}, {"sender_invite", invite}});
  };
  const std::string annInvite = inviteOf(ann_.id);
  // The base for the cases that copy and alter an envelope. It is also received unaltered at the
  // end, which shows that the refusals came from the alterations.
  const DirectMessageEnvelope good =
      seal(ann_.id, bob, "contact_request", payload("req-1", annInvite), true);

  // Carol's keys under Ann's fingerprint: the envelope verifies with the keys it carries, but
  // Ann's invite names other ones.
  identity::LocalIdentity forged = carol_;
  // Both the fingerprint and the keys must agree with the invite. Comparing fingerprints alone
  // would let Carol's keys pass under Ann's name.
  forged.Fingerprint = ann_.id.Fingerprint;
  identity::LocalIdentity annOnBobsDevice = ann_.id;
  // The seed 0x22 is the one Bob was made from, so the device keys are his while the identity keys
  // stay Ann's. The envelope therefore gets past the identity check and stops at the device key.
  annOnBobsDevice.Device = MakeIdentity("x", 0x22).Device;
  const fs::path qrDir = bob_.dir / "qr";
  // A real invite issued by Ann but of another kind, so it gets past the parsing and the case
  // reaches the check on the kind. Its directory lies inside Bob's, and TearDown removes it with
  // the rest.
  auto offer = invites::GenerateMailboxServiceOffer(qrDir.string(), 24h, ann_.id, "offer-1", {});
  ASSERT_TRUE(offer) << offer.error().Text();

  struct Case {
    const char* name;
    std::function<DirectMessageEnvelope()> make;
    std::string want;
  } cases[] = {
      {"version 2",
       [&] {
         // Changing the version also spoils the signed content, yet the version error is the one
         // expected: that check must come before the signature is looked at.
         auto e = good;
         e.Version = 2;
         return e;
       },
       "unsupported contact request version 2"},
      {"another type", [&] { return seal(ann_.id, bob, "direct_message", "hi", true); },
       "unexpected envelope type \"direct_message\""},
      {"another recipient",
       [&] {
         // Sealed to Carol but handed to Bob. The refusal names the recipient, so it is decided
         // before any attempt to open the envelope with Bob's keys.
         return seal(ann_.id, contactOf(carol_), "contact_request", payload("r", annInvite), true);
       },
       "contact request recipient " + carol_.Fingerprint + " does not match local identity"},
      {"bad signature",
       [&] {
         // Takes a well-formed signature by the same sender from a different envelope, so what
         // fails is the match with the content and not the decoding.
         auto e = good;
         e.Signature = seal(ann_.id, bob, "contact_request", "x", true).Signature;
         return e;
       },
       "envelope signature verification failed"},
      {"no sender keys",
       [&] { return seal(ann_.id, bob, "contact_request", payload("r", annInvite), false); },
       "sender identity public key is required"},
      {"sender key not base64",
       [&] {
         // The asterisk is the fourth character, at offset 3 counting from zero, which is the
         // position the error reports.
         auto e = good;
         e.SenderIdentityKey = "not*base64";
         return e;
       },
       "decode sender identity key: illegal base64 data at input byte 3"},
      {"payload not an object",
       [&] { return seal(ann_.id, bob, "contact_request", "\"hello\"", true); },
       "decode contact request payload: json: cannot unmarshal string into Go value of type "
       "contactrequests.ContactRequestPayload"},
      {"blank id",
       [&] { return seal(ann_.id, bob, "contact_request", payload(" \t", annInvite), true); },
       "contact request id is required"},
      {"not an invite",
       [&] { return seal(ann_.id, bob, "contact_request", payload("r", "hi"), true); },
       "invite must start with norvex://invite/"},
      {"expired invite",
       [&] {
         // The invite was altered and signed again by Ann, so its signature holds and the expiry
         // is what refuses it. On arrival the expiry counts, unlike when a stored request is
         // answered.
         return seal(ann_.id, bob, "contact_request", payload("r", expiredInviteOf(ann_.id)), true);
       },
       "invite expired"},
      {"not a direct-message invite",
       [&] {
         return seal(ann_.id, bob, "contact_request", payload("r", offer->InviteString), true);
       },
       "invite kind \"mailbox_service_offer\" is not a direct-message invite"},
      {"invite of another peer",
       [&] { return seal(ann_.id, bob, "contact_request", payload("r", inviteOf(carol_)), true); },
       "contact request sender fingerprint mismatch"},
      {"another identity key",
       [&] { return seal(forged, bob, "contact_request", payload("r", annInvite), true); },
       "contact request sender identity key mismatch"},
      {"another device key",
       [&] { return seal(annOnBobsDevice, bob, "contact_request", payload("r", annInvite), true); },
       "contact request sender device key mismatch"},
  };
  // One snapshot serves all cases, because not one of them may write. A case that did would make
  // the later comparisons fail as well.
  const std::string before = bob_.snapshot();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(bob_.requests().ReceiveInbound(kCtx, bob_.id, c.make())), c.want);
    EXPECT_EQ(bob_.snapshot(), before);
  }
  // The good envelope itself is taken.
  auto taken = bob_.requests().ReceiveInbound(kCtx, bob_.id, good);
  // None of the refused envelopes that carried the id req-1 may have reserved it, or this one
  // would come back as a duplicate.
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_EQ(taken->Stored.RequestID, "req-1");
}

// A decision has to come from a known contact, be signed by that contact, and answer an outbound
// request addressed to that same contact. The cases break these conditions one at a time.
TEST_F(ContactRequestsTest, BadDecisionEnvelopes) {
  const std::string requestID = annAsksBob().Stored.RequestID;
  // Carol is a contact of Ann's but not the peer of the request; Bob also asked Ann himself.
  ASSERT_TRUE(ann_.book().AcceptInvite(kCtx, inviteOf(carol_)));
  // Sealed to a contact built from Ann's invite, since Bob's book does not hold her. Creating a
  // request does not require the recipient to be in the sender's book.
  auto bobAsks =
      bob_.requests().CreateOutbound(kCtx, bob_.id, contactOf(ann_.id), inviteOf(bob_.id), "");
  ASSERT_TRUE(bobAsks) << bobAsks.error().Text();
  ASSERT_TRUE(ann_.requests().ReceiveInbound(kCtx, ann_.id, bobAsks->Envelope));
  // An id that Ann stores as inbound with Bob as its peer. It is used below for a decision that
  // comes from the right peer but concerns a request in the wrong direction.
  const std::string inboundID = bobAsks->Stored.RequestID;

  const contacts::Contact ann = contactOf(ann_.id);
  auto decision = [](std::string_view id, std::string_view status) {
    return json({{"request_id", id}, {"status", status}});
  };
  // Made without sender keys, as real decisions are, so Ann must take Bob's keys from her own book
  // to check it.
  const DirectMessageEnvelope good =
      seal(bob_.id, ann, "contact_request_decision", decision(requestID, "accepted"), false);
  struct Case {
    const char* name;
    std::function<DirectMessageEnvelope()> make;
    std::string want;
  } cases[] = {
      {"version 2",
       [&] {
         auto e = good;
         e.Version = 2;
         return e;
       },
       "unsupported contact request decision version 2"},
      {"another type", [&] { return seal(bob_.id, ann, "contact_request", "{}", false); },
       "unexpected envelope type \"contact_request\""},
      {"another recipient",
       [&] {
         return seal(bob_.id, contactOf(carol_), "contact_request_decision",
                     decision(requestID, "accepted"), false);
       },
       "contact request decision recipient " + carol_.Fingerprint +
           " does not match local identity"},
      {"unknown sender",
       [&] {
         // Dan is made again for the expected text. The same name and seed give the same
         // fingerprint, so no variable has to be shared between the two.
         return seal(MakeIdentity("Dan", 0x44), ann, "contact_request_decision",
                     decision(requestID, "accepted"), false);
       },
       "unknown contact " + MakeIdentity("Dan", 0x44).Fingerprint},
      {"bad signature",
       [&] {
         // The replacement is Bob's own signature over another decision envelope, so the sender is
         // found in the book and the check fails on the content.
         auto e = good;
         e.Signature = seal(bob_.id, ann, "contact_request_decision", "x", false).Signature;
         return e;
       },
       "envelope signature verification failed"},
      {"payload not an object",
       [&] { return seal(bob_.id, ann, "contact_request_decision", "[]", false); },
       "decode contact request decision payload: json: cannot unmarshal array into Go value of "
       "type contactrequests.ContactRequestDecisionPayload"},
      {"blank id",
       [&] {
         return seal(bob_.id, ann, "contact_request_decision", decision("  ", "accepted"), false);
       },
       "contact request decision id is required"},
      {"status maybe",
       [&] {
         // Status texts are normalised first, and whatever is neither accepted nor rejected
         // becomes pending. That is why the error names \"pending\" and not \"maybe\".
         return seal(bob_.id, ann, "contact_request_decision", decision(requestID, "maybe"), false);
       },
       "contact request decision status \"pending\" is not supported"},
      {"unknown request",
       [&] {
         return seal(bob_.id, ann, "contact_request_decision", decision("nope", "accepted"), false);
       },
       "unknown contact request nope"},
      {"from a contact that is not the peer",
       [&] {
         // Carol is in Ann's book and her envelope is sound, so it passes every check on the
         // envelope itself. What stops it is the comparison of the sender with the request's
         // stored peer.
         return seal(carol_, ann, "contact_request_decision", decision(requestID, "rejected"),
                     false);
       },
       "contact request " + requestID + " does not belong to sender " + carol_.Fingerprint},
      {"the requester answering its own request",
       [&] {
         // Bob is the peer of this request, so the sender check passes and only the direction
         // refuses it. Otherwise a requester could answer its own request on the recipient's side.
         return seal(bob_.id, ann, "contact_request_decision", decision(inboundID, "accepted"),
                     false);
       },
       "contact request " + inboundID + " is not an outbound request"},
  };
  const std::string before = ann_.snapshot();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(ann_.requests().ApplyDecisionEnvelope(kCtx, ann_.id, c.make())), c.want);
    EXPECT_EQ(ann_.snapshot(), before);
  }
  // Applied last because it changes the row, which would break the comparison with the shared
  // snapshot.
  auto applied = ann_.requests().ApplyDecisionEnvelope(kCtx, ann_.id, good);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->Stored.State, kStateAccepted);
}

// The decision's message id, then the state already responded, make a duplicate; the other
// status replaces an earlier one. Status texts are read loosely.
TEST_F(ContactRequestsTest, DecisionDuplicatesAndChanges) {
  // All the cases answer this one request, so each starts from the state that the one before it
  // left.
  const std::string id = annAsksBob().Stored.RequestID;
  const contacts::Contact ann = contactOf(ann_.id);
  // Two hours back, so that the envelope time is taken as it is and can be compared exactly. Even
  // the later one, at past + 60, stays behind the clock.
  const int64_t past = Time::Now().Unix() - 7200;
  auto decision = [&](std::string_view status, int64_t at) {
    // The id is padded with spaces on purpose: it still finds the request, so the id in a decision
    // is trimmed before the lookup.
    return seal(bob_.id, ann, "contact_request_decision",
                json({{"request_id", " " + id + " "}, {"status", status}}), false, at);
  };
  const DirectMessageEnvelope accepted = decision(" ACCEPTED\n", past);
  // The first case stores the answer, the second repeats its message id, and the third is a new
  // envelope with the same status. The third must keep the first answer's id and time, not its
  // own, which lies 60 seconds later.
  struct Case {
    const char* name;
    DirectMessageEnvelope envelope;
    bool duplicate;
    std::string_view state;
    std::string responseID;
    Time respondedAt;
  } cases[] = {
      {"first", accepted, false, kStateAccepted, messageID(accepted), Time::FromUnix(past)},
      {"same envelope", accepted, true, kStateAccepted, messageID(accepted), Time::FromUnix(past)},
      {"same status again", decision("accepted", past + 60), true, kStateAccepted,
       messageID(accepted), Time::FromUnix(past)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto applied = ann_.requests().ApplyDecisionEnvelope(kCtx, ann_.id, c.envelope);
    ASSERT_TRUE(applied) << applied.error().Text();
    EXPECT_EQ(applied->Duplicate, c.duplicate);
    EXPECT_EQ(applied->Stored.State, c.state);
    EXPECT_EQ(applied->Stored.ResponseMessageID, c.responseID);
    EXPECT_EQ(applied->Stored.RespondedAt, c.respondedAt);
  }
  // A change of mind from the future is dated by this profile's clock.
  const DirectMessageEnvelope rejected = decision("Rejected", Time::Now().Unix() + 3600);
  // With the envelope dated an hour ahead, a stored time between this reading and one taken after
  // the call can only have come from the local clock.
  const Time before = Time::Now();
  auto changed = ann_.requests().ApplyDecisionEnvelope(kCtx, ann_.id, rejected);
  ASSERT_TRUE(changed) << changed.error().Text();
  // The other status under a new message id is a real change, even though the request was no
  // longer pending. The id and the time move with the state.
  EXPECT_FALSE(changed->Duplicate);
  EXPECT_EQ(changed->Stored.State, kStateRejected);
  EXPECT_EQ(changed->Stored.ResponseMessageID, messageID(rejected));
  ASSERT_TRUE(changed->Stored.RespondedAt);
  EXPECT_GE(*changed->Stored.RespondedAt, before);
  EXPECT_LE(*changed->Stored.RespondedAt, Time::Now());
}

// The receiver dates a request by the sender's envelope time unless that is unset or ahead of
// its own clock.
TEST_F(ContactRequestsTest, InboundRequestTimes) {
  // Read once, so that all the offsets in the table start from the same second.
  const int64_t now = Time::Now().Unix();
  struct Case {
    const char* name;
    int64_t at;
    bool useOwnClock;
  } cases[] = {
      {"past", now - 86400, false},
      {"unset", 0, true},
      {"negative", -1, true},
      {"future", now + 600, true},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an id of its own. With a repeated id the second envelope would be a
    // duplicate, and the row checked would be that of the first.
    const std::string payload = json({{"request_id", Sprintf("req-%d", n++)},
                                      {"sender_invite", inviteOf(ann_.id)},
                                      {"note", "  hello  "}});
    auto e = seal(ann_.id, contactOf(bob_.id), "contact_request", payload, true, c.at);
    // The cases that fall back to the local clock have no exact time to compare with, so the
    // stored time is bracketed by readings on both sides of the call.
    const Time before = Time::Now();
    auto in = bob_.requests().ReceiveInbound(kCtx, bob_.id, e);
    ASSERT_TRUE(in) << in.error().Text();
    EXPECT_EQ(in->Stored.Note, "hello");
    EXPECT_EQ(in->Stored.UpdatedAt, in->Stored.CreatedAt);
    if (c.useOwnClock) {
      EXPECT_GE(in->Stored.CreatedAt, before);
      EXPECT_LE(in->Stored.CreatedAt, Time::Now());
    } else {
      // An envelope that is a day old keeps its own date: the limit works forwards only.
      EXPECT_EQ(in->Stored.CreatedAt, Time::FromUnix(c.at));
    }
  }
}

// Normalising compares whole texts after trimming and lower-casing, so \"accepted!\" counts as
// pending. No input is an error here, and callers that need a definite answer must refuse pending
// themselves.
TEST(ContactRequestsStateTest, NormalizeStateAndRandomID) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"accepted", "accepted"}, {" Rejected\t", "rejected"},
      {"ACCEPTED", "accepted"}, {"maybe", "pending"},
      {"", "pending"},          {"accepted!", "pending"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeState(c.in), c.want);
  }
  std::set<std::string> seen;
  for (int count : {0, -3, 10, 5}) {
    const std::string id = randomID(count);
    // A count below 1 becomes 10 bytes, which gives 16 characters. Five bytes are 40 bits, and at
    // 5 bits a character that is 8.
    EXPECT_EQ(id.size(), count == 5 ? 8u : 16u) << id;
    // The alphabet has no padding sign and no capitals, so this one search rules out both.
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << id;
    seen.insert(id);
  }
  // Four ids, of which three have the same length, must all differ. This would catch a generator
  // that repeats its output.
  EXPECT_EQ(seen.size(), 4u);
}

// Accept and Reject answer only pending inbound requests, and check the carried invite again
// without holding it to its expiry.
TEST_F(ContactRequestsTest, AnsweringChecksStateAndInvite) {
  // Bob's single pending request is used over and over: failed answers must leave it as it was,
  // and that is what lets the cases share it.
  auto [out, inbound] = annAsksBobAndBobReceives();
  const std::string id = inbound.RequestID;
  auto accept = [&](std::string_view requestID) {
    return bob_.requests().Accept(kCtx, bob_.id, requestID);
  };
  auto reject = [&](std::string_view requestID) {
    return bob_.requests().Reject(kCtx, bob_.id, requestID);
  };
  // Writes a plain, unsealed text into every row, which is exact enough while Bob holds a single
  // request. Plain invite texts are read as they are, so the test need not seal them.
  auto setInvite = [&](const std::string& text) {
    auto r = bob_.store->Exec(kCtx, "UPDATE contact_requests SET peer_invite_blob = ?", text);
    ASSERT_TRUE(r) << r.error().Text();
  };
  // Ann's invite signed by Carol.
  const std::string tampered =
      invites::testing::Resign(invites::Parse(inbound.PeerInviteBlob)->Signed.Payload, carol_);

  // Failures leave the request pending and the book empty.
  struct Case {
    const char* name;
    std::string invite;
    std::string want;
  } cases[] = {
      {"tampered invite", tampered, "invite signature verification failed"},
      {"invite that no longer parses",
       invites::testing::Resign(
           [&] {
             // The changed kind is signed by Ann again, so the signature is good and the failure
             // comes from the contents: a channel invite needs a channel id and name, and this
             // payload has none.
             auto p = invites::Parse(inbound.PeerInviteBlob)->Signed.Payload;
             p.Kind = "channel";
             return p;
           }(),
           ann_.id),
       "channel invite missing channel id or name"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    setInvite(c.invite);
    const std::string before = bob_.snapshot();
    // Both answers check the carried invite, rejecting included, since the decision envelope has
    // to be sealed to the keys which that invite vouches for.
    EXPECT_EQ(errorText(accept(id)), c.want);
    EXPECT_EQ(errorText(reject(id)), c.want);
    EXPECT_EQ(bob_.snapshot(), before);
  }

  // An invite past its expiry still answers: it was checked in full when it arrived.
  setInvite(expiredInviteOf(ann_.id));
  // The padding shows that the id is trimmed before the lookup. This success also proves that the
  // failed attempts above left the request pending.
  auto accepted = accept("  " + id + "\n");
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(accepted->Stored.State, kStateAccepted);
  EXPECT_EQ(accepted->Contact.Fingerprint, ann_.id.Fingerprint);

  // Answered, outbound and unknown requests cannot be answered.
  const std::string outboundID = annAsksBob().Stored.RequestID;
  ASSERT_TRUE(
      bob_.requests().CreateOutbound(kCtx, bob_.id, contactOf(ann_.id), inviteOf(bob_.id), ""));
  // Bob's inbound request does not appear in this list, so the one entry is the request he has
  // just made himself.
  auto bobsOwn = bob_.requests().ListPendingOutbound(kCtx, 1);
  ASSERT_TRUE(bobsOwn && bobsOwn->size() == 1);
  struct Refusal {
    const char* name;
    std::string id;
    std::string want;
  } refusals[] = {
      {"accepted", id, "contact request " + id + " is not pending inbound"},
      {"outbound", bobsOwn->front().RequestID,
       "contact request " + bobsOwn->front().RequestID + " is not pending inbound"},
      {"unknown", " " + outboundID, "unknown contact request  " + outboundID},
  };
  // Bob's request is accepted by now and his book holds Ann, so an unchanged snapshot shows that a
  // second answer alters neither table.
  const std::string before = bob_.snapshot();
  for (auto& r : refusals) {
    SCOPED_TRACE(r.name);
    // In the unknown case the expected text has two spaces in a row: one belongs to the message
    // and the other to the id, which is quoted as the caller gave it.
    EXPECT_EQ(errorText(accept(r.id)), r.want);
    EXPECT_EQ(errorText(reject(r.id)), r.want);
  }
  EXPECT_EQ(bob_.snapshot(), before);

  // Rejecting a request whose invite expired works too, and stores no contact.
  auto second = bob_.requests().ReceiveInbound(
      kCtx, bob_.id,
      seal(carol_, contactOf(bob_.id), "contact_request",
           json({{"request_id", "from-carol"}, {"sender_invite", inviteOf(carol_)}}), true));
  ASSERT_TRUE(second) << second.error().Text();
  // The invite must be valid when the request arrives, as receiving refuses an expired one, so it
  // is swapped afterwards. The condition on the id leaves the other rows alone.
  ASSERT_TRUE(bob_.store->Exec(kCtx,
                               "UPDATE contact_requests SET peer_invite_blob = ? WHERE "
                               "request_id = 'from-carol'",
                               expiredInviteOf(carol_)));
  auto rejected = reject("from-carol");
  ASSERT_TRUE(rejected) << rejected.error().Text();
  EXPECT_EQ(rejected->Stored.State, kStateRejected);
  EXPECT_EQ(rejected->Envelope.RecipientFingerprint, carol_.Fingerprint);
  EXPECT_EQ(errorText(bob_.book().Lookup(kCtx, carol_.Fingerprint)),
            "unknown contact " + carol_.Fingerprint);
}

// Accept stores the requester and answers the request in one transaction: a store failure
// between the two writes (a trigger here) leaves neither, and so does a caller's transaction
// that Accept joined and that then rolls back.
TEST_F(ContactRequestsTest, AcceptIsOneTransaction) {
  // The snapshot covers the contacts table too, so it would reveal a requester stored without the
  // request being marked as answered.
  auto [out, inbound] = annAsksBobAndBobReceives();
  const std::string before = bob_.snapshot();
  // The trigger fires when the existing request row is updated, which happens after the contact
  // was written. The abort therefore hits the transaction with one of its two writes already made.
  bob_.exec(
      "CREATE TRIGGER fail_answer BEFORE UPDATE ON contact_requests BEGIN "
      "SELECT RAISE(ABORT, 'injected store failure'); END");
  EXPECT_EQ(errorText(bob_.requests().Accept(kCtx, bob_.id, inbound.RequestID)),
            "upsert contact request: injected store failure");
  EXPECT_EQ(bob_.snapshot(), before);
  bob_.exec("DROP TRIGGER fail_answer");

  // A distinct error that the caller raises itself, so that the check below can tell it from a
  // failure inside Accept.
  const Error abandoned = NewError("caller gave up");
  auto joined = sqlite::Conn(*bob_.store).InTx(kCtx, [&](sqlite::Conn db) -> Result<void> {
    // The service is built on the connection passed to the callback, not on the store, which is
    // how Accept joins the transaction that is already open.
    auto accepted = New(db, bob_.key).Accept(kCtx, bob_.id, inbound.RequestID);
    if (!accepted) return Fail(accepted.error());
    // Inside the transaction the new contact is visible, which proves that Accept did write. The
    // empty book afterwards is then the work of the rollback.
    EXPECT_TRUE(contacts::New(db, bob_.key).Lookup(kCtx, ann_.id.Fingerprint));
    return Fail(abandoned);
  });
  ASSERT_FALSE(joined);
  EXPECT_TRUE(IsError(joined.error(), abandoned)) << joined.error().Text();
  EXPECT_EQ(bob_.snapshot(), before);

  // The same request can still be accepted after two undone attempts, so neither left it half
  // answered.
  auto accepted = bob_.requests().Accept(kCtx, bob_.id, inbound.RequestID);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(accepted->Stored.State, kStateAccepted);
  EXPECT_TRUE(bob_.book().Lookup(kCtx, ann_.id.Fingerprint));
}

// Each side runs on its service's clock: it dates the requests and envelopes it makes, caps a
// peer's time that lies ahead of it, and judges the expiry of a carried invite.
TEST_F(ContactRequestsTest, RunsOnTheServiceClock) {
  // Ann's clock stands 600 seconds ahead of Bob's and a quarter of a second past the full second.
  // The first gap exercises the cap on a peer's time, the second the loss of the fraction in an
  // envelope.
  ManualClock annClock(Time::FromUnix(1767225600, 250'000'000));
  ManualClock bobClock(Time::FromUnix(1767225000));
  const Service ann(*ann_.store, ann_.key, annClock);
  const Service bob(*bob_.store, bob_.key, bobClock);
  // Made on Ann's clock, so its 24 hours run from the test's fixed time and not from the day the
  // test is run.
  auto invite =
      invites::GenerateDirectMessageStringWithBootstrap(24h, {}, ann_.id, {.Clock = annClock});
  ASSERT_TRUE(invite) << invite.error().Text();
  auto out = ann.CreateOutbound(kCtx, ann_.id, bobContact_, *invite, "");
  ASSERT_TRUE(out) << out.error().Text();
  // The stored time keeps the 250 milliseconds, while the envelope, which counts whole seconds,
  // drops them.
  EXPECT_EQ(out->Stored.CreatedAt, annClock.Now());
  EXPECT_EQ(out->Envelope.CreatedAtUnix, 1767225600);

  auto in = bob.ReceiveInbound(kCtx, bob_.id, out->Envelope);
  ASSERT_TRUE(in) << in.error().Text();
  // The envelope's time is ten minutes ahead of Bob's clock, so he dates the request by his own.
  EXPECT_EQ(in->Stored.CreatedAt, bobClock.Now());

  // Moves Bob's clock on so that the time of the answer differs from the time of arrival. Without
  // the step, a wrong use of the creation time would go unnoticed.
  bobClock.Advance(std::chrono::minutes(3));
  auto accepted = bob.Accept(kCtx, bob_.id, in->Stored.RequestID);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(accepted->Stored.RespondedAt, bobClock.Now());
  EXPECT_EQ(accepted->Envelope.CreatedAtUnix, bobClock.Now().Unix());
  EXPECT_EQ(accepted->Contact.CreatedAt, bobClock.Now());

  // A second request with the same invite, once Bob's clock has passed its expiry.
  auto again = ann.CreateOutbound(kCtx, ann_.id, bobContact_, *invite, "");
  ASSERT_TRUE(again) << again.error().Text();
  // The invite was made at 1767225600 and lasts 86400 seconds, so this is one second past its end.
  // The request is a new one, which keeps the duplicate check from returning before the expiry is
  // judged.
  bobClock.AdvanceTo(Time::FromUnix(1767225600 + 86400 + 1));
  EXPECT_EQ(errorText(bob.ReceiveInbound(kCtx, bob_.id, again->Envelope)), "invite expired");
}

// A resend needs a pending outbound request; without a usable invite it falls back to the
// stored peer fields.
TEST_F(ContactRequestsTest, BuildOutboundEnvelope) {
  // The variants below are copies of this request altered in memory. The store is not involved,
  // because building a resend works on the request passed in.
  const Request pending = annAsksBob().Stored;
  Request withoutInvite = pending;
  withoutInvite.PeerInviteBlob = "norvex://invite/broken";
  Request expired = pending;
  expired.PeerInviteBlob = expiredInviteOf(bob_.id);
  Request inbound = pending;
  inbound.Direction = kDirectionInbound;
  Request answered = pending;
  answered.State = kStateAccepted;
  // Copied from the variant with the broken invite. With a usable invite the peer's details could
  // be taken from there, and the missing field would not be noticed.
  Request noFingerprint = withoutInvite;
  // A single space counts as missing, so the fingerprint is trimmed before it is tested.
  noFingerprint.PeerFingerprint = " ";
  Request noDeviceKey = withoutInvite;
  noDeviceKey.PeerDeviceKey.clear();
  Request noIdentityKey = pending;
  noIdentityKey.PeerInviteBlob = "";
  noIdentityKey.PeerIdentityKey.clear();

  const std::string id = pending.RequestID;
  struct Case {
    const char* name;
    const Request& request;
    std::string want;  // empty: an envelope that Bob takes as this request
  } cases[] = {
      {"pending", pending, ""},
      {"invite broken", withoutInvite, ""},
      {"invite expired", expired, ""},
      {"inbound", inbound, "contact request " + id + " is not a pending outbound request"},
      {"answered", answered, "contact request " + id + " is not a pending outbound request"},
      {"no fingerprint", noFingerprint, "contact request " + id + " is missing peer fingerprint"},
      {"no device key", noDeviceKey, "contact request " + id + " is missing peer keys"},
      {"no identity key", noIdentityKey, "contact request " + id + " is missing peer keys"},
  };
  const std::string before = ann_.snapshot();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resend =
        ann_.requests().BuildOutboundEnvelope(kCtx, ann_.id, c.request, inviteOf(ann_.id));
    // Checked before the outcomes part ways, so it holds for successful resends as well as for
    // refused ones.
    EXPECT_EQ(ann_.snapshot(), before);
    if (!c.want.empty()) {
      EXPECT_EQ(errorText(resend), c.want);
      continue;
    }
    ASSERT_TRUE(resend) << resend.error().Text();
    EXPECT_EQ(resend->Recipient.Fingerprint, bob_.id.Fingerprint);
    EXPECT_EQ(resend->Recipient.DevicePublicKey, bob_.id.Device.PublicKey);
    // The recipient is rebuilt from the request and not looked up in the contact book, and it is
    // not marked verified.
    EXPECT_FALSE(resend->Recipient.Verified);
    // All the variants share one request id. Without clearing Bob's table, the second success
    // would reach him as a duplicate and prove nothing about its content.
    bob_.exec("DELETE FROM contact_requests");
    auto in = bob_.requests().ReceiveInbound(kCtx, bob_.id, resend->Envelope);
    ASSERT_TRUE(in) << in.error().Text();
    EXPECT_EQ(in->Stored.RequestID, id);
  }
}

// Stored times drop the fraction's trailing zeros, so their text sorts ".12Z" before ".1Z" and
// ".5Z" before "Z": the listings order the instants, newest first.
TEST_F(ContactRequestsTest, TimesWithinOneSecondAreListedInTimeOrder) {
  // Row k is updated at kSuffixes[k]; row 4 differs from row 2 only in its creation time.
  const char* kSuffixes[] = {".999999999Z", ".12Z", "Z", ".1Z", "Z"};
  // Written straight to the table, because the service offers no way to choose these times. The
  // rows are inserted out of time order, so insertion order can't pass for the right one.
  for (int k = 0; k < 5; ++k) {
    auto r = ann_.store->Exec(kCtx,
                              "INSERT INTO contact_requests (request_id, direction, "
                              "peer_fingerprint, state, created_at, updated_at) "
                              "VALUES (?, ?, 'fp', ?, ?, ?)",
                              Sprintf("r%d", k), kDirectionOutbound, kStatePending,
                              k == 4 ? "2026-05-22T20:36:13.5Z" : "2026-05-22T20:36:13Z",
                              std::string("2026-05-22T20:36:14") + kSuffixes[k]);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // A failed listing becomes a list holding just the error text, so the comparison fails with the
  // reason in view.
  auto ids = [](const Result<std::vector<Request>>& list) {
    std::vector<std::string> out;
    if (!list) return std::vector<std::string>{list.error().Text()};
    for (const Request& q : *list) out.push_back(q.RequestID);
    return out;
  };
  using V = std::vector<std::string>;
  // Sorted as text, r2 and r4 would lead, since Z sorts after the full stop. By instant they come
  // last with no fraction at all, and between them r4 is first because it was created half a
  // second later.
  struct Case {
    const char* name;
    V got;
    V want;
  } cases[] = {
      {"all", ids(ann_.requests().List(kCtx)), V{"r0", "r1", "r3", "r4", "r2"}},
      {"pending outbound", ids(ann_.requests().ListPendingOutbound(kCtx, 0)),
       V{"r0", "r1", "r3", "r4", "r2"}},
      {"the newest two", ids(ann_.requests().ListPendingOutbound(kCtx, 2)), V{"r0", "r1"}},
  };
  // The case with a limit of 2 also shows that the limit applies after the sorting: cutting first
  // could have dropped r0 or r1.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Rows written by hand: the listings' order and limit, Lookup's trimming, and stored times.
TEST_F(ContactRequestsTest, ListingsAndLookup) {
  // A null respondedAt is stored as NULL and an empty text as such, so the rows cover both ways in
  // which an unset time can appear.
  auto insert = [&](const std::string& id, std::string_view direction, std::string_view state,
                    const std::string& createdAt, const std::string& updatedAt,
                    const char* respondedAt) {
    auto r = ann_.store->Exec(kCtx,
                              "INSERT INTO contact_requests (request_id, direction, "
                              "peer_fingerprint, state, created_at, updated_at, responded_at) "
                              "VALUES (?, ?, 'fp', ?, ?, ?, ?)",
                              id, direction, state, createdAt, updatedAt, respondedAt);
    ASSERT_TRUE(r) << r.error().Text();
  };
  insert("a", kDirectionOutbound, kStatePending, "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z",
         "");
  insert("b", kDirectionOutbound, kStatePending, "2026-01-01T00:00:01Z", "2026-01-02T00:00:00Z",
         nullptr);
  insert("c", kDirectionInbound, kStatePending, "2026-01-01T00:00:00Z", "2026-01-03T00:00:00Z", "");
  insert("d", kDirectionOutbound, kStateAccepted, "2026-01-01T00:00:00Z", "2026-01-04T00:00:00.5Z",
         "2026-01-04T00:00:00.5Z");
  insert("e", kDirectionOutbound, kStatePending, "2026-01-01T00:00:01Z", "2026-01-02T00:00:00Z",
         "");
  // Rows z00 to z69 are updated one minute apart, a year before the others. For example, i = 69
  // gives 69 / 60 = 1 and 69 % 60 = 9, so z69 is updated at 01:09 and is the newest of them.
  for (int i = 0; i < 70; ++i) {
    insert(Sprintf("z%02d", i), kDirectionOutbound, kStatePending, "2025-01-01T00:00:00Z",
           Sprintf("2025-01-01T%02d:%02d:00Z", i / 60, i % 60), "");
  }
  auto ids = [](const Result<std::vector<Request>>& list, size_t n) {
    std::vector<std::string> out;
    if (!list) return std::vector<std::string>{list.error().Text()};
    for (size_t i = 0; i < list->size() && i < n; ++i) out.push_back((*list)[i].RequestID);
    return out;
  };
  auto all = ann_.requests().List(kCtx);
  ASSERT_TRUE(all) << all.error().Text();
  // Five rows inserted by name and 70 from the loop.
  EXPECT_EQ(all->size(), 75u);
  // The update time decides first, which puts d and c in front. Then e, b and a share one update
  // time: a was created a second earlier and goes last, and e and b, equal in both times, are
  // ordered by id from high to low.
  EXPECT_EQ(ids(all, 6), (std::vector<std::string>{"d", "c", "e", "b", "a", "z69"}));
  EXPECT_EQ(ids(ann_.requests().ListPendingOutbound(kCtx, 2), 9),
            (std::vector<std::string>{"e", "b"}));
  for (int limit : {0, -1}) {
    auto pending = ann_.requests().ListPendingOutbound(kCtx, limit);
    ASSERT_TRUE(pending) << pending.error().Text();
    EXPECT_EQ(pending->size(), 64u);
    // Of the 73 pending outbound rows the default limit keeps 64. The first three are e, b and a,
    // which leaves 61 places for z69 down to z09.
    EXPECT_EQ(pending->back().RequestID, "z09");
  }

  // Unset responded times, written empty or left NULL, read back unset.
  for (const char* id : {"a", " b\t"}) {
    auto r = ann_.requests().Lookup(kCtx, id);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->RespondedAt);
    EXPECT_EQ(r->CreatedAt.FormatRFC3339Nano(),
              id[0] == 'a' ? "2026-01-01T00:00:00Z" : "2026-01-01T00:00:01Z");
  }
  auto d = ann_.requests().Lookup(kCtx, "d");
  ASSERT_TRUE(d) << d.error().Text();
  // Compared as an instant and with its half second, so the fraction must survive the reading.
  EXPECT_EQ(d->RespondedAt, ParseRFC3339("2026-01-04T00:00:00.5Z").value());
  auto missing = ann_.requests().Lookup(kCtx, " nope ");
  // The lookup uses the trimmed id, but the message quotes the id as given, hence the two spaces
  // before it and the one after.
  EXPECT_EQ(errorText(missing), "unknown contact request  nope ");
  // The store's own error stays inside the wrapped one, so a caller can recognise an unknown
  // request without comparing texts.
  EXPECT_TRUE(IsError(missing.error(), sqlite::ErrNoRows));

  // A row whose time does not parse fails the listings whole and its lookup.
  struct Case {
    const char* column;
  } cases[] = {{"created_at"}, {"updated_at"}, {"responded_at"}};
  // The row a is pending and outbound, so the bad time lies in the path of both listings. One such
  // row fails the whole list, and no shortened list is returned.
  for (auto& c : cases) {
    SCOPED_TRACE(c.column);
    ann_.exec(Sprintf("UPDATE contact_requests SET %s = 'later' WHERE request_id = 'a'", c.column));
    const std::string want = Sprintf(
        "parse contact request %s: parsing time \"later\" as "
        "\"2006-01-02T15:04:05.999999999Z07:00\": cannot parse \"later\" as \"2006\"",
        c.column);
    EXPECT_EQ(errorText(ann_.requests().List(kCtx)), want);
    EXPECT_EQ(errorText(ann_.requests().ListPendingOutbound(kCtx, 0)), want);
    EXPECT_EQ(errorText(ann_.requests().Lookup(kCtx, "a")), "lookup contact request: " + want);
    // Puts a valid time back, so the next case fails on its own column and not on the one damaged
    // before.
    ann_.exec(
        Sprintf("UPDATE contact_requests SET %s = '2026-01-01T00:00:00Z' WHERE "
                "request_id = 'a'",
                c.column));
  }
}

// Every field a listing shows moves the stamp, even when the update time stays: a reader that
// keeps an earlier List while the stamp holds would show a stale request otherwise.
TEST_F(ContactRequestsTest, TheStampMovesWithEveryListedChange) {
  // Ann's store holds just this request while the updates run, so their SQL needs no condition on
  // the id.
  annAsksBob("first note");
  auto stamp = [&] {
    auto s = ann_.requests().ListStamp(kCtx);
    EXPECT_TRUE(s) << s.error().Text();
    return s.value_or(0);
  };
  uint64_t last = stamp();
  // The stamp must depend on the stored rows alone. If it varied between two calls without a
  // change, a reader could not keep an earlier list.
  EXPECT_EQ(stamp(), last) << "nothing changed";
  // The changes add up: each case starts from the rows the one before it left. The SQL leaves the
  // update time alone except in the case about it, so a stamp built from that time alone would
  // fail.
  struct Case {
    const char* name;
    std::string sql;
  } cases[] = {
      {"direction", "UPDATE contact_requests SET direction = 'inbound'"},
      {"fingerprint", "UPDATE contact_requests SET peer_fingerprint = 'other'"},
      {"nickname", "UPDATE contact_requests SET peer_nickname = 'Renamed'"},
      {"description", "UPDATE contact_requests SET peer_description = 'bio'"},
      {"age", "UPDATE contact_requests SET peer_age = 41"},
      {"note", "UPDATE contact_requests SET note = 'second note'"},
      {"state", "UPDATE contact_requests SET state = 'rejected'"},
      {"created", "UPDATE contact_requests SET created_at = '2020-01-01T00:00:00Z'"},
      {"updated", "UPDATE contact_requests SET updated_at = '2020-01-01T00:00:01Z'"},
      {"responded", "UPDATE contact_requests SET responded_at = '2020-01-01T00:00:02Z'"},
      {"a new request",
       "INSERT INTO contact_requests (request_id, direction, peer_fingerprint, state, "
       "created_at, updated_at) VALUES ('added', 'inbound', 'fp', 'pending', "
       "'2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z')"},
      {"a removed request", "DELETE FROM contact_requests WHERE request_id = 'added'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ann_.exec(c.sql);
    const uint64_t now = stamp();
    EXPECT_NE(now, last);
    // The next case is compared with this stamp and not with the first, so each change has to move
    // it by itself.
    last = now;
  }

  // An answer through the service moves it too.
  const Request inbound = annAsksBobAndBobReceives().second;
  auto before = bob_.requests().ListStamp(kCtx);
  ASSERT_TRUE(before) << before.error().Text();
  ASSERT_TRUE(bob_.requests().Reject(kCtx, bob_.id, inbound.RequestID));
  auto after = bob_.requests().ListStamp(kCtx);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_NE(*after, *before);
}

// What a request stores while pending: the empty text, not NULL, for the responded time.
TEST_F(ContactRequestsTest, PendingRequestStoresEmptyRespondedAt) {
  const std::string id = annAsksBob("  note ").Stored.RequestID;
  // quote() returns two single quotes for an empty text and the word NULL for a NULL, which a
  // plain read of the column might not tell apart.
  auto row = ann_.store->QueryRow(kCtx,
                                  "SELECT quote(responded_at), note, length(request_id) FROM "
                                  "contact_requests WHERE request_id = ?",
                                  id);
  ASSERT_TRUE(row) << row.error().Text();
  std::string responded, note;
  int64_t length = 0;
  ASSERT_TRUE(row->Scan(responded, note, length));
  EXPECT_EQ(responded, "''");
  EXPECT_EQ(note, "note");
  // The length as stored agrees with the 16 characters of the id that was returned, so the column
  // holds nothing extra.
  EXPECT_EQ(length, 16);
  // Every call makes a new request, also to the same peer with the same note.
  EXPECT_NE(annAsksBob("  note ").Stored.RequestID, id);
}

}  // namespace
}  // namespace norvex::contactrequests
