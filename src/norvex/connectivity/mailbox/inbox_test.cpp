/*
 * Runs the mailbox's inbox passes against the SQL stores of real profiles, with file transfers
 * replaced by a table the tests fill. Most rows are inserted directly into the store, which allows
 * forged, foreign and unreadable ones; a pass then runs and the tests compare its result, the rows
 * left and the service's state. The clock is moved by hand, so storage order, deferral and expiry
 * come out the same on each run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/mailbox/mailbox_internal.h"
#include "norvex/connectivity/mailbox/mailbox_test_util.h"

namespace norvex::mailbox {
namespace {

using messages::testing::CountRows;

// File transfers as a table: an envelope names its transfer in its ciphertext.
class ScriptedFiles final : public FilePayloadHandler {
 public:
  // Keyed by transfer id. A missing entry plays the part of a payload whose offer has not arrived.
  std::map<std::string, files::Transfer> transfers;
  // Returned for each count once the script is empty, whichever conversation is asked about.
  IncompleteDownloads counts;
  std::deque<IncompleteDownloads> script;  // answered first, one per question
  // The nonces of the applied payloads in call order; the tests give each payload its own, so
  // order and repeats both show.
  std::vector<std::string> applied;
  std::function<void(const protocol::DirectMessageEnvelope&)> duringApply;  // another pass

  Result<files::MailboxPayloadReference> Inspect(
      const Context&, const identity::LocalIdentity&,
      const protocol::DirectMessageEnvelope& e) override {
    // An empty ciphertext stands for a payload that does not decode.
    if (e.Ciphertext.empty()) return Fail(NewError("decode file payload: empty"));
    files::MailboxPayloadReference ref;
    ref.TransferID = e.Ciphertext;
    ref.OfferMessageID = "offer-of-" + e.Ciphertext;
    ref.Contact.Fingerprint = e.SenderFingerprint;
    return ref;
  }
  Result<ProcessedEnvelope> Apply(const Context&, std::string_view, const identity::LocalIdentity&,
                                  const protocol::DirectMessageEnvelope& e) override {
    applied.push_back(e.Nonce);
    // Called before Apply returns, so before the pass deletes the row. That is the moment another
    // pass can get in between.
    if (duringApply) duringApply(e);
    ProcessedEnvelope out;
    out.FileTransfer = transfers[e.Ciphertext];
    out.Duplicate = out.FileTransfer.Status == files::kStatusDownloaded;  // as the file service
    return out;
  }
  Result<std::optional<files::Transfer>> LookupTransfer(const Context&,
                                                        std::string_view id) override {
    auto it = transfers.find(std::string(id));
    // The call succeeds with an empty optional; the admission turns that into "waiting_offer" and
    // not into an error.
    if (it == transfers.end()) return std::optional<files::Transfer>{};
    return std::optional<files::Transfer>{it->second};
  }
  Result<IncompleteDownloads> CountIncomplete(const Context&, std::string_view) override {
    // Lets successive admissions in one call see different counts, which a single fixed value
    // could not show.
    if (script.empty()) return counts;
    IncompleteDownloads next = script.front();
    script.pop_front();
    return next;
  }
};

// Carries no signature, which does not matter here because ScriptedFiles checks none. The nonce
// tells the chunks of one transfer apart.
protocol::DirectMessageEnvelope payload(const testing::Trio& t, std::string_view transfer,
                                        std::string_view nonce) {
  protocol::DirectMessageEnvelope e;
  e.Version = 1;
  e.Type = std::string(protocol::kEnvelopeTypeFilePayloadChunk);
  e.SenderFingerprint = t.s->Identity.Fingerprint;
  e.RecipientFingerprint = t.o->Identity.Fingerprint;
  e.Nonce = std::string(nonce);
  e.Ciphertext = std::string(transfer);
  return e;
}

// The default status is one the admission has no shortcut for, so such a transfer is weighed
// against the mode and all the limits.
files::Transfer transfer(std::string_view id, int64_t size,
                         std::string_view status = "received_offer") {
  files::Transfer tr;
  tr.TransferID = std::string(id);
  tr.ConversationID = "conv";
  tr.FileName = "f.bin";
  tr.FileSize = size;
  tr.Status = std::string(status);
  return tr;
}

std::shared_ptr<ScriptedFiles> installFiles(testing::Trio& t) {
  auto files = std::make_shared<ScriptedFiles>();
  EnvelopeHandlers h;
  // The real message handler over the owner's own store and key, so direct messages are verified
  // and imported as in use.
  h.ByType[std::string(protocol::kEnvelopeTypeDirectMessage)] =
      NewDirectMessageHandler(*t.o->Store, t.o->StorageKey, t.clock);
  h.FilePayloads = files;
  t.owner->ConfigureEnvelopeHandlers(h);
  return files;
}

TEST(Inbox, AdmissionStepByStep) {
  auto t = testing::OpenTrioOrDie();
  auto files = installFiles(*t);
  Service& o = *t->owner;
  // In order: 1000 bytes for one file, 5000 active overall and 3000 within a conversation, then
  // the limits on the numbers of transfers and contacts.
  o.ConfigureFilePayloadPolicy("accept", 1000, 5000, 3000, 4, 2, 4);
  struct Case {
    std::string name;
    std::optional<files::Transfer> transfer;
    IncompleteDownloads counts;
    std::string mode;
    std::string want;  // empty: admitted
  };
  // Most limit cases pass the earlier checks and fail at the one they name. For the contact's
  // bytes, 2001 + 1000 = 3001 is below 5000 but above 3000; for the contacts, 3 transfers are
  // still under 4 while 4 conversations reach the limit.
  const Case cases[] = {
      {"no offer yet", std::nullopt, {}, "accept", "waiting_offer"},
      {"hold mode", transfer("x", 10, "downloading"), {}, "hold", "hold"},
      {"downloading passes every limit",
       transfer("x", 1 << 20, "downloading"),
       {.Count = 9, .Conversations = 9, .Bytes = 1 << 30},
       "accept",
       ""},
      {"download_failed too",
       transfer("x", 1 << 20, "download_failed"),
       {.Count = 9},
       "accept",
       ""},
      {"downloaded: its payloads are copies, whatever the limits",
       transfer("x", 1 << 20, "downloaded"),
       {.Count = 9, .Conversations = 9, .Bytes = 1 << 30},
       "accept",
       ""},
      {"downloaded in hold mode too", transfer("x", 1 << 20, "downloaded"), {}, "hold", ""},
      {"exactly the size", transfer("x", 1000), {}, "accept", ""},
      {"one byte more", transfer("x", 1001), {}, "accept", "size_limit"},
      {"active bytes", transfer("x", 1000), {.Bytes = 4001}, "accept", "active_bytes_limit"},
      {"contact active bytes",
       transfer("x", 1000),
       {.Bytes = 2001, .ConversationBytes = 2001},
       "accept",
       "contact_active_bytes_limit"},
      {"transfers", transfer("x", 10), {.Count = 4}, "accept", "transfer_limit"},
      {"contacts", transfer("x", 10), {.Count = 3, .Conversations = 4}, "accept", "contact_limit"},
      {"a conversation with one skips the contact check",
       transfer("x", 10),
       {.Count = 3, .ConversationCount = 1, .Conversations = 4},
       "accept",
       ""},
      {"contact transfers",
       transfer("x", 10),
       {.Count = 3, .ConversationCount = 2, .Conversations = 2},
       "accept",
       "contact_transfer_limit"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so "no offer yet" really finds no transfer and no case inherits one
    // from the case before.
    files->transfers.clear();
    if (c.transfer) files->transfers["x"] = *c.transfer;
    files->counts = c.counts;
    o.ConfigureFilePayloadPolicy(c.mode, 1000, 5000, 3000, 4, 2, 4);
    auto got = o.ShouldAutoProcessFilePayload(kCtx, payload(*t, "x", "n"));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    // An admission has an empty reason and a hold has one, so the wanted text decides both checks.
    EXPECT_EQ(got->Admit, c.want.empty()) << c.name;
    EXPECT_EQ(got->Reason, c.want) << c.name;
  }
}

// O's own mailbox: S deposits a message, a broken one, a stranger's and two chunks of a transfer
// whose offer is not there yet.
TEST(Inbox, ProcessStoredImportsDropsDefersAndHolds) {
  auto t = testing::OpenTrioOrDie();
  auto files = installFiles(*t);
  Service& o = *t->owner;
  auto stranger = messages::testing::OpenProfile("stranger", 0x44);
  ASSERT_TRUE(stranger);
  // One-sided on purpose: the stranger knows the owner and can write to it, but the owner has no
  // such contact.
  ASSERT_TRUE(messages::testing::AddContact(**stranger, *t->o));

  auto good = t->sendToOwner("imported once");
  ASSERT_TRUE(good);
  auto broken = t->sendToOwner("tampered");
  ASSERT_TRUE(broken);
  // Swaps the first character for a different one, so the signature keeps its length but no longer
  // verifies.
  broken->Signature[0] = broken->Signature[0] == 'A' ? 'B' : 'A';
  auto strangerContact = messages::GetConversationContact(
      kCtx, *(*stranger)->Store, (*stranger)->StorageKey, t->o->Identity.Fingerprint);
  ASSERT_TRUE(strangerContact);
  auto fromStranger = messages::Service(*(*stranger)->Store, (*stranger)->StorageKey, t->clock)
                          .SendDirect(kCtx, (*stranger)->Identity, *strangerContact, "who?");
  ASSERT_TRUE(fromStranger);
  protocol::DirectMessageEnvelope unknownType = *good;
  unknownType.Type = "channel_invite";
  // The other nonce keeps this copy apart from the good envelope, which is stored for the same
  // owner.
  unknownType.Nonce += "x";

  for (const auto& e :
       {*good, *broken, fromStranger->Envelope, payload(*t, "tr", "c1"), payload(*t, "tr", "c2")}) {
    // Kept as rows from before deposits were checked: the forged and the stranger's message
    // would be refused at the door now, and the chunks are what the owner's fetch holds.
    auto r = testing::InsertStored(*t->o->Store, e, t->clock.Now());
    ASSERT_TRUE(r) << r.error().Text();
    // Distinct storage times give the rows a definite order, which the expectations on the rows
    // left rely on.
    t->clock.Advance(std::chrono::milliseconds(10));
  }
  // A type outside the table cannot be deposited; one left by an older version is dropped.
  auto unknownID = messages::MessageID(unknownType);
  ASSERT_TRUE(unknownID);
  // Written with plain SQL to get around the check on the type.
  ASSERT_TRUE(t->o->Store->Exec(
      kCtx,
      "INSERT INTO mailbox_messages (owner_fingerprint, message_id, sender_fingerprint, "
      "recipient_fingerprint, envelope_json, stored_at) VALUES (?, ?, ?, ?, ?, ?)",
      t->o->Identity.Fingerprint, *unknownID, unknownType.SenderFingerprint,
      unknownType.RecipientFingerprint, *CanonicalJSON(protocol::ToJSON(unknownType)),
      timeString(t->clock.Now())));
  t->clock.Advance(std::chrono::seconds(1));

  // Six rows: the good message is imported, the forged one and the unknown type are dropped, and
  // the stranger's message and the two chunks are deferred. The limit of 32 takes them all in one
  // pass.
  ProcessedRun run = o.ProcessStored(kCtx, 32);
  ASSERT_FALSE(run.Err) << run.Err->Text();
  ASSERT_EQ(run.Envelopes.size(), 1u);
  const ProcessedEnvelope& p = run.Envelopes[0];
  EXPECT_EQ(p.EnvelopeType, "direct_message");
  EXPECT_EQ(p.Message.BodyPlaintext, "imported once");
  EXPECT_EQ(p.Contact.Fingerprint, t->s->Identity.Fingerprint);
  EXPECT_EQ(p.TransportSenderFingerprint, t->s->Identity.Fingerprint);
  EXPECT_FALSE(p.Duplicate);

  auto left = o.ListStored(kCtx, 0);
  ASSERT_TRUE(left);
  std::vector<std::string> kinds;
  for (const auto& row : *left) kinds.push_back(row.Envelope.Type + ":" + row.Envelope.Nonce);
  // The three deferred rows keep their order among themselves, since the pass defers them one
  // after the other.
  EXPECT_EQ(kinds, (std::vector<std::string>{"direct_message:" + fromStranger->Envelope.Nonce,
                                             "file_payload_chunk:c1", "file_payload_chunk:c2"}))
      << "the broken and the unknown envelope are gone, the stranger's and the chunks wait";
  EXPECT_EQ(o.State().ProcessedMessages, 1);

  auto held = o.ListHeldFilePayloads(kCtx, 0);
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].TransferID, "tr");
  EXPECT_EQ((*held)[0].EnvelopeCount, 2);
  EXPECT_EQ((*held)[0].Reason, "waiting_offer");
  // Without an offer no conversation is known, so the sender of the payload stands in for it.
  EXPECT_EQ((*held)[0].ConversationID, t->s->Identity.Fingerprint);
  EXPECT_EQ((*held)[0].ContactFingerprint, t->s->Identity.Fingerprint);
  EXPECT_TRUE((*held)[0].FileName.empty());

  // The offer arrives: the next pass applies both chunks, in order; the message is not again.
  files->transfers["tr"] = transfer("tr", 100);
  t->clock.Advance(std::chrono::seconds(1));
  ProcessedRun second = o.ProcessStored(kCtx, 32);
  ASSERT_FALSE(second.Err);
  // The stranger's message is tried again in this pass as well, but it fails again and is not
  // reported.
  ASSERT_EQ(second.Envelopes.size(), 2u);
  EXPECT_EQ(files->applied, (std::vector<std::string>{"c1", "c2"}));
  // The mailbox keeps the stranger's row alone, and the single row in messages shows that the good
  // message was imported once.
  EXPECT_EQ(*CountRows(*t->o->Store, "mailbox_messages"), 1);
  EXPECT_EQ(*CountRows(*t->o->Store, "messages"), 1);
}

// Payloads of a file that is already downloaded, larger than any limit lets in, beside one of a
// transfer that is held: the first pass deletes every copy as a duplicate, and only the held one
// stays to be deferred.
TEST(Inbox, PayloadsOfADownloadedFileAreDeletedAsDuplicates) {
  auto t = testing::OpenTrioOrDie();
  auto files = installFiles(*t);
  Service& o = *t->owner;
  o.ConfigureFilePayloadPolicy("accept", 1000, 5000, 3000, 4, 2, 4);
  // Both files have 1048576 bytes against a limit of 1000. The status alone makes the difference
  // between them.
  files->transfers["done"] = transfer("done", 1 << 20, "downloaded");
  files->transfers["big"] = transfer("big", 1 << 20);
  constexpr int kCopies = 66;
  for (int i = 0; i < kCopies; ++i) {
    ASSERT_TRUE(testing::InsertStored(*t->o->Store, payload(*t, "done", Sprintf("d%d", i)),
                                      t->clock.Now()));
  }
  ASSERT_TRUE(testing::InsertStored(*t->o->Store, payload(*t, "big", "b"), t->clock.Now()));
  t->clock.Advance(std::chrono::seconds(1));
  ASSERT_EQ(*CountRows(*t->o->Store, "mailbox_messages"), kCopies + 1);

  // A limit of 132 covers the 67 rows, so a single pass has to settle them.
  ProcessedRun run = o.ProcessStored(kCtx, 2 * kCopies);
  ASSERT_FALSE(run.Err) << run.Err->Text();
  ASSERT_EQ(run.Envelopes.size(), static_cast<size_t>(kCopies));
  // The stub reports a duplicate when the transfer is already downloaded, so this also shows that
  // the copies went through Apply and were not just dropped.
  for (const ProcessedEnvelope& p : run.Envelopes) EXPECT_TRUE(p.Duplicate);
  EXPECT_EQ(*CountRows(*t->o->Store, "mailbox_messages"), 1);
  auto held = o.ListHeldFilePayloads(kCtx, 0);
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].TransferID, "big");
  // The downloaded file's payloads are gone from the list, and the other transfer is held for its
  // size although no download is running.
  EXPECT_EQ((*held)[0].Reason, "size_limit");
}

TEST(Inbox, BrokenEnvelopeIsRecordedWithItsText) {
  auto t = testing::OpenTrioOrDie();
  // No handlers are installed here; the owner from the trio already takes direct messages.
  Service& o = *t->owner;
  auto broken = t->sendToOwner("tampered");
  ASSERT_TRUE(broken);
  broken->Signature[0] = broken->Signature[0] == 'A' ? 'B' : 'A';
  auto stored = testing::InsertStored(*t->o->Store, *broken, t->clock.Now());
  ASSERT_TRUE(stored);
  // A limit of 0 falls back to the default batch.
  ProcessedRun run = o.ProcessStored(kCtx, 0);
  ASSERT_FALSE(run.Err);
  EXPECT_TRUE(run.Envelopes.empty());
  EXPECT_TRUE(
      o.State().LastError.starts_with(Sprintf("process mailbox direct message %s: ", *stored)))
      << o.State().LastError;
  EXPECT_EQ(*CountRows(*t->o->Store, "mailbox_messages"), 0);
}

// Forty rows that fail for now (a stranger's, deferred), then a good one: the second pass
// reaches the good one although the first took only 32.
TEST(Inbox, FailingRowsDoNotBlockTheOnesBehind) {
  auto t = testing::OpenTrioOrDie();
  Service& o = *t->owner;
  // Takes S out of the owner's contacts, so its properly signed messages fail for now but not for
  // good.
  ASSERT_TRUE(t->o->Store->Exec(kCtx, "DELETE FROM contacts WHERE fingerprint = ?",
                                t->s->Identity.Fingerprint));
  for (int i = 0; i < 40; ++i) {
    auto e = t->sendToOwner(Sprintf("while unknown %d", i));
    ASSERT_TRUE(e);
    ASSERT_TRUE(testing::InsertStored(*t->o->Store, *e, t->clock.Now()));
  }
  t->clock.Advance(std::chrono::milliseconds(10));
  // The good one comes from D, still a contact.
  auto contact = messages::GetConversationContact(kCtx, *t->d->Store, t->d->StorageKey,
                                                  t->o->Identity.Fingerprint);
  ASSERT_TRUE(contact);
  auto good = messages::Service(*t->d->Store, t->d->StorageKey, t->clock)
                  .SendDirect(kCtx, t->d->Identity, *contact, "behind forty");
  ASSERT_TRUE(good);
  // Goes in through the normal deposit, which D passes as a contact, and lands behind the forty
  // rows.
  ASSERT_TRUE(o.StoreIncoming(kCtx, "p", good->Envelope));
  t->clock.Advance(std::chrono::seconds(1));

  ProcessedRun first = o.ProcessStored(kCtx, 32);
  ASSERT_FALSE(first.Err);
  // The first pass takes 32 of the forty and defers them, which leaves eight untried rows and the
  // good one in front.
  EXPECT_TRUE(first.Envelopes.empty());
  t->clock.Advance(std::chrono::seconds(1));
  ProcessedRun second = o.ProcessStored(kCtx, 32);
  ASSERT_FALSE(second.Err);
  // The second pass reads those eight, then the good message, then rows that were deferred before.
  // Without the deferral it would have read the same 32 again.
  ASSERT_EQ(second.Envelopes.size(), 1u);
  EXPECT_EQ(second.Envelopes[0].Message.BodyPlaintext, "behind forty");
  EXPECT_EQ(*CountRows(*t->o->Store, "mailbox_messages"), 40) << "nothing is lost";
}

// The reasons of one transfer's held envelopes, as the limits changed between them.
TEST(Inbox, HeldReasonsMerge) {
  auto t = testing::OpenTrioOrDie();
  auto files = installFiles(*t);
  Service& o = *t->owner;
  o.ConfigureFilePayloadPolicy("accept", 1000, 5000, 3000, 4, 2, 4);
  // With the file of 200 bytes this gives 2900 + 200 = 3100, over the 3000 for a conversation but
  // under the 5000 overall.
  const IncompleteDownloads contactBytes{.Bytes = 2900, .ConversationBytes = 2900};
  // Here 4900 + 200 = 5100 is over the overall limit, which is checked first.
  const IncompleteDownloads activeBytes{.Bytes = 4900};
  const IncompleteDownloads transfers{.Count = 4};
  struct Case {
    std::vector<IncompleteDownloads> counts;
    std::string want;
  };
  // The first two cases hold the same reasons in opposite order. The shorter name is contained in
  // the longer one, so it is added just when it comes first.
  const Case cases[] = {
      {{contactBytes, activeBytes}, "contact_active_bytes_limit"},
      {{activeBytes, contactBytes}, "active_bytes_limit,contact_active_bytes_limit"},
      {{transfers, transfers}, "transfer_limit"},
      {{activeBytes, transfers, activeBytes}, "active_bytes_limit,transfer_limit"},
  };
  files->transfers["m"] = transfer("m", 200);
  // Runs on across the cases, so no nonce is used twice.
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(t->o->Store->Exec(kCtx, "DELETE FROM mailbox_messages"));
    for (size_t i = 0; i < c.counts.size(); ++i) {
      ASSERT_TRUE(testing::InsertStored(*t->o->Store, payload(*t, "m", Sprintf("r%d", n++)),
                                        t->clock.Now()));
      // A second between the rows makes the listing read them in the order of the script.
      t->clock.Advance(std::chrono::seconds(1));
    }
    // The listing asks for the counts once per row here, so the script has one answer for each
    // envelope.
    files->script.assign(c.counts.begin(), c.counts.end());
    auto held = o.ListHeldFilePayloads(kCtx, 0);
    ASSERT_TRUE(held) << held.error().Text();
    ASSERT_EQ(held->size(), 1u) << c.want;
    EXPECT_EQ((*held)[0].Reason, c.want);
  }
}

TEST(Inbox, HeldPayloadsByTransferAndTheirDiscard) {
  auto t = testing::OpenTrioOrDie();
  auto files = installFiles(*t);
  Service& o = *t->owner;
  o.ConfigureFilePayloadPolicy("accept", 1000, 5000, 3000, 4, 2, 4);
  // Twice the limit for one file, so its reason is the size, whatever the counts say.
  files->transfers["big"] = transfer("big", 2000);
  files->transfers["late"] = transfer("late", 10);
  // Stored one second apart: b1 at 0, l1 at 1, b2 at 2 and n1 at 3. The two chunks of "big" are
  // split on purpose, to show that grouping does not depend on their being neighbours.
  for (const auto& [tr, nonce] : std::vector<std::pair<std::string, std::string>>{
           {"big", "b1"}, {"late", "l1"}, {"big", "b2"}, {"none", "n1"}}) {
    ASSERT_TRUE(testing::InsertStored(*t->o->Store, payload(*t, tr, nonce), t->clock.Now()));
    t->clock.Advance(std::chrono::seconds(1));
  }
  files->counts.Count = 4;  // "late" is now over the transfer limit
  auto held = o.ListHeldFilePayloads(kCtx, 0);
  ASSERT_TRUE(held) << held.error().Text();
  std::vector<std::string> got;
  for (const auto& h : *held)
    got.push_back(Sprintf("%s:%d:%s:%s", h.TransferID, h.EnvelopeCount, h.Reason, h.FileName));
  // Sorted by the newest payload: "none" at 3, "big" at 2, "late" at 1. The transfer without an
  // offer has no file name.
  EXPECT_EQ(got, (std::vector<std::string>{"none:1:waiting_offer:", "big:2:size_limit:f.bin",
                                           "late:1:transfer_limit:f.bin"}));
  // From b1 at 0 to b2 at 2; the row of "late" in between does not count.
  EXPECT_EQ((*held)[1].NewestStoredAt.Sub((*held)[1].OldestStoredAt), std::chrono::seconds(2));

  // Blank after trimming, so the call is refused before it looks at the rows.
  auto blank = o.DiscardStoredFilePayloads(kCtx, " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "file transfer id is required");
  // The spaces around the id are trimmed, so both chunks of "big" are found.
  auto discarded = o.DiscardStoredFilePayloads(kCtx, " big ");
  ASSERT_TRUE(discarded) << discarded.error().Text();
  EXPECT_EQ(*discarded, 2);
  // The chunks of "late" and "none" are left.
  EXPECT_EQ(*CountRows(*t->o->Store, "mailbox_messages"), 2);

  // Accepting applies a transfer's payloads whatever the policy says.
  o.ConfigureFilePayloadPolicy("hold", 1000, 5000, 3000, 4, 2, 4);
  ProcessedRun run = o.ProcessStoredFilePayloads(kCtx, "late", 0);
  // The count of 4 still stands and the mode is now "hold", so either would have stopped this
  // payload in an inbox pass.
  ASSERT_FALSE(run.Err);
  ASSERT_EQ(run.Envelopes.size(), 1u);
  EXPECT_EQ(run.Envelopes[0].EnvelopeType, "file_payload_chunk");
  EXPECT_EQ(files->applied, std::vector<std::string>{"l1"});
  // The payload without an offer belongs to another transfer and stays.
  EXPECT_EQ(*CountRows(*t->o->Store, "mailbox_messages"), 1);
}

// The inbox pass and an accept's payload pass may take the same row at once: the one that
// finds it already deleted leaves its follow-up to the other and goes on with the rows after.
TEST(Inbox, ARowTheOtherPassTookIsLeftToIt) {
  for (const bool inboxPass : {true, false}) {
    SCOPED_TRACE(inboxPass ? "inbox pass" : "accept's pass");
    auto t = testing::OpenTrioOrDie();
    auto files = installFiles(*t);
    Service& o = *t->owner;
    // Limits far above the ten bytes, so the inbox pass admits the payloads too and both passes
    // follow the same course.
    o.ConfigureFilePayloadPolicy("accept", 1'000'000, 5'000'000, 3'000'000, 4, 2, 4);
    files->transfers["t"] = transfer("t", 10);
    for (const std::string nonce : {"a1", "a2"}) {
      ASSERT_TRUE(testing::InsertStored(*t->o->Store, payload(*t, "t", nonce), t->clock.Now()));
      t->clock.Advance(std::chrono::seconds(1));
    }
    auto stored = o.ListStoredForOwner(kCtx, t->o->Identity.Fingerprint, 0);
    ASSERT_TRUE(stored) << stored.error().Text();
    ASSERT_EQ(stored->size(), 2u);
    // The row stored first, which is the one with nonce a1.
    const std::string taken = (*stored)[0].MessageID;
    // Plays the other pass: it deletes the first row while that row is being applied, so the
    // delete that follows finds nothing. The second payload is left alone.
    files->duringApply = [&](const protocol::DirectMessageEnvelope& e) {
      if (e.Nonce != "a1") return;
      const std::vector<std::string> ids{taken};
      auto gone = o.DeleteStoredForOwner(kCtx, t->o->Identity.Fingerprint, ids);
      EXPECT_TRUE(gone) << gone.error().Text();
    };
    ProcessedRun run =
        inboxPass ? o.ProcessStored(kCtx, 0) : o.ProcessStoredFilePayloads(kCtx, "t", 0);
    EXPECT_FALSE(run.Err) << run.Err->Text();
    // Both payloads were applied, but the first is missing from the result because its row was
    // gone by the time of the delete.
    ASSERT_EQ(run.Envelopes.size(), 1u) << "the row taken meanwhile is the other pass's";
    EXPECT_EQ(run.Envelopes[0].MessageID, (*stored)[1].MessageID);
    EXPECT_EQ(files->applied, (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(*CountRows(*t->o->Store, "mailbox_messages"), 0);
  }
}

}  // namespace
}  // namespace norvex::mailbox

namespace norvex::mailbox {
namespace {

// Only a proven forgery goes at once; a stranger's refused row stays pass after pass until it
// is older than the stranger age, a contact's stays longer, and a row that does not read is
// passed over without failing the pass.
TEST(Inbox, RefusedRowsStayUntilTheStrangerAge) {
  auto t = testing::OpenTrioOrDie();
  auto files = installFiles(*t);
  Service& o = *t->owner;
  auto stranger = messages::testing::OpenProfile("stranger", 0x45);
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(messages::testing::AddContact(**stranger, *t->o));
  auto owner = messages::GetConversationContact(kCtx, *(*stranger)->Store, (*stranger)->StorageKey,
                                                t->o->Identity.Fingerprint);
  ASSERT_TRUE(owner);
  auto fromStranger = messages::Service(*(*stranger)->Store, (*stranger)->StorageKey, t->clock)
                          .SendDirect(kCtx, (*stranger)->Identity, *owner, "add me first");
  ASSERT_TRUE(fromStranger);
  auto forged = t->sendToOwner("forged");
  ASSERT_TRUE(forged);
  // Another character of the same length, so verification fails under the key of a known contact.
  // That proves a forgery, unlike the stranger's message.
  forged->Signature[2] = forged->Signature[2] == 'A' ? 'B' : 'A';
  const Time start = t->clock.Now();
  auto strangerID = testing::InsertStored(*t->o->Store, fromStranger->Envelope, start);
  ASSERT_TRUE(strangerID);
  ASSERT_TRUE(testing::InsertStored(*t->o->Store, *forged, start));
  ASSERT_TRUE(testing::InsertStored(*t->o->Store, payload(*t, "waiting", "w1"), start));
  // JSON that does not parse, written with plain SQL. Its sender is a contact, so the stranger's
  // expiry does not apply to it.
  ASSERT_TRUE(t->o->Store->Exec(
      kCtx,
      "INSERT INTO mailbox_messages (owner_fingerprint, message_id, sender_fingerprint, "
      "recipient_fingerprint, envelope_json, stored_at) VALUES (?, 'corrupt', ?, ?, ?, ?)",
      t->o->Identity.Fingerprint, t->s->Identity.Fingerprint, t->o->Identity.Fingerprint,
      std::string("{not json"), timeString(start)));
  t->clock.Advance(std::chrono::seconds(1));
  auto good = t->sendToOwner("behind them");
  ASSERT_TRUE(good);
  ASSERT_TRUE(o.StoreIncoming(kCtx, "p", *good));

  auto idsLeft = [&] {
    std::vector<std::string> out;
    // Asks the table directly, so the row whose envelope can't be parsed is listed like the
    // others.
    auto rows = t->o->Store->Query(kCtx, "SELECT message_id FROM mailbox_messages ORDER BY id");
    EXPECT_TRUE(rows);
    while (rows && rows->Next().value_or(false)) {
      std::string id;
      EXPECT_TRUE(rows->Scan(id));
      out.push_back(id);
    }
    return out;
  };
  auto payloadID = messages::MessageID(payload(*t, "waiting", "w1"));
  ASSERT_TRUE(payloadID);
  // Three passes ten seconds apart show that a waiting row is tried again without being used up.
  for (int pass = 0; pass < 3; ++pass) {
    t->clock.Advance(std::chrono::seconds(10));
    ProcessedRun run = o.ProcessStored(kCtx, 32);
    ASSERT_FALSE(run.Err) << run.Err->Text();
    // The same row is counted anew in each pass, since it is moved back and not removed.
    EXPECT_EQ(run.UnreadableRows, 1);
    EXPECT_EQ(run.ExpiredStrangerRows, 0);
    // The good message comes in with the first pass although four bad or waiting rows were stored
    // before it.
    EXPECT_EQ(run.Envelopes.size(), pass == 0 ? 1u : 0u);
    std::vector<std::string> left = idsLeft();
    // Sorted because each pass moves rows to the back, so their order in the table is not what is
    // tested.
    std::ranges::sort(left);
    std::vector<std::string> want{*strangerID, *payloadID, "corrupt"};
    std::ranges::sort(want);
    EXPECT_EQ(left, want) << "the forgery and the imported row are gone, the others wait";
  }

  // Added to the 31 seconds already gone since the start, so the stranger's row is now past the
  // limit.
  t->clock.Advance(kStrangerRowMaxAge);
  ProcessedRun late = o.ProcessStored(kCtx, 32);
  ASSERT_FALSE(late.Err);
  // The chunk and the unreadable row are just as old; they stay because their sender is a contact.
  EXPECT_EQ(late.ExpiredStrangerRows, 1);
  EXPECT_EQ(o.State().ExpiredStrangerMessages, 1);
  // The state names the class of rows the last automatic clean-up removed, beside their running
  // count.
  EXPECT_EQ(o.State().LastAutoPruneClass, kAutoPruneClassStranger);
  std::vector<std::string> left = idsLeft();
  std::ranges::sort(left);
  std::vector<std::string> want{*payloadID, "corrupt"};
  std::ranges::sort(want);
  EXPECT_EQ(left, want) << "the contact's rows stay past the stranger age";
}

}  // namespace
}  // namespace norvex::mailbox
