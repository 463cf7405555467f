/*
 * Runs the direct-message service over two stores, Ann's and Bob's, that hold each other as
 * contacts. In the usual path SendDirect stores a message on one side and returns its sealed
 * envelope, and the test hands that envelope straight to ReceiveDirect on the other, with no
 * transport between. Results are then checked through the listings, the lookup by id and raw row
 * counts, so that a wrong return value and a wrong row both show. States that the service does not
 * produce by itself, such as a time that does not parse or a roster with foreign keys, are written
 * with SQL first. What one call leaves for the next is held in the stores, so the order of sends,
 * SQL and reads within a test matters.
 */
#include "norvex/messages/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/test_util.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/messages/messages_test_util.h"

namespace norvex::messages {
namespace {

using protocol::DirectMessageEnvelope;
using testing::CountRows;
using testing::Profile;

// Turns an envelope into one string, so that two can be compared at once and a mismatch prints in
// full. The encoding's result is taken unchecked, so this suits only envelopes that are known to
// encode.
std::string jsonOf(const DirectMessageEnvelope& e) {
  return CanonicalJSON(protocol::ToJSON(e)).value();
}

// Every field as it is held, bytes unchanged, which the canonical text would not show.
std::vector<std::string> fieldsOf(const DirectMessageEnvelope& e) {
  // The order only has to be the same for both sides of a comparison. A field added to the
  // envelope has to be added here too, or a decoder that gets it wrong goes unnoticed.
  return {Sprintf("%d", e.Version),
          e.Type,
          e.SenderFingerprint,
          e.SenderDeviceID,
          e.SenderIdentityKey,
          e.SenderDeviceKey,
          e.RecipientFingerprint,
          Sprintf("%d", e.CreatedAtUnix),
          e.Nonce,
          e.Ciphertext,
          e.Signature};
}

// GoogleTest builds a new fixture object for each test, and the tests rely on that: they expect
// exact row counts, delete whole tables and rewrite columns without putting anything back.
class MessagesTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, which is why the tests use ann_ and
  // bob_ without a null check.
  void SetUp() override {
    auto ann = testing::OpenProfile("ann", 0x11);
    ASSERT_TRUE(ann) << ann.error().Text();
    ann_ = std::move(*ann);
    auto bob = testing::OpenProfile("bob", 0x22);
    ASSERT_TRUE(bob) << bob.error().Text();
    bob_ = std::move(*bob);
    // Both directions are needed: a send resolves Bob in Ann's book, and a receive looks Ann up in
    // Bob's.
    ASSERT_TRUE(testing::Introduce(*ann_, *bob_));
  }

  // Each call gives a new Service over the same store and storage key. Tests that need a clock of
  // their own construct the Service directly instead.
  Service annService() { return New(*ann_->Store, ann_->StorageKey); }
  Service bobService() { return New(*bob_->Store, bob_->StorageKey); }

  // What Ann's book says about Bob, as a sender would resolve it.
  contacts::Contact bobForAnn() {
    auto c =
        GetConversationContact(kCtx, *ann_->Store, ann_->StorageKey, bob_->Identity.Fingerprint);
    // The check does not stop the test, since ASSERT works only in functions that return void.
    // After a failure the caller goes on with an empty contact.
    EXPECT_TRUE(c) << c.error().Text();
    return c.value_or(contacts::Contact{});
  }

  // Seals the text and stores it on Ann's side only; Bob's store is untouched until a test passes
  // the envelope to ReceiveDirect. A failed send is recorded and gives an empty message, so errors
  // that follow it in the output are usually its consequences.
  StoredMessage send(std::string_view text) {
    auto m = annService().SendDirect(kCtx, ann_->Identity, bobForAnn(), text);
    EXPECT_TRUE(m) << m.error().Text();
    return m.value_or(StoredMessage{});
  }

  // The ASSERT leaves this helper only, so the calling test runs on after a failed statement.
  // Nothing is bound here: values have to stand in the SQL text itself, and those that need
  // binding go through Exec directly.
  void exec(sqlite::Store& store, const std::string& sql) {
    auto r = store.Exec(kCtx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  int64_t count(sqlite::Store& store, std::string_view table) {
    auto n = CountRows(store, table);
    EXPECT_TRUE(n) << n.error().Text();
    // A row count cannot be -1, so a failed query also fails the comparison at the caller.
    return n.value_or(-1);
  }

  // Writes a roster row past the service, so that a test can pin keys that contradict the contact
  // book or, with empty bytes, no keys at all. The creation time is fixed and only updatedAt
  // varies, so updatedAt alone makes one row newer than another. Tests also expect the fixed time
  // back as the contact's CreatedAt.
  void pinMember(sqlite::Store& store, const std::string& channel, const std::string& fingerprint,
                 const std::string& nickname, const Bytes& identityKey, const Bytes& deviceKey,
                 const std::string& updatedAt) {
    auto r = store.Exec(kCtx,
                        "INSERT INTO channel_members (channel_id, fingerprint, nickname, role, "
                        "identity_public_key, device_public_key, created_at, updated_at) "
                        "VALUES (?, ?, ?, 'member', ?, ?, '2026-01-01T00:00:00Z', ?)",
                        channel, fingerprint, nickname, identityKey, deviceKey, updatedAt);
    ASSERT_TRUE(r) << r.error().Text();
  }

  std::unique_ptr<Profile> ann_;
  std::unique_ptr<Profile> bob_;
};

// The bodies of a listing, in its order.
std::vector<std::string> bodies(const Result<std::vector<StoredMessage>>& r) {
  std::vector<std::string> out;
  EXPECT_TRUE(r) << r.error().Text();
  // A failed listing counts as an empty one here; the check above has already failed the test, and
  // reading the result would be invalid.
  if (r) {
    for (const auto& m : *r) out.push_back(m.BodyPlaintext);
  }
  return out;
}

// Meant for two readings of one stored row. The row ID, direction and conversation are compared
// too, so Ann's and Bob's copies of the same message would not pass. Envelopes are compared by
// their canonical text.
void expectSameMessage(const StoredMessage& got, const StoredMessage& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.MessageID, want.MessageID);
  EXPECT_EQ(got.ConversationID, want.ConversationID);
  EXPECT_EQ(got.Direction, want.Direction);
  EXPECT_EQ(got.SenderFingerprint, want.SenderFingerprint);
  EXPECT_EQ(got.RecipientFingerprint, want.RecipientFingerprint);
  EXPECT_EQ(got.BodyPlaintext, want.BodyPlaintext);
  EXPECT_EQ(jsonOf(got.Envelope), jsonOf(want.Envelope));
  EXPECT_EQ(got.CreatedAt, want.CreatedAt);
  EXPECT_EQ(got.DeliveryState, want.DeliveryState);
  EXPECT_EQ(got.AttemptCount, want.AttemptCount);
  EXPECT_EQ(got.LastAttemptAt, want.LastAttemptAt);
  EXPECT_EQ(got.AckedAt, want.AckedAt);
  EXPECT_EQ(got.DeliveredVia, want.DeliveredVia);
  EXPECT_EQ(got.LastError, want.LastError);
}

TEST_F(MessagesTest, SendThenReceiveStoresBothSides) {
  // This service was given no clock of the test's making, so the creation time can only be
  // bounded: it has to lie between this reading and one taken after the send.
  const Time before = Time::Now();
  const StoredMessage sent = send("hello <Bob> & all ✓");
  EXPECT_GT(sent.ID, 0);
  // The id is computed from the envelope, so the receiver arrives at the same id without being
  // told it. The checks on Bob's side below depend on this.
  EXPECT_EQ(sent.MessageID, MessageID(sent.Envelope).value());
  EXPECT_EQ(sent.MessageID.size(), 64u);
  // Each side files the message under the other party's fingerprint: Bob's here, and Ann's in
  // Bob's copy. The sender and recipient fields are the same in both copies.
  EXPECT_EQ(sent.ConversationID, bob_->Identity.Fingerprint);
  EXPECT_EQ(sent.Direction, kDirectionOutbound);
  EXPECT_EQ(sent.SenderFingerprint, ann_->Identity.Fingerprint);
  EXPECT_EQ(sent.RecipientFingerprint, bob_->Identity.Fingerprint);
  EXPECT_EQ(sent.BodyPlaintext, "hello <Bob> & all ✓");
  EXPECT_EQ(sent.DeliveryState, kStatePending);
  EXPECT_EQ(sent.AttemptCount, 0);
  EXPECT_TRUE(sent.LastAttemptAt.IsZero());
  EXPECT_TRUE(sent.AckedAt.IsZero());
  EXPECT_GE(sent.CreatedAt, before);
  EXPECT_LE(sent.CreatedAt, Time::Now());

  auto listed = annService().ListConversation(kCtx, bob_->Identity.Fingerprint);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  // The value that SendDirect returned has to equal what the store gives back, including the row
  // ID and the full creation time, so nothing may be lost or rounded on the way in.
  expectSameMessage(listed->front(), sent);

  auto got = bobService().ReceiveDirect(kCtx, bob_->Identity, sent.Envelope);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->Duplicate);
  EXPECT_EQ(got->Peer.Fingerprint, ann_->Identity.Fingerprint);
  EXPECT_EQ(got->Peer.Nickname, "ann");
  const StoredMessage& in = got->Message;
  EXPECT_EQ(in.MessageID, sent.MessageID);
  EXPECT_EQ(in.ConversationID, ann_->Identity.Fingerprint);
  EXPECT_EQ(in.Direction, kDirectionInbound);
  EXPECT_EQ(in.SenderFingerprint, ann_->Identity.Fingerprint);
  EXPECT_EQ(in.RecipientFingerprint, bob_->Identity.Fingerprint);
  EXPECT_EQ(in.BodyPlaintext, sent.BodyPlaintext);
  EXPECT_EQ(in.DeliveryState, kStateReceived);
  // The inbound time comes from the envelope, which carries whole seconds. Comparing with
  // sent.CreatedAt would fail whenever the send fell on a fraction of a second.
  EXPECT_EQ(in.CreatedAt, Time::FromUnix(sent.Envelope.CreatedAtUnix));

