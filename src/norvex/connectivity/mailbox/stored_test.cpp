/*
 * Runs mailbox services on top of real stores and really sealed messages, then checks the returned
 * result, the error text, the State counters and the rows left in the database. Each test opens
 * its own trio of peers: a delegate holds envelopes for an owner it serves, while the owner's
 * service holds deposits for itself. Envelopes are sealed first and handed to StoreIncoming by the
 * test, which therefore chooses the source peer id freely. Bounds are lowered through Options
 * where a test has to reach them, and the shared clock is moved by hand where order in time
 * matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/mailbox/mailbox_test_util.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::mailbox {
namespace {

using messages::testing::CountRows;

// A real sealed message from one profile of the trio to the owner.
Result<protocol::DirectMessageEnvelope> sealedFrom(messages::testing::Profile& from,
                                                   testing::Trio& t, std::string_view text) {
  // The owner is looked up in the sender's own store, so that profile must already have the owner
  // as a contact; a failed lookup comes back as the error for the caller to assert on.
  auto contact = messages::GetConversationContact(kCtx, *from.Store, from.StorageKey,
                                                  t.o->Identity.Fingerprint);
  if (!contact) return Fail(contact.error());
  // Sending is used here to get a sealed envelope; the test carries it to a mailbox itself.
  auto sent = messages::Service(*from.Store, from.StorageKey, t.clock)
                  .SendDirect(kCtx, from.Identity, *contact, text);
  if (!sent) return Fail(sent.error());
  return sent->Envelope;
}

// An envelope of type "contact_request" sealed with its sender keys by an identity the owner
// has never met, as a stranger's request travels; its payload is not read before storing.
Result<protocol::DirectMessageEnvelope> strangerRequest(testing::Trio& t,
                                                        const identity::LocalIdentity& stranger,
                                                        std::string_view text) {
  // The stranger is a bare identity without a store, so the owner's contact record, needed for
  // sealing, is borrowed from another profile of the trio.
  auto owner = messages::GetConversationContact(kCtx, *t.s->Store, t.s->StorageKey,
                                                t.o->Identity.Fingerprint);
  if (!owner) return Fail(owner.error());
  return crypto::SealToContactWithSenderKeys(
      stranger, *owner, protocol::kEnvelopeTypeContactRequest, AsBytes(text), t.clock);
}

TEST(StoredEnvelopes, DelegateStoresOnceAndRefusesWhatItMayNotKeep) {
  auto t = testing::OpenTrioOrDie();
  Service& d = *t->delegate;
  const std::string owner = t->o->Identity.Fingerprint;
  // Served under capitals and surrounding spaces, yet found below under the plain fingerprint: the
  // owner is trimmed and lowercased before it is kept or compared.
  ASSERT_TRUE(d.AddServedOwner(kCtx, " " + ToUpper(owner) + " "));

  auto env = t->sendToOwner("hello through the delegate");
  ASSERT_TRUE(env) << env.error().Text();
  protocol::DirectMessageEnvelope upper = *env;
  upper.RecipientFingerprint = ToUpper(owner);
  auto first = d.StoreIncoming(kCtx, "12D3KooWsource", upper);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->Duplicate);
  EXPECT_EQ(first->Stored.OwnerFingerprint, owner);
  EXPECT_EQ(first->Stored.RecipientFingerprint, ToUpper(owner)) << "the column keeps the capitals";
  EXPECT_EQ(first->Stored.SourcePeerID, "12D3KooWsource");

  // A second insert would show up as a new id or a StoredAt three seconds later. Equal values
  // below prove that the first row is returned, even though another peer made the deposit.
  t->clock.Advance(std::chrono::seconds(3));
  auto second = d.StoreIncoming(kCtx, "12D3KooWother", upper);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(second->Duplicate);
  EXPECT_EQ(second->Stored.ID, first->Stored.ID);
  EXPECT_EQ(second->Stored.StoredAt, first->Stored.StoredAt);
  // A duplicate raises only its own counter, not the accepted one. This snapshot is also the
  // baseline that the refusals further down must leave untouched.
  State s = d.State();
  EXPECT_EQ(s.AcceptedMessages, 1);
  EXPECT_EQ(s.DuplicateMessages, 1);
  EXPECT_EQ(s.StoredMessages, 1);

  auto listed = d.ListStoredForOwner(kCtx, ToUpper(owner), 0);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  // Comparing the JSON forms covers the serialized fields at once, including the recipient in
  // capitals, so storing must not normalize the envelope itself.
  EXPECT_EQ(protocol::ToJSON((*listed)[0].Envelope), protocol::ToJSON(upper));

  // Refusals change no row and no counter.
  protocol::DirectMessageEnvelope v2 = *env;
  // Each copy below differs from the valid envelope in a single field, so the error text tells
  // which check refused it.
  v2.Version = 2;
  protocol::DirectMessageEnvelope stranger = *env;
  stranger.RecipientFingerprint = "ABCDEF0123456789abcdef0123456789";
  protocol::DirectMessageEnvelope blank = *env;
  blank.RecipientFingerprint = "  ";
  protocol::DirectMessageEnvelope query = *env;
  query.Type = std::string(protocol::kEnvelopeTypeLibraryQuery);
  // The cases hold references, so the envelopes declared above must outlive the array.
  struct Case {
    const protocol::DirectMessageEnvelope& envelope;
    std::string want;
  };
  const Case cases[] = {
      {v2, "unsupported encrypted envelope version 2"},
      {stranger,
       "mailbox recipient ABCDEF0123456789abcdef0123456789 is not served by this mailbox peer"},
      {blank, "owner fingerprint is required"},
      {query, "unexpected message type \"library_query\""},
  };
  for (const Case& c : cases) {
    auto r = d.StoreIncoming(kCtx, "p", c.envelope);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_EQ(d.State(), s);
  EXPECT_EQ(*CountRows(*t->d->Store, "mailbox_messages"), 1);

  // Ids of another owner or repeated delete once; a blank owner is refused.
  const std::vector<std::string> ids{first->Stored.MessageID, first->Stored.MessageID};
  // Ids that belong to someone else are no error: the call succeeds with a count of 0 and the row
  // stays for its real owner.
  auto other = d.DeleteStoredForOwner(kCtx, t->s->Identity.Fingerprint, ids);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 0);
  auto blankOwner = d.DeleteStoredForOwner(kCtx, " ", ids);
  ASSERT_FALSE(blankOwner);
  EXPECT_EQ(blankOwner.error().Text(), "owner fingerprint is required");
  auto deleted = d.DeleteStoredForOwner(kCtx, owner, ids);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(*deleted, 1);
  // The counter follows rows rather than ids: two equal ids were passed, one row went, and it
  // rises by 1.
  EXPECT_EQ(d.State().DeletedMessages, 1);
  EXPECT_EQ(d.State().StoredMessages, 0);
}

TEST(StoredEnvelopes, AMessageAlreadyInTheOwnRecordsIsADuplicateWithoutARow) {
  auto t = testing::OpenTrioOrDie();
  auto env = t->sendToOwner("known already");
  ASSERT_TRUE(env) << env.error().Text();
  // The owner takes the message in directly first, so the deposit that follows finds it in the
  // message records and not in the mailbox table.
  ASSERT_TRUE(messages::Service(*t->o->Store, t->o->StorageKey, t->clock)
                  .ReceiveDirect(kCtx, t->o->Identity, *env));
  auto r = t->owner->StoreIncoming(kCtx, "p", *env);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Duplicate);
  // With no row behind it, the result has id 0 and a zero StoredAt, but the message id is still
  // filled in. Code that uses Stored after a duplicate can't assume that a row exists.
  EXPECT_EQ(r->Stored.ID, 0);
  EXPECT_TRUE(r->Stored.StoredAt.IsZero());
  EXPECT_FALSE(r->Stored.MessageID.empty());
  EXPECT_EQ(*CountRows(*t->o->Store, "mailbox_messages"), 0);
}

TEST(StoredEnvelopes, DeferredRowsGoBehindTheOthers) {
  auto t = testing::OpenTrioOrDie();
  Service& o = *t->owner;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto env = t->sendToOwner(Sprintf("m%d", i));
    ASSERT_TRUE(env);
    auto r = o.StoreIncoming(kCtx, "p", *env);
    ASSERT_TRUE(r) << r.error().Text();
    ids.push_back(r->Stored.MessageID);
    // The step gives each row its own StoredAt, so the order before deferring is m0, m1, m2 and
    // not a tie.
    t->clock.Advance(std::chrono::milliseconds(5));
  }
  // An id that is not stored is skipped without failing the call, and the count covers moved rows
  // only: 1 for these two ids.
  const std::vector<std::string> first{ids[0], "not-stored"};
  auto moved = o.DeferStoredForOwner(kCtx, ToUpper(t->o->Identity.Fingerprint), first);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(*moved, 1);
  auto none = o.DeferStoredForOwner(kCtx, t->s->Identity.Fingerprint, first);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0) << "another owner's ids move nothing";
  // A limit of 0 does not mean an empty list: all three rows come back, with m0 now last.
  auto listed = o.ListStored(kCtx, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].MessageID, ids[1]);
  EXPECT_EQ((*listed)[1].MessageID, ids[2]);
  EXPECT_EQ((*listed)[2].MessageID, ids[0]);
}

// Limits lowered: 8 rows per owner, so 2 per source.
TEST(StoredEnvelopes, QuotaStopsAFloodAtItsShareAndLeavesRoomForOthers) {
  // The byte bound is left at 1 GiB so that only the row bound can refuse: 8 / 4 gives 2 rows per
  // source.
  auto t =
      testing::OpenTrioOrDie(Options{.OwnerQuotaRows = 8, .OwnerQuotaBytes = int64_t{1} << 30});
  Service& o = *t->owner;
  const std::string want = Sprintf("mailbox quota exceeded for %s", t->o->Identity.Fingerprint);
  int accepted = 0;
  std::string refusal;
  // Of four deposits from one sender, the first two fill its share and the last two are refused,
  // although the owner still has 6 of 8 rows free.
  for (int i = 0; i < 4; ++i) {
    auto env = t->sendToOwner(Sprintf("flood %d", i));
    ASSERT_TRUE(env);
    auto r = o.StoreIncoming(kCtx, "flooder", *env);
    if (r) {
      accepted++;
    } else {
      refusal = r.error().Text();
    }
  }
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(refusal, want);
  // The local owner counts by the checked sender: another peer id costs nothing and is no
  // other share, another contact is.
  auto env = t->sendToOwner("through another peer");
  ASSERT_TRUE(env);
  auto samePeerless = o.StoreIncoming(kCtx, "someone-else", *env);
  ASSERT_FALSE(samePeerless);
  EXPECT_EQ(samePeerless.error().Text(), want);
  const State before = o.State();
  // This message is sealed by a different contact, whose own share is still empty, so it is stored
  // under the same peer id that was just refused.
  auto fromD = sealedFrom(*t->d, *t, "another sender");
  ASSERT_TRUE(fromD) << fromD.error().Text();
  ASSERT_TRUE(o.StoreIncoming(kCtx, "someone-else", *fromD));
  EXPECT_EQ(o.State().AcceptedMessages, before.AcceptedMessages + 1);

  // The byte bound: a quarter of 16 KiB holds one sealed 2,000-byte message per source.
  auto small = testing::OpenTrioOrDie(Options{.OwnerQuotaRows = 1000, .OwnerQuotaBytes = 16384});
  auto big = small->sendToOwner(std::string(2000, 'x'));
  ASSERT_TRUE(big);
  auto fits = small->owner->StoreIncoming(kCtx, "a", *big);
  ASSERT_TRUE(fits) << fits.error().Text();
  auto again = small->sendToOwner(std::string(2000, 'y'));
  ASSERT_TRUE(again);
  auto over = small->owner->StoreIncoming(kCtx, "a", *again);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(),
            Sprintf("mailbox quota exceeded for %s", small->o->Identity.Fingerprint));
  EXPECT_EQ(*CountRows(*small->o->Store, "mailbox_messages"), 1);
}

// Count and insert share a transaction: four threads racing for the last rows never store more
// than the bound.
TEST(StoredEnvelopes, ThreadsNeverPassTheQuotaTogether) {
  auto t =
      testing::OpenTrioOrDie(Options{.OwnerQuotaRows = 40, .OwnerQuotaBytes = int64_t{1} << 30});
  // Sealing is done before the threads start, so that StoreIncoming alone runs concurrently and
  // the ASSERT stays on the test's own thread.
  std::vector<protocol::DirectMessageEnvelope> envelopes;
  for (int i = 0; i < 40; ++i) {
    auto env = t->sendToOwner(Sprintf("race %d", i));
    ASSERT_TRUE(env);
    envelopes.push_back(*env);
  }
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    // k is captured by value because the loop changes it while threads run. Thread k takes
    // envelopes k, k + 4, k + 8 and so on, 10 each, and no envelope goes in twice: a duplicate
    // also returns success and would inflate the count.
    threads.emplace_back([&, k] {
      for (int i = k; i < 40; i += 4) {
        if (t->owner->StoreIncoming(kCtx, "one-source", envelopes[static_cast<size_t>(i)])) {
          accepted++;
        }
      }
    });
  }
  // The threads use locals by reference, so they must be joined before the counts are read and
  // before the test returns.
  for (auto& th : threads) th.join();
  // All 40 envelopes have the same sender, whose share is 40 / 4 = 10. The row count must match as
  // well, so each reported success stands for a stored row.
  EXPECT_EQ(accepted.load(), 10);
  EXPECT_EQ(*CountRows(*t->o->Store, "mailbox_messages"), 10);
}

}  // namespace
}  // namespace norvex::mailbox

namespace norvex::mailbox {
namespace {

// What the local owner checks before a deposit takes room: each refusal reads "rejected" with
// the check's text and leaves nothing stored.
TEST(StoredEnvelopes, DepositsForTheLocalOwnerAreCheckedBeforeTheyAreStored) {
  auto t = testing::OpenTrioOrDie();
  Service& o = *t->owner;
  // None of the trio has this identity as a contact, which makes it a stranger to the owner.
  const identity::LocalIdentity fresh = invites::testing::MakeIdentity("fresh", 0x5a);
  auto good = t->sendToOwner("real");
  ASSERT_TRUE(good);
  auto request = strangerRequest(*t, fresh, "let me in");
  ASSERT_TRUE(request) << request.error().Text();

  protocol::DirectMessageEnvelope badSignature = *good;
  // Swapping to 'B' when the character is already 'A' guarantees a real change whatever the
  // signature holds, and the length stays the same.
  badSignature.Signature[3] = badSignature.Signature[3] == 'A' ? 'B' : 'A';
  protocol::DirectMessageEnvelope badCiphertext = *good;
  // The signature is left as it was. Since it covers the ciphertext, this case must fail with the
  // same text as a forged signature.
  badCiphertext.Ciphertext[5] = badCiphertext.Ciphertext[5] == 'A' ? 'B' : 'A';
  // Only the sender's name changes. The envelope comes from a contact and has no sender keys
  // attached, so there is nothing to check an unknown name against.
  protocol::DirectMessageEnvelope unknownNoKeys = *good;
  unknownNoKeys.SenderFingerprint = fresh.Fingerprint;
  protocol::DirectMessageEnvelope borrowedKeys = *request;
  borrowedKeys.SenderFingerprint = t->s->Identity.Fingerprint;  // a contact's name, other keys
  protocol::DirectMessageEnvelope badStrangerSignature = *request;
  badStrangerSignature.Signature[3] = badStrangerSignature.Signature[3] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    protocol::DirectMessageEnvelope envelope;
    std::string text;  // empty: stored
  };
  const std::string check = "mailbox deposit check failed: ";
  const std::vector<Case> cases{
      {"a contact's forged signature", badSignature,
       check + "envelope signature verification failed"},
      {"a contact's signed but altered ciphertext", badCiphertext,
       check + "envelope signature verification failed"},
      {"an unknown sender without keys", unknownNoKeys,
       check + Sprintf("sender %s is not a contact and the envelope carries no keys to check",
                       fresh.Fingerprint)},
      {"keys that are not the named sender's", borrowedKeys,
       check + "envelope sender keys do not match its sender fingerprint"},
      {"a stranger's forged signature", badStrangerSignature,
       check + "envelope signature verification failed"},
      {"a contact's message", *good, ""},
      {"a stranger's request", *request, ""},
  };
  // The five refused cases run first and must keep the count at 0; the two valid ones then bring
  // it to 2. Counting after each case pins a stray row to the case that left it.
  int64_t stored = 0;
  for (const Case& c : cases) {
    auto r = o.StoreIncoming(kCtx, "12D3KooWpeer", c.envelope);
    if (c.text.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      ++stored;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.text) << c.name;
    }
    EXPECT_EQ(*CountRows(*t->o->Store, "mailbox_messages"), stored) << c.name;
  }
}

// Strangers share one budget whatever the number of identities; a contact's deposit after
// them is stored.
TEST(StoredEnvelopes, StrangersShareOneBudget) {
  // The default bounds apply here. The requests are short, so the 256 rows run out before the 2
  // MiB do.
  auto t = testing::OpenTrioOrDie();
  Service& o = *t->owner;
  const std::string want =
      Sprintf("mailbox stranger budget exceeded for %s", t->o->Identity.Fingerprint);
  int64_t accepted = 0;
  int64_t refused = 0;
  // Three identities send 100 requests each. The first two take 200 rows, the third gets the
  // remaining 56, and its last 44 are refused although it is far below any share of its own.
  for (int k = 0; k < 3; ++k) {
    const identity::LocalIdentity fresh =
        invites::testing::MakeIdentity(Sprintf("fresh-%d", k), static_cast<uint8_t>(0x60 + k));
    for (int i = 0; i < 100; ++i) {
      auto request = strangerRequest(*t, fresh, Sprintf("request %d of %d", i, k));
      ASSERT_TRUE(request);
      // The peer id changes with each deposit, which shows that the budget does not depend on who
      // delivers the request.
      auto r = o.StoreIncoming(kCtx, Sprintf("peer-%d-%d", k, i), *request);
      if (r) {
        ++accepted;
      } else {
        ++refused;
        // The text must name the stranger budget; the ordinary quota text would mean that another
        // bound was hit.
        EXPECT_EQ(r.error().Text(), want);
      }
    }
  }
  EXPECT_EQ(accepted, kStrangerBudgetRows);
  EXPECT_EQ(refused, 300 - kStrangerBudgetRows);
  // A contact's rows are counted outside the stranger budget, so this one brings the table to 257
  // rows.
  auto contact = t->sendToOwner("a contact after the strangers");
  ASSERT_TRUE(contact);
  auto r = o.StoreIncoming(kCtx, "peer-x", *contact);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*CountRows(*t->o->Store, "mailbox_messages"), kStrangerBudgetRows + 1);
}

// At a delegate: depositors the owner never took a deposit from share a quarter of its bounds,
// so a crowd of them leaves the rest to the known ones; nothing stored is evicted, and a
// depositor becomes known once the owner acknowledged one of its rows.
TEST(StoredEnvelopes, ServedOwnersKeepRoomForKnownDepositors) {
  // With 40 rows, depositors not yet known may hold 40 / 4 = 10 together, and any single source
  // may also hold 10.
  auto t =
      testing::OpenTrioOrDie(Options{.OwnerQuotaRows = 40, .OwnerQuotaBytes = int64_t{1} << 30});
  Service& d = *t->delegate;
  const std::string owner = t->o->Identity.Fingerprint;
  ASSERT_TRUE(d.AddServedOwner(kCtx, owner));
  auto first = t->sendToOwner("from a depositor the owner knows");
  ASSERT_TRUE(first);
  // The first deposit is made while this peer is still unknown. The owner's delete is what
  // acknowledges it: it makes the peer known and also frees the row, so the crowd below starts
  // with its share empty.
  auto stored = d.StoreIncoming(kCtx, "known-peer", *first);
  ASSERT_TRUE(stored) << stored.error().Text();
  const std::vector<std::string> acked{stored->Stored.MessageID};
  ASSERT_EQ(*d.DeleteStoredForOwner(kCtx, owner, acked), 1);

  const std::string want = Sprintf("mailbox quota for new depositors exceeded for %s", owner);
  std::vector<std::string> kept;
  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    auto env = t->sendToOwner(Sprintf("crowd %d", i));
    ASSERT_TRUE(env);
    // A new peer id each time keeps every source at one row or none, so the per-source share can't
    // be what refuses. A delegate counts by depositing peer, which is why one sender can play the
    // whole crowd.
    auto r = d.StoreIncoming(kCtx, Sprintf("fresh-peer-%d", i), *env);
    if (r) {
      kept.push_back(r->Stored.MessageID);
    } else {
      ++refused;
      EXPECT_EQ(r.error().Text(), want);
    }
  }
  EXPECT_EQ(kept.size(), 10u) << "a quarter of 40 rows";
  EXPECT_EQ(refused, 90);
  // These ten fill the known peer's own share of 10 exactly. Together with the crowd's 10 they
  // make the 20 rows expected below.
  for (int i = 0; i < 10; ++i) {
    auto env = t->sendToOwner(Sprintf("known %d", i));
    ASSERT_TRUE(env);
    auto r = d.StoreIncoming(kCtx, "known-peer", *env);
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
  }
  auto rows = d.ListStoredForOwner(kCtx, owner, 100);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 20u);
  for (const std::string& id : kept) {
    EXPECT_TRUE(std::ranges::any_of(*rows, [&](const auto& row) { return row.MessageID == id; }))
        << "a row acknowledged stored stays";
  }
}

// The known depositors of a served owner stay within their bound, those the owner took a
// deposit from longest ago dropped first (one acknowledged again counts as new); an owner no
// longer served keeps none.
TEST(StoredEnvelopes, TheKnownDepositorsStayBounded) {
  auto t = testing::OpenTrioOrDie(Options{.KnownDepositorsPerOwner = 4});
  Service& d = *t->delegate;
  const std::string owner = t->o->Identity.Fingerprint;
  ASSERT_TRUE(d.AddServedOwner(kCtx, owner));
  // Deposits one message as the given peer and has the owner acknowledge it. The clock then moves
  // on a second, so no two acknowledgements share a time and the order of dropping is certain. An
  // ASSERT that fails in here leaves only the lambda, not the test.
  const auto ackFrom = [&](const std::string& peer) {
    auto env = t->sendToOwner("from " + peer);
    ASSERT_TRUE(env);
    auto stored = d.StoreIncoming(kCtx, peer, *env);
    ASSERT_TRUE(stored) << stored.error().Text();
    const std::vector<std::string> acked{stored->Stored.MessageID};
    ASSERT_EQ(*d.DeleteStoredForOwner(kCtx, owner, acked), 1);
    t->clock.Advance(std::chrono::seconds(1));
  };
  // Reads the delegate's table directly, sorted by peer id so that the result doesn't depend on
  // acknowledgement times. EXPECT with an early return is used because ASSERT needs a function
  // returning void.
  const auto known = [&] {
    auto rows = t->d->Store->Query(kCtx,
                                   "SELECT source_peer_id FROM mailbox_known_depositors "
                                   "ORDER BY source_peer_id");
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows) return std::vector<std::string>{};
    auto peers = sqlite::CollectRows(*rows, "iterate known depositors: %w",
                                     [](const sqlite::Rows& row) -> Result<std::string> {
                                       std::string peer;
                                       if (auto r = row.Scan(peer); !r) return Fail(r.error());
                                       return peer;
                                     });
    EXPECT_TRUE(peers) << peers.error().Text();
    return peers ? *peers : std::vector<std::string>{};
  };
  // Four peers fill the bound. Acknowledging peer-1 again makes peer-2 the oldest, so peer-5
  // pushes out peer-2, and peer-6 then pushes out peer-3.
  for (const char* peer : {"peer-1", "peer-2", "peer-3", "peer-4"}) ackFrom(peer);
  ackFrom("peer-1");
  ackFrom("peer-5");
  EXPECT_EQ(known(), (std::vector<std::string>{"peer-1", "peer-3", "peer-4", "peer-5"}));
  ackFrom("peer-6");
  EXPECT_EQ(known(), (std::vector<std::string>{"peer-1", "peer-4", "peer-5", "peer-6"}));

  // The sequence ends with the owner not served, even though it was added again in between, so its
  // four known depositors must go.
  ASSERT_TRUE(d.RemoveServedOwner(kCtx, owner));
  ASSERT_TRUE(d.AddServedOwner(kCtx, owner));
  ASSERT_TRUE(d.RemoveServedOwner(kCtx, owner));
  // The next acknowledgement of any owner clears those of the owners no longer served; the
  // list reads every owner's.
  const std::string other = t->s->Identity.Fingerprint;
  ASSERT_TRUE(d.AddServedOwner(kCtx, other));
  // The owner acts as sender this time, because the message has to be addressed to the newly
  // served profile.
  auto env = messages::Service(*t->o->Store, t->o->StorageKey, t->clock)
                 .SendDirect(
                     kCtx, t->o->Identity,
                     *messages::GetConversationContact(kCtx, *t->o->Store, t->o->StorageKey, other),
                     "to the other owner");
  ASSERT_TRUE(env) << env.error().Text();
  auto stored = d.StoreIncoming(kCtx, "peer-7", env->Envelope);
  ASSERT_TRUE(stored) << stored.error().Text();
  const std::vector<std::string> acked{stored->Stored.MessageID};
  ASSERT_EQ(*d.DeleteStoredForOwner(kCtx, other, acked), 1);
  // The query has no owner filter, so a leftover from the first owner would appear here beside
  // peer-7.
  EXPECT_EQ(known(), std::vector<std::string>{"peer-7"});
}

}  // namespace
}  // namespace norvex::mailbox