  auto looked = bobService().LookupMessageByID(kCtx, sent.MessageID);
  ASSERT_TRUE(looked) << looked.error().Text();
  ASSERT_TRUE(looked->has_value());
  // The lookup nests an optional in a Result, hence the two dereferences: the first needs success,
  // the second a row that was found.
  expectSameMessage(**looked, in);
  auto bobSide = bobService().ListConversation(kCtx, ann_->Identity.Fingerprint);
  ASSERT_TRUE(bobSide) << bobSide.error().Text();
  ASSERT_EQ(bobSide->size(), 1u);
  expectSameMessage(bobSide->front(), in);

  // The same text again is another envelope with another id.
  const StoredMessage again = send("hello <Bob> & all ✓");
  EXPECT_NE(again.MessageID, sent.MessageID);
  EXPECT_EQ(count(*ann_->Store, "message_delivery"), 2);
}

// A repeat is answered from the store without opening it again, even when the keys of the
// moment would refuse it.
TEST_F(MessagesTest, RepeatedEnvelopeIsADuplicateAndWritesNothing) {
  const StoredMessage sent = send("once");
  auto first = bobService().ReceiveDirect(kCtx, bob_->Identity, sent.Envelope);
  ASSERT_TRUE(first) << first.error().Text();
  // Bob's own keys are pinned here under Ann's fingerprint. Pinned keys win over the contact book,
  // so opening the envelope again would now fail its signature check. The second receive can
  // succeed only if the stored id is found before the peer's keys matter.
  pinMember(*bob_->Store, "c1", ann_->Identity.Fingerprint, "ann", bob_->Identity.IdentityPublicKey,
            bob_->Identity.Device.PublicKey, "2026-02-01T00:00:00Z");

  auto second = bobService().ReceiveDirect(kCtx, bob_->Identity, sent.Envelope);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(second->Duplicate);
  expectSameMessage(second->Message, first->Message);
  EXPECT_EQ(count(*bob_->Store, "messages"), 1);
  EXPECT_EQ(count(*bob_->Store, "message_delivery"), 1);
}

// Two threads receive the same 20 envelopes, which makes 40 calls. For each envelope one call has
// to store it and the other has to report a duplicate, whichever thread comes first; a call that
// loses the race must not end in an error.
TEST_F(MessagesTest, ConcurrentReceivesOfOneEnvelopeStoreItOnce) {
  constexpr int kEnvelopes = 20;
  std::vector<DirectMessageEnvelope> envelopes;
  for (int i = 0; i < kEnvelopes; ++i) envelopes.push_back(send(Sprintf("m%d", i)).Envelope);

  // Both threads add to these counters, so they are atomic. They are compared only after both
  // joins, when the totals are final.
  std::atomic<int> fresh = 0, duplicates = 0, failures = 0;
  auto receiveAll = [&] {
    for (const auto& e : envelopes) {
      // Each call makes its own Service, so the threads share nothing but Bob's store and
      // identity, and it is the store that has to settle the race.
      auto r = bobService().ReceiveDirect(kCtx, bob_->Identity, e);
      if (!r) {
        ++failures;
      } else if (r->Duplicate) {
        ++duplicates;
      } else {
        ++fresh;
      }
    }
  };
  // Both threads run the same loop in the same order, which keeps them near the same envelope at
  // the same time and so makes collisions likely.
  std::thread direct(receiveAll), mailbox(receiveAll);
  direct.join();
  mailbox.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(fresh, kEnvelopes);
  EXPECT_EQ(duplicates, kEnvelopes);
  EXPECT_EQ(count(*bob_->Store, "messages"), kEnvelopes);
  EXPECT_EQ(count(*bob_->Store, "message_delivery"), kEnvelopes);
  auto listed = bobService().ListConversation(kCtx, ann_->Identity.Fingerprint);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->size(), static_cast<size_t>(kEnvelopes));
  // A message row without its delivery record is listed with an empty MessageID, so this catches a
  // receive that stored only one of its two rows.
  for (const auto& m : *listed) EXPECT_FALSE(m.MessageID.empty());
}

// A delivery record of the id that has lost its message row still marks the envelope as taken
// in: the insert's conflict reports a duplicate and leaves no message row behind. Inside a
// caller's transaction only the receive's own rows are undone; what the caller wrote stays.
TEST_F(MessagesTest, ConflictingDeliveryRecordIsADuplicate) {
  const StoredMessage sent = send("orphaned");
  // Bob has no messages yet, so row 999 does not exist and the record stands alone. Its id is that
  // of the envelope received below.
  auto r = bob_->Store->Exec(kCtx,
                             "INSERT INTO message_delivery (message_id, message_row_id, "
                             "conversation_id, direction, state, created_at) "
                             "VALUES (?, 999, ?, 'inbound', 'received', '2026-01-01T00:00:00Z')",
                             sent.MessageID, ann_->Identity.Fingerprint);
  ASSERT_TRUE(r) << r.error().Text();
  // The order counts, because the reply written in the second round stays in the store. The round
  // on the store has to run first to see Bob's messages table empty.
  for (const bool inTx : {false, true}) {
    SCOPED_TRACE(inTx ? "inside the caller's transaction" : "on the store");
    // Declared outside the lambda so that the receive's result outlives the transaction. The
    // lambda returns success whatever the receive gave, so the transaction is not rolled back on
    // its account, and the result is checked afterwards.
    Result<ReceivedMessage> got;
    if (inTx) {
      auto done = sqlite::Conn(*bob_->Store).InTx(kCtx, [&](sqlite::Conn db) -> Result<void> {
        auto ann = GetConversationContact(kCtx, db, bob_->StorageKey, ann_->Identity.Fingerprint);
        if (!ann) return Fail(ann.error());
        // The service is built on the transaction's connection, as is the one for the receive
        // below. That puts the reply among the caller's uncommitted writes, which undoing the
        // receive must not take along.
        auto reply =
            New(db, bob_->StorageKey).SendDirect(kCtx, bob_->Identity, *ann, "written before");
        if (!reply) return Fail(reply.error());
        got = New(db, bob_->StorageKey).ReceiveDirect(kCtx, bob_->Identity, sent.Envelope);
        return {};
      });
      ASSERT_TRUE(done) << done.error().Text();
    } else {
      got = bobService().ReceiveDirect(kCtx, bob_->Identity, sent.Envelope);
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->Duplicate);
    EXPECT_EQ(got->Message.MessageID, sent.MessageID);
    // On the store there is no message row and only the planted record. In the transaction the
    // reply adds one message and one record, giving 1 and 2. A leftover row from the receive would
    // raise the first number, and an undo that reached too far would lower both.
    EXPECT_EQ(count(*bob_->Store, "messages"), inTx ? 1 : 0);
    EXPECT_EQ(count(*bob_->Store, "message_delivery"), inTx ? 2 : 1);
  }
}

// The expected texts also fix the order of the checks: version, type, recipient, sender, then
// signature. Each case changes one copy of a genuine envelope, and none may leave a row behind.
TEST_F(MessagesTest, ReceiveRefusesBadEnvelopes) {
  const StoredMessage sent = send("genuine");
  const DirectMessageEnvelope good = sent.Envelope;
  auto stranger = testing::OpenProfile("carol", 0x33);
  ASSERT_TRUE(stranger) << stranger.error().Text();
  // The introduction is one-sided: Carol gets Bob as a contact so that she can seal to him, while
  // Bob's store knows nothing of her. Her envelope is therefore well formed and fails only on the
  // unknown sender.
  ASSERT_TRUE(testing::AddContact(**stranger, *bob_));
  auto fromStranger =
      crypto::SealDirect((*stranger)->Identity,
                         GetConversationContact(kCtx, *(*stranger)->Store, (*stranger)->StorageKey,
                                                bob_->Identity.Fingerprint)
                             .value(),
                         AsBytes("who is this"));
  ASSERT_TRUE(fromStranger) << fromStranger.error().Text();

  // The ciphertext case puts 'B' at index 3 if an 'A' is there and 'A' otherwise, so the text is
  // sure to differ. Like the time moved by one second, the change is reported as a signature
  // failure, so both fields are covered by the signature.
  struct Case {
    const char* name;
    std::function<void(DirectMessageEnvelope&)> change;
    std::string want;
  } cases[] = {
      {"version 2 before type",
       [](auto& e) {
         // Both fields are wrong, so the text that comes back shows which is checked first. The
         // type alone is covered by a later case.
         e.Version = 2;
         e.Type = "x";
       },
       "unsupported direct message version 2"},
      {"version 0", [](auto& e) { e.Version = 0; }, "unsupported direct message version 0"},
      {"other type", [](auto& e) { e.Type = "contact_request"; },
       "unexpected message type \"contact_request\""},
      {"other recipient before sender",
       [&](auto& e) {
         // Two faults again: were the sender looked up first, the error would speak of an unknown
         // contact instead of the recipient.
         e.RecipientFingerprint = ann_->Identity.Fingerprint;
         e.SenderFingerprint = "nobody";
       },
       Sprintf("message recipient %s does not match local identity", ann_->Identity.Fingerprint)},
      {"unknown sender", [&](auto& e) { e = *fromStranger; },
       Sprintf("unknown contact %s", (*stranger)->Identity.Fingerprint)},
      {"bad signature", [](auto& e) { e.CreatedAtUnix += 1; },
       "envelope signature verification failed"},
      {"tampered ciphertext", [](auto& e) { e.Ciphertext[3] = e.Ciphertext[3] == 'A' ? 'B' : 'A'; },
       "envelope signature verification failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one case's change cannot leak into the next or into the
    // genuine envelope used at the end.
    DirectMessageEnvelope e = good;
    c.change(e);
    auto r = bobService().ReceiveDirect(kCtx, bob_->Identity, e);
    EXPECT_EQ(errorText(r), c.want);
    EXPECT_EQ(count(*bob_->Store, "messages"), 0);
    EXPECT_EQ(count(*bob_->Store, "message_delivery"), 0);
  }
  // The genuine envelope is still taken in afterwards.
  auto ok = bobService().ReceiveDirect(kCtx, bob_->Identity, good);
  // Had a refused envelope left a record under the genuine id, this receive would come back as a
  // duplicate.
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_FALSE(ok->Duplicate);
}

TEST_F(MessagesTest, ListConversationOrderAndMessagesWithoutRecord) {
  const std::string fp = bob_->Identity.Fingerprint;
  // Stored texts sort as text: a whole second comes after the fractions of the same second.
  const char* times[] = {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00.5Z",
                         "2026-03-01T09:59:59.999Z", "2026-03-01T10:00:00.25Z"};
  // The times are inserted out of order, so neither the row order nor its reverse gives the
  // expected listing. Each body repeats its time, which lets the bodies alone show the order.
  for (const char* t : times) {
    auto r = ann_->Store->Exec(kCtx,
                               "INSERT INTO messages (conversation_id, direction, "
                               "sender_fingerprint, recipient_fingerprint, body_plaintext, "
                               "body_ciphertext, created_at) VALUES (?, 'outbound', ?, ?, ?, "
                               "NULL, ?)",
                               fp, ann_->Identity.Fingerprint, fp, t, t);
    ASSERT_TRUE(r) << r.error().Text();
  }
  auto listed = annService().ListConversation(kCtx, fp);
  ASSERT_TRUE(listed) << listed.error().Text();
  std::vector<std::string> order;
  for (const auto& m : *listed) {
    order.push_back(m.BodyPlaintext);
    // The rows were inserted without a delivery record and with a NULL envelope. The listing has
    // to keep them and leave the fields that come from those sources at their defaults.
    EXPECT_EQ(m.MessageID, "");
    EXPECT_EQ(m.DeliveryState, "");
    EXPECT_EQ(m.AttemptCount, 0);
    EXPECT_EQ(m.Envelope.Version, 0);
  }
  // In text order '.' comes before 'Z', so 10:00:00.25Z and 10:00:00.5Z precede 10:00:00Z, though
  // as an instant the whole second is earlier. The 09:59:59.999Z row comes first either way.
  EXPECT_EQ(order, (std::vector<std::string>{"2026-03-01T09:59:59.999Z", "2026-03-01T10:00:00.25Z",
                                             "2026-03-01T10:00:00.5Z", "2026-03-01T10:00:00Z"}));
  // Without a record a message is in no delivery query.
  EXPECT_EQ(annService().ListUndeliveredOutbound(kCtx, 0).value().size(), 0u);
  EXPECT_EQ(annService().ListRetryableOutbound(kCtx, Time(), 5, 0).value().size(), 0u);
  // Ann is the sender in all four rows, yet a conversation is found by the peer it is filed under
  // and not by who took part, so her own fingerprint lists nothing.
  auto other = annService().ListConversation(kCtx, ann_->Identity.Fingerprint);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_TRUE(other->empty());
}

// What a search of the texts reads: the inbound messages only, each with its row, in the
// conversation's order turned round, so a whole second still counts as later than the fractions
// of its second. The conversation's last row rises with every message stored, either way and
// whatever its time.
TEST_F(MessagesTest, InboundTextsComeNewestFirst) {
  const std::string fp = bob_->Identity.Fingerprint;
  // A conversation without messages gives 0 and not an error. The rows inserted below have to give
  // larger numbers.
  EXPECT_EQ(annService().LastRowID(kCtx, fp).value(), 0);
  const std::pair<const char*, const char*> rows[] = {
      {"inbound", "2026-03-01T10:00:00Z"},    {"outbound", "2026-03-01T10:00:00.7Z"},
      {"inbound", "2026-03-01T10:00:00.5Z"},  {"inbound", "2026-03-01T09:59:59.999Z"},
      {"inbound", "2026-03-01T10:00:00.25Z"},
  };
  std::map<std::string, int64_t> rowOf;
  int64_t last = 0;
  for (const auto& [direction, t] : rows) {
    // Bob is written as the sender of the outbound row too. Only the direction column sets that
    // row apart, so a query that filtered by sender would let it through and fail the order check
    // below.
    auto r = ann_->Store->Exec(kCtx,
                               "INSERT INTO messages (conversation_id, direction, "
                               "sender_fingerprint, recipient_fingerprint, body_plaintext, "
                               "body_ciphertext, created_at) VALUES (?, ?, ?, ?, ?, NULL, ?)",
                               fp, std::string(direction), fp, ann_->Identity.Fingerprint,
                               std::string(t), std::string(t));
    ASSERT_TRUE(r) << r.error().Text();
    auto now = annService().LastRowID(kCtx, fp);
    ASSERT_TRUE(now) << now.error().Text();
    // The times in the list go up and down, while the last row has to rise at each insert, the
    // outbound one included. An answer taken from the row with the latest time would fail here.
    EXPECT_GT(*now, last) << t;
    last = *now;
    rowOf[t] = *now;
  }
  auto texts = annService().ListInboundTextsNewestFirst(kCtx, fp);
  ASSERT_TRUE(texts) << texts.error().Text();
  std::vector<std::string> order;
  for (const auto& t : *texts) {
    EXPECT_EQ(t.SenderFingerprint, fp);
    // The body is the row's time, which finds the ID noted at the insert. This checks that each
    // text comes with its own row and not a neighbour's.
    EXPECT_EQ(t.ID, rowOf[t.BodyPlaintext]) << t.BodyPlaintext;
    order.push_back(t.BodyPlaintext);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"2026-03-01T10:00:00Z", "2026-03-01T10:00:00.5Z",
                                      "2026-03-01T10:00:00.25Z", "2026-03-01T09:59:59.999Z"}));
  EXPECT_TRUE(annService().ListInboundTextsNewestFirst(kCtx, "nobody").value().empty());
  EXPECT_EQ(annService().LastRowID(kCtx, "nobody").value(), 0);
  // Listing the texts must not move the last row; it still has to be the one seen after the final
  // insert.
  EXPECT_EQ(annService().LastRowID(kCtx, fp).value(), last) << "a read changes nothing";
}

// Stored times drop the fraction's trailing zeros, so their text sorts ".12Z" before ".1Z":
// fractions go by their instant. In a conversation a whole second (an inbound message carries
// only the second it was sent in) stays after the fractions of its second; the delivery lists
// hold local times only and order plain instants.
TEST_F(MessagesTest, TimesWithinOneSecondAreListedInTimeOrder) {
  auto svc = annService();
  // Message k is stored at kSuffixes[k].
  const char* kSuffixes[] = {".999999999Z", ".12Z", "Z", ".1Z"};
  for (int k = 0; k < 4; ++k) {
    const StoredMessage m = send(Sprintf("m%d", k));
    // A real send gives the message its delivery record, which the retry lists need; then the time
    // in the messages table alone is rewritten. The record's own times stay in sending order, m0
    // to m3, so a list ordered by them would fail.
    exec(*ann_->Store, Sprintf("UPDATE messages SET created_at = '2026-05-22T20:36:14%s' WHERE "
                               "id = %d",
                               kSuffixes[k], m.ID));
  }
  using V = std::vector<std::string>;
  // As instants the order is m2 at 14.0, m3 at .1, m1 at .12 and m0 at .999999999, which the
  // delivery lists have to give. The conversation moves the whole second m2 to the end and keeps
  // the rest. Plain text order would put m1 before m3, since '2' sorts before 'Z'. The cases with
  // a batch of 1 show that the limit applies after the ordering.
  struct Case {
    const char* name;
    V got;
    V want;
  } cases[] = {
      {"conversation", bodies(svc.ListConversation(kCtx, bob_->Identity.Fingerprint)),
       V{"m3", "m1", "m0", "m2"}},
      {"retryable", bodies(svc.ListRetryableOutbound(kCtx, Time(), 3, 0)),
       V{"m2", "m3", "m1", "m0"}},
      {"first retryable", bodies(svc.ListRetryableOutbound(kCtx, Time(), 3, 1)), V{"m2"}},
      {"undelivered", bodies(svc.ListUndeliveredOutbound(kCtx, 0)), V{"m2", "m3", "m1", "m0"}},
      {"first undelivered", bodies(svc.ListUndeliveredOutbound(kCtx, 1)), V{"m2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(MessagesTest, DeliveryUpdatesSetTheirStateWhateverWasThereButDelivered) {
  const StoredMessage m = send("track me");
  // The first time carries a quarter second, so the comparisons with it also show that fractions
  // survive storage. It is earlier than t2, which matters when MarkDelivered is called with it
  // last.
  const Time t1 = Time::FromUnix(1767225600, 250000000);
  const Time t2 = Time::FromUnix(1767225700);
  auto svc = annService();
  // Reads the row again at each call, so that the checks see what was stored and not an earlier
  // copy.
  auto state = [&] {
    auto got = svc.LookupMessageByID(kCtx, m.MessageID);
    EXPECT_TRUE(got && got->has_value());
    return got && *got ? **got : StoredMessage{};
  };

  ASSERT_TRUE(svc.RecordDeliveryAttempt(kCtx, m.MessageID, t1));
  // A failure sets the state and the error text but does not count as another try: one attempt
  // followed by its failure leaves AttemptCount at 1.
  ASSERT_TRUE(svc.MarkDeliveryFailed(kCtx, m.MessageID, "dial peer: connection refused"));
  StoredMessage s = state();
  EXPECT_EQ(s.DeliveryState, kStateFailed);
  EXPECT_EQ(s.AttemptCount, 1);
  EXPECT_EQ(s.LastAttemptAt, t1);
  EXPECT_EQ(s.LastError, "dial peer: connection refused");

  // A new attempt clears the last error, so a message on its way does not show the failure of the
  // try before.
  ASSERT_TRUE(svc.RecordDeliveryAttempt(kCtx, m.MessageID, t2));
  s = state();
  EXPECT_EQ(s.DeliveryState, kStateDelivering);
  EXPECT_EQ(s.AttemptCount, 2);
  EXPECT_EQ(s.LastAttemptAt, t2);
  EXPECT_EQ(s.LastError, "");

  // The white space around the route is dropped before it is stored, so the reading below gives
  // the bare word.
  ASSERT_TRUE(svc.MarkDeliveredVia(kCtx, m.MessageID, t2, "  mailbox_receipt\n"));
  s = state();
  EXPECT_EQ(s.DeliveryState, kStateDelivered);
  EXPECT_EQ(s.AckedAt, t2);
  EXPECT_EQ(s.DeliveredVia, "mailbox_receipt");

  // A second acknowledgement overwrites the first, even with an earlier time: AckedAt goes back
  // from t2 to t1 and the route becomes direct_ack. Only attempts and failures are held off by the
  // delivered state.
  ASSERT_TRUE(svc.MarkDelivered(kCtx, m.MessageID, t1));
  s = state();
  EXPECT_EQ(s.DeliveredVia, "direct_ack");
  EXPECT_EQ(s.AckedAt, t1);

  // An attempt or a failure that ends after the acknowledgement leaves the row delivered.
  for (auto late : {svc.MarkDeliveryFailed(kCtx, m.MessageID, "late failure"),
                    svc.RecordDeliveryAttempt(kCtx, m.MessageID, t2)}) {
    // Both updates have run by the time the loop starts, since its list is built first. They
    // report the record as not found although the id exists, so a caller cannot tell an unknown id
    // from a message already delivered.
    ASSERT_FALSE(late);
    EXPECT_TRUE(IsError(late.error(), ErrDeliveryRecordNotFound));
  }
  s = state();
  EXPECT_EQ(s.DeliveryState, kStateDelivered);
  EXPECT_EQ(s.DeliveredVia, "direct_ack");
  EXPECT_EQ(s.LastError, "");
  // The count stays at 2, which shows that the refused attempt did not change the row in part.
  EXPECT_EQ(s.AttemptCount, 2);
}

TEST_F(MessagesTest, DeliveryUpdatesOfAnUnknownIdReportTheSharedError) {
  const StoredMessage m = send("untouched");
  auto svc = annService();
  struct Case {
    const char* name;
    std::function<Result<void>(std::string_view)> update;
  } cases[] = {
      {"attempt", [&](auto id) { return svc.RecordDeliveryAttempt(kCtx, id, Time::Now()); }},
      {"delivered", [&](auto id) { return svc.MarkDelivered(kCtx, id, Time::Now()); }},
      {"delivered via", [&](auto id) { return svc.MarkDeliveredVia(kCtx, id, Time::Now(), "x"); }},
      {"failed", [&](auto id) { return svc.MarkDeliveryFailed(kCtx, id, "boom"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third id is the real one without its first character, 63 of its 64. An update that
    // matched by suffix or pattern would hit the row, and the checks after the loop would find it
    // no longer pending.
    for (std::string_view id : {std::string_view("0000"), std::string_view(""),
                                std::string_view(m.MessageID).substr(1)}) {
      auto r = c.update(id);
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsError(r.error(), ErrDeliveryRecordNotFound));
      EXPECT_EQ(r.error().Text(), "delivery record not found");
    }
  }
  auto s = svc.LookupMessageByID(kCtx, m.MessageID);
  ASSERT_TRUE(s && s->has_value());
  EXPECT_EQ((*s)->DeliveryState, kStatePending);
  EXPECT_EQ((*s)->AttemptCount, 0);
  // A lookup treats an unknown id as an ordinary answer, success with an empty optional, whereas
  // the updates above report an error for it.
  auto missing = svc.LookupMessageByID(kCtx, "0000");
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(missing->has_value());
}

// Each end runs on its service's clock: the sender's dates the message and its envelope, the
// receiver's caps an envelope time that lies ahead of it, and a zero retry cutoff is its now.
TEST_F(MessagesTest, ServicesRunOnTheirClocks) {
  // Ann's clock runs about ten minutes ahead of Bob's: 1767225600.75 against 1767225000. The
  // clocks are declared before the services that run on them, so they are destroyed after them.
  ManualClock annClock(Time::FromUnix(1767225600, 750'000'000));
  ManualClock bobClock(Time::FromUnix(1767225000));
  const Service ann(*ann_->Store, ann_->StorageKey, annClock);
  const Service bob(*bob_->Store, bob_->StorageKey, bobClock);
  auto early = ann.SendDirect(kCtx, ann_->Identity, bobForAnn(), "early");
  ASSERT_TRUE(early) << early.error().Text();
  EXPECT_EQ(early->CreatedAt, annClock.Now());
  // The envelope keeps only the whole second of 1767225600.75, while Ann's own row keeps the
  // fraction.
  EXPECT_EQ(early->Envelope.CreatedAtUnix, 1767225600);
  auto ahead = bob.ReceiveDirect(kCtx, bob_->Identity, early->Envelope);
  ASSERT_TRUE(ahead) << ahead.error().Text();
  // The envelope says 1767225600, which is 600 seconds ahead of Bob's now, so the message is dated
  // 1767225000. Without the cap, a sender with a fast clock could place messages in the receiver's
  // future.
  EXPECT_EQ(ahead->Message.CreatedAt, Time::FromUnix(1767225000));

  // Bob's clock is now 1767228600, later than the envelope's 1767225600, so the cap does not apply
  // and the sender's second is kept.
  bobClock.Advance(std::chrono::hours(1));
  auto late = ann.SendDirect(kCtx, ann_->Identity, bobForAnn(), "late");
  ASSERT_TRUE(late) << late.error().Text();
  auto behind = bob.ReceiveDirect(kCtx, bob_->Identity, late->Envelope);
  ASSERT_TRUE(behind) << behind.error().Text();
  EXPECT_EQ(behind->Message.CreatedAt, Time::FromUnix(1767225600));

  // The attempt is dated one second past Ann's clock. With the cutoff at now, only the untried
  // message is due; after the clock moves by that second, the attempt lies exactly at the cutoff
  // and counts as due, giving 2.
  ASSERT_TRUE(ann.RecordDeliveryAttempt(kCtx, early->MessageID,
                                        annClock.Now().Add(std::chrono::seconds(1))));
  auto due = [&] {
    auto r = ann.ListRetryableOutbound(kCtx, Time(), 5, 10);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->size() : 0;
  };
  EXPECT_EQ(due(), 1u);
  annClock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(due(), 2u);
}

TEST_F(MessagesTest, RetryableAndUndeliveredOutbound) {
  auto svc = annService();
  const StoredMessage fresh = send("fresh");
  const StoredMessage oldTry = send("tried long ago");
  const StoredMessage newTry = send("tried just now");
  const StoredMessage done = send("delivered");
  const StoredMessage spent = send("too many tries");
  const Time longAgo = Time::FromUnix(1767225600);
  // An hour ahead, so that this try is later than now however slowly the test runs. It stands for
  // an attempt too recent to repeat.
  const Time future = Time::Now().Add(std::chrono::hours(1));
  ASSERT_TRUE(svc.RecordDeliveryAttempt(kCtx, oldTry.MessageID, longAgo));
  ASSERT_TRUE(svc.MarkDeliveryFailed(kCtx, oldTry.MessageID, "offline"));
  ASSERT_TRUE(svc.RecordDeliveryAttempt(kCtx, newTry.MessageID, future));
  ASSERT_TRUE(svc.RecordDeliveryAttempt(kCtx, done.MessageID, longAgo));
  ASSERT_TRUE(svc.MarkDelivered(kCtx, done.MessageID, longAgo));
  // Three tries put this message exactly at the limit of 3 that several cases use, where it must
  // be left out; a limit of 4 lets it in.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(svc.RecordDeliveryAttempt(kCtx, spent.MessageID, longAgo));
  // An inbound message is never a delivery candidate.
  auto annForBob =
      GetConversationContact(kCtx, *bob_->Store, bob_->StorageKey, ann_->Identity.Fingerprint);
  ASSERT_TRUE(annForBob);
  auto back = bobService().SendDirect(kCtx, bob_->Identity, *annForBob, "reply");
  ASSERT_TRUE(back);
  // Ann now holds an inbound message with its own delivery record. None of the lists below may
  // show its text, "reply".
  ASSERT_TRUE(svc.ReceiveDirect(kCtx, ann_->Identity, back->Envelope));

  using V = std::vector<std::string>;
  // A message that was not yet tried passes whatever the cutoff and limit. One that was tried
  // needs fewer attempts than the limit and a last try no later than the cutoff. So a limit of 0
  // leaves only "fresh", and a cutoff at longAgo itself still admits the try made then.
  // "delivered" is in no result. The batch of 2 takes the first two in sending order.
  struct Case {
    const char* name;
    Time cutoff;
    int attempts;
    int batch;
    V want;
  } cases[] = {
      {"zero cut-off is now", Time(), 3, 0, V{"fresh", "tried long ago"}},
      {"attempt limit 0 means never tried", Time(), 0, 0, V{"fresh"}},
      {"later cut-off", future, 3, 0, V{"fresh", "tried long ago", "tried just now"}},
      {"higher limit", future, 4, 0,
       V{"fresh", "tried long ago", "tried just now", "too many tries"}},
      {"cut-off before every try", longAgo.Add(-std::chrono::seconds(1)), 9, 0, V{"fresh"}},
      {"cut-off at the try itself", longAgo, 2, 0, V{"fresh", "tried long ago"}},
      {"batch", future, 9, 2, V{"fresh", "tried long ago"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bodies(svc.ListRetryableOutbound(kCtx, c.cutoff, c.attempts, c.batch)), c.want);
  }
  // This list asks only whether an outbound message has been acknowledged. The try dated in the
  // future and the one with three attempts both belong to it.
  EXPECT_EQ(bodies(svc.ListUndeliveredOutbound(kCtx, 0)),
            (V{"fresh", "tried long ago", "tried just now", "too many tries"}));
  // Here the number is the batch size and not an attempt limit: it cuts the list after three
  // messages.
  EXPECT_EQ(bodies(svc.ListUndeliveredOutbound(kCtx, 3)),
            (V{"fresh", "tried long ago", "tried just now"}));
}

TEST_F(MessagesTest, DefaultBatchLimits) {
  auto svc = annService();
  auto bob = bobForAnn();
  // 130 messages exceed both default batches, 128 and 32, so each limit shows in the result. Zero
  // and a negative size both select the default, and 200 shows that a caller may ask for more than
  // it.
  for (int i = 0; i < 130; ++i) ASSERT_TRUE(svc.SendDirect(kCtx, ann_->Identity, bob, "x"));
  EXPECT_EQ(svc.ListUndeliveredOutbound(kCtx, 0).value().size(), 128u);
  EXPECT_EQ(svc.ListUndeliveredOutbound(kCtx, -1).value().size(), 128u);
  EXPECT_EQ(svc.ListUndeliveredOutbound(kCtx, 200).value().size(), 130u);
  EXPECT_EQ(svc.ListRetryableOutbound(kCtx, Time(), 1, 0).value().size(), 32u);
}

// A contact row whose time does not read: the conversation's own lookup says so in its words,
// and the contact book in its own.
TEST_F(MessagesTest, AContactTimeThatDoesNotReadIsReportedByEachLookupInItsOwnWords) {
  exec(*ann_->Store, "UPDATE contacts SET created_at = 'last spring'");
  const std::string bob = bob_->Identity.Fingerprint;
  auto conversation = GetConversationContact(kCtx, *ann_->Store, ann_->StorageKey, bob);
  // Calling rfind with position 0 can match only at the start, so this is a prefix test. What
  // follows the prefix is the time parser's own text, which is left open.
  EXPECT_EQ(errorText(conversation).rfind("parse contact time: ", 0), 0u)
      << errorText(conversation);
  auto book = contacts::New(*ann_->Store, ann_->StorageKey).Find(kCtx, bob);
  EXPECT_EQ(errorText(book).rfind("lookup contact: parse contact created_at: ", 0), 0u)
      << errorText(book);
}

// Stored rows that no longer read are reported with the step that failed, not skipped.
TEST_F(MessagesTest, UnreadableStoredRows) {
  // Each case spoils one column of a single sent message. The listings give the failing step's
  // text bare, while the lookup by id puts its own words before it.
  struct Case {
    const char* name;
    std::string sql;
    std::string wantPrefix;
  } cases[] = {
      {"envelope", "UPDATE messages SET body_ciphertext = CAST('{\"version\":\"1\"}' AS BLOB)",
       "decode envelope: "},
      {"created_at", "UPDATE messages SET created_at = 'yesterday'", "parse message created_at: "},
      {"last attempt", "UPDATE message_delivery SET last_attempt_at = 'soon'",
       "parse delivery last_attempt_at: "},
      {"acked", "UPDATE message_delivery SET acked_at = 'never'", "parse delivery acked_at: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied so that the row spoiled by the case before cannot fail first and
    // hide the step meant here.
    exec(*ann_->Store, "DELETE FROM messages");
    exec(*ann_->Store, "DELETE FROM message_delivery");
    const StoredMessage m = send("fine");
    // The statements have no WHERE clause, which is fine only because the tables hold just the one
    // message sent above.
    exec(*ann_->Store, c.sql);
    auto listed = annService().ListConversation(kCtx, bob_->Identity.Fingerprint);
    EXPECT_EQ(errorText(listed).rfind(c.wantPrefix, 0), 0u) << errorText(listed);
    auto looked = annService().LookupMessageByID(kCtx, m.MessageID);
    EXPECT_EQ(errorText(looked).rfind("lookup message by id: " + c.wantPrefix, 0), 0u)
        << errorText(looked);
    auto undelivered = annService().ListUndeliveredOutbound(kCtx, 0);
    EXPECT_EQ(errorText(undelivered).rfind(c.wantPrefix, 0), 0u) << errorText(undelivered);
  }
}

// Stored envelope texts read back exactly as Go's rules decode them, whether the store wrote
// them itself or not.
TEST_F(MessagesTest, StoredEnvelopesReadAsTheGeneralDecoderReadsThem) {
  const DirectMessageEnvelope sealed = send("a real one").Envelope;
  DirectMessageEnvelope withKeys = sealed;
  // Setting the sender keys after sealing means that the signature no longer fits. That does no
  // harm here, because listing a conversation decodes the stored envelope without verifying it.
  withKeys.SenderIdentityKey = "aWRlbnRpdHk";
  withKeys.SenderDeviceKey = "ZGV2aWNl";
  const std::string canonical = jsonOf(sealed);
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = canonical;
    // Only the first occurrence is replaced. If the text is not there, find gives npos and replace
    // throws, so a case cannot silently run on the unchanged canonical text.
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Built from the real time of the sealed envelope, so that the cases below find and replace the
  // whole number.
  const std::string unix = Sprintf("\"created_at_unix\":%d", sealed.CreatedAtUnix);
  // The table gives no verdicts; those come from DecodeJSON in the loop. The pairs near a limit
  // matter most: 9223372036854775807 is the largest 64-bit signed integer, and the next number no
  // longer fits.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"canonical", canonical},
      {"canonical with sender keys", jsonOf(withKeys)},
      {"white space", replaced("{", "{ \n")},
      {"trailing white space", canonical + " "},
      {"escaped character", replaced("\"direct_message\"", "\"direct\\u005fmessage\"")},
      {"non-ASCII text", replaced("\"direct_message\"", "\"d\u00e9j\u00e0\"")},
      {"invalid UTF-8", replaced("\"direct_message\"", "\"bad\xff\"")},
      {"key case", replaced("\"version\"", "\"Version\"")},
      {"negative zero", replaced("\"version\":1", "\"version\":-0")},
      {"negative time", replaced(unix, "\"created_at_unix\":-42")},
      {"largest time", replaced(unix, "\"created_at_unix\":9223372036854775807")},
      {"time too large", replaced(unix, "\"created_at_unix\":9223372036854775808")},
      {"leading zero", replaced("\"version\":1", "\"version\":01")},
      {"string for number", replaced("\"version\":1", "\"version\":\"1\"")},
      {"field missing", replaced(",\"signature\"", ",\"other\"")},
      {"truncated", canonical.substr(0, canonical.size() - 1)},
      {"not an object", "[1]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(*ann_->Store, "DELETE FROM messages");
    exec(*ann_->Store, "DELETE FROM message_delivery");
    // The text goes in as raw bytes, past the service, because a send would store only what it
    // encodes itself. No delivery record is written, so nothing but the envelope can make the
    // listing fail.
    auto r = ann_->Store->Exec(kCtx,
                               "INSERT INTO messages (conversation_id, direction, "
                               "sender_fingerprint, recipient_fingerprint, body_plaintext, "
                               "body_ciphertext, created_at) VALUES ('peer', 'outbound', 'a', "
                               "'b', 'x', ?, '2026-01-01T00:00:00Z')",
                               AsBytes(c.text));
    ASSERT_TRUE(r) << r.error().Text();
    DirectMessageEnvelope want;
    // The general decoder is the yardstick: the listing has to fail where it fails, with the same
    // error after the prefix, and otherwise give the same fields.
    auto decoded = DecodeJSON(c.text, want);
    auto listed = annService().ListConversation(kCtx, "peer");
    if (!decoded) {
      EXPECT_EQ(errorText(listed), "decode envelope: " + decoded.error().Text());
      continue;
    }
    ASSERT_TRUE(listed) << listed.error().Text();
    ASSERT_EQ(listed->size(), 1u);
    // Compared field by field and not as canonical text, since the invalid UTF-8 case is about
    // bytes that the text would not show.
    EXPECT_EQ(fieldsOf(listed->front().Envelope), fieldsOf(want));
  }
}

TEST_F(MessagesTest, ConversationContactPrefersPinnedKeys) {
  const std::string fp = ann_->Identity.Fingerprint;
  const Bytes& annID = ann_->Identity.IdentityPublicKey;
  const Bytes& annDevice = ann_->Identity.Device.PublicKey;
  // Bob's own keys serve as the other pair: they are well formed and differ from Ann's.
  const Bytes& otherID = bob_->Identity.IdentityPublicKey;
  const Bytes& otherDevice = bob_->Identity.Device.PublicKey;
  struct Member {
    std::string channel, nickname;
    Bytes identityKey, deviceKey;
    std::string updatedAt;
  };
  // Keys that a roster pins win over the book's, and rosters that disagree are an error and not a
  // choice. If the pinned keys equal the contact's, the contact row itself is returned. The
  // nickname comes from the contact unless it is blank, then from the newest roster row with white
  // space trimmed, and last from the fingerprint.
  struct Case {
    const char* name;
    bool contact;
    std::string contactNickname;
    std::vector<Member> members;
    std::string wantError;
    std::string wantNickname;
    Bytes wantIdentity, wantDevice;
    bool wantFromContact;
  } cases[] = {
      {"contact only", true, "ann", {}, "", "ann", annID, annDevice, true},
      {"member only, newest row names it",
       false,
       "",
       {{"c1", "old name", annID, annDevice, "2026-01-01T00:00:00Z"},
        {"c2", "  Annie ", annID, annDevice, "2026-02-01T00:00:00Z"}},
       "",
       "Annie",
       annID,
       annDevice,
       false},
      {"member only, blank nickname",
       false,
       "",
       {{"c1", " \t", annID, annDevice, "2026-01-01T00:00:00Z"}},
       "",
       fp,
       annID,
       annDevice,
       false},
      {"same keys give the contact",
       true,
       "ann",
       {{"c1", "roster name", annID, annDevice, "2026-01-01T00:00:00Z"}},
       "",
       "ann",
       annID,
       annDevice,
       true},
      {"pinned keys win under the contact's nickname",
       true,
       "ann",
       {{"c1", "roster name", otherID, otherDevice, "2026-01-01T00:00:00Z"}},
       "",
       "ann",
       otherID,
       otherDevice,
       false},
      {"blank contact nickname keeps the roster's",
       true,
       "  ",
       {{"c1", "roster name", annID, otherDevice, "2026-01-01T00:00:00Z"}},
       "",
       "roster name",
       annID,
       otherDevice,
       false},
      {"rows without keys pin nothing",
       true,
       "ann",
       {{"c1", "roster name", {}, {}, "2026-01-01T00:00:00Z"}},
       "",
       "ann",
       annID,
       annDevice,
       true},
      {"a row without keys beside one with keys",
       false,
       "",
       {{"c1", "new", {}, {}, "2026-02-01T00:00:00Z"},
        {"c2", "old", annID, annDevice, "2026-01-01T00:00:00Z"}},
       "",
       "new",
       annID,
       annDevice,
       false},
      {"conflicting identity keys",
       true,
       "ann",
       {{"c1", "a", annID, annDevice, "2026-01-01T00:00:00Z"},
        {"c2", "b", otherID, annDevice, "2026-02-01T00:00:00Z"}},
       Sprintf("pinned channel member %s has conflicting identity keys", fp),
       "",
       {},
       {},
       false},
      {"conflicting device keys",
       false,
       "",
       {{"c1", "a", annID, annDevice, "2026-01-01T00:00:00Z"},
        {"c2", "b", annID, otherDevice, "2026-02-01T00:00:00Z"}},
       Sprintf("pinned channel member %s has conflicting device keys", fp),
       "",
       {},
       {},
       false},
      {"neither", false, "", {}, Sprintf("unknown contact %s", fp), "", {}, {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rosters are cleared and the contact is set up or removed for each case, since all cases
    // share Bob's store and ask about the same fingerprint.
    exec(*bob_->Store, "DELETE FROM channel_members");
    if (c.contact) {
      ASSERT_TRUE(testing::AddContact(*bob_, *ann_));
      // Renames the whole book, which here holds only Ann. The nickname is set after AddContact,
      // so that a blank one can be tested too.
      auto r = bob_->Store->Exec(kCtx, "UPDATE contacts SET nickname = ?", c.contactNickname);
      ASSERT_TRUE(r) << r.error().Text();
    } else {
      exec(*bob_->Store, "DELETE FROM contacts");
    }
    for (const auto& m : c.members) {
      pinMember(*bob_->Store, m.channel, fp, m.nickname, m.identityKey, m.deviceKey, m.updatedAt);
    }
    auto got = GetConversationContact(kCtx, *bob_->Store, bob_->StorageKey, fp);
    // The one-statement check tells apart only the peer neither the book nor a roster lists.
    auto listed = ConversationPeerListed(kCtx, *bob_->Store, fp);
    ASSERT_TRUE(listed) << listed.error().Text();
    // This says whether the peer is listed, not whether it can be used: conflicting rosters and
    // rows without keys still count, so it can be true where GetConversationContact fails.
    EXPECT_EQ(*listed, c.contact || !c.members.empty());
    if (!c.wantError.empty()) {
      EXPECT_EQ(errorText(got), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Fingerprint, fp);
    EXPECT_EQ(got->Nickname, c.wantNickname);
    EXPECT_EQ(got->IdentityPublicKey, c.wantIdentity);
    EXPECT_EQ(got->DevicePublicKey, c.wantDevice);
    EXPECT_EQ(got->Description, "");
    EXPECT_EQ(got->Age, 0);
    // A roster row has no invite, so the blob tells whether the contact row came back or a contact
    // was built from the pinned keys.
    EXPECT_EQ(!got->InviteBlob.empty(), c.wantFromContact);
    if (!c.wantFromContact) {
      EXPECT_FALSE(got->Verified);
      // A contact built from a roster takes the row's creation time, the fixed one from pinMember,
      // and is unverified, even where the book lends it the nickname.
      EXPECT_EQ(got->CreatedAt, ParseRFC3339("2026-01-01T00:00:00Z").value());
    }
  }
}

// A peer known only from a roster can write and be written to; a roster that pins other keys
// than the contact book refuses what the old keys sealed.
TEST_F(MessagesTest, PinnedKeysDecideWhoCanWrite) {
  // With the book empty, the roster row added next is Bob's only source for Ann's keys and name.
  exec(*bob_->Store, "DELETE FROM contacts");
  pinMember(*bob_->Store, "c1", ann_->Identity.Fingerprint, "Ann from #team",
            ann_->Identity.IdentityPublicKey, ann_->Identity.Device.PublicKey,
            "2026-01-01T00:00:00Z");
  auto got = bobService().ReceiveDirect(kCtx, bob_->Identity, send("via roster").Envelope);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Peer.Nickname, "Ann from #team");
  auto annForBob =
      GetConversationContact(kCtx, *bob_->Store, bob_->StorageKey, ann_->Identity.Fingerprint);
  ASSERT_TRUE(annForBob) << annForBob.error().Text();
  auto reply = bobService().SendDirect(kCtx, bob_->Identity, *annForBob, "hi back");
  ASSERT_TRUE(reply) << reply.error().Text();
  auto back = annService().ReceiveDirect(kCtx, ann_->Identity, reply->Envelope);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Message.BodyPlaintext, "hi back");

  // Ann's roster pins a key for Bob that is not Bob's: what Bob seals no longer opens there,
  // and a second roster disagreeing with the first stops both directions.
  auto carol = testing::OpenProfile("carol", 0x33);
  ASSERT_TRUE(carol) << carol.error().Text();
  // Carol's keys are pinned in Ann's store under Bob's fingerprint. Ann's book still has the right
  // keys, but the pinned ones win.
  pinMember(*ann_->Store, "c1", bob_->Identity.Fingerprint, "bob?",
            (*carol)->Identity.IdentityPublicKey, (*carol)->Identity.Device.PublicKey,
            "2026-01-01T00:00:00Z");
  // Bob's store is unaffected, so sealing and sending still succeed on his side; the refusal comes
  // only when Ann receives.
  auto reply2 = bobService().SendDirect(kCtx, bob_->Identity, *annForBob, "refused");
  ASSERT_TRUE(reply2) << reply2.error().Text();
  EXPECT_EQ(errorText(annService().ReceiveDirect(kCtx, ann_->Identity, reply2->Envelope)),
            "envelope signature verification failed");
  // This newer row has Bob's true keys, yet it does not replace the older one: the newest row
  // decides the name only, and a disagreement over keys blocks the peer.
  pinMember(*ann_->Store, "c2", bob_->Identity.Fingerprint, "bob", bob_->Identity.IdentityPublicKey,
            bob_->Identity.Device.PublicKey, "2026-02-01T00:00:00Z");
  const std::string conflict =
      Sprintf("pinned channel member %s has conflicting identity keys", bob_->Identity.Fingerprint);
  // The same envelope now fails with another error, since the peer's keys have to be settled
  // before there is one to check the signature against.
  EXPECT_EQ(errorText(annService().ReceiveDirect(kCtx, ann_->Identity, reply2->Envelope)),
            conflict);
  // This is the sending direction: a sender resolves the peer through this call first, so the
  // conflict leaves Ann no contact to seal to.
  EXPECT_EQ(errorText(GetConversationContact(kCtx, *ann_->Store, ann_->StorageKey,
                                             bob_->Identity.Fingerprint)),
            conflict);
}

}  // namespace
}  // namespace norvex::messages
