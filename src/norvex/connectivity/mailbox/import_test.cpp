/*
 * Feeds fetched messages to the owner's mailbox service and checks what is acknowledged,
 * processed, reported as failed or kept. Direct messages run through the real message handler,
 * while file payloads meet a stub whose transfer can be stopped by the policy mode alone. The
 * cases share one service and run in order, so the checks after the loop see the sum of their
 * effects on the mailbox table.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "norvex/connectivity/mailbox/mailbox_test_util.h"

namespace norvex::mailbox {
namespace {

// Every payload names a transfer that waits for its file, so the admission's mode decides.
class HeldFilesForImport final : public FilePayloadHandler {
 public:
  // Counts the calls to Apply; the test expects zero, because a held payload must not reach it.
  int applied = 0;
  Result<files::MailboxPayloadReference> Inspect(
      const Context&, const identity::LocalIdentity&,
      const protocol::DirectMessageEnvelope& e) override {
    files::MailboxPayloadReference ref;
    // The test writes the transfer id straight into the ciphertext, so no file payload has to be
    // encrypted or decoded.
    ref.TransferID = e.Ciphertext;
    ref.Contact.Fingerprint = e.SenderFingerprint;
    return ref;
  }
  Result<ProcessedEnvelope> Apply(const Context&, std::string_view, const identity::LocalIdentity&,
                                  const protocol::DirectMessageEnvelope&) override {
    ++applied;
    return ProcessedEnvelope{};
  }
  Result<std::optional<files::Transfer>> LookupTransfer(const Context&,
                                                        std::string_view id) override {
    files::Transfer t;
    t.TransferID = std::string(id);
    // Ten bytes is far below the 1000 the policy lets in, and "received_offer" is neither
    // downloading nor downloaded. The admission therefore gets as far as the mode and holds there.
    t.FileSize = 10;
    t.Status = "received_offer";
    return std::optional<files::Transfer>(t);
  }
  Result<IncompleteDownloads> CountIncomplete(const Context&, std::string_view) override {
    return IncompleteDownloads{};
  }
};

protocol::MailboxStoredMessage fetched(const protocol::DirectMessageEnvelope& e,
                                       int64_t storedAtUnix) {
  auto id = messages::MessageID(e);
  // An envelope whose id can't be computed still gets a usable message, under a fixed id.
  return protocol::MailboxStoredMessage{.MessageID = id ? *id : "no-id",
                                        .SenderFingerprint = e.SenderFingerprint,
                                        .RecipientFingerprint = e.RecipientFingerprint,
                                        .StoredAtUnix = storedAtUnix,
                                        .DirectMessage = e};
}

TEST(FetchedImport, WhatIsTakenInOrCanNeverBeIsAcknowledged) {
  auto t = testing::OpenTrioOrDie();
  auto files = std::make_shared<HeldFilesForImport>();
  EnvelopeHandlers h;
  // Just two owners are registered: one for direct messages and one for file payloads. The other
  // types of the cases have to be settled before dispatch.
  h.ByType[std::string(protocol::kEnvelopeTypeDirectMessage)] =
      NewDirectMessageHandler(*t->o->Store, t->o->StorageKey, t->clock);
  h.FilePayloads = files;
  t->owner->ConfigureEnvelopeHandlers(h);
  // In "hold" mode the numbers that follow are not weighed for this transfer, since the mode is
  // looked at before the size and the counts.
  t->owner->ConfigureFilePayloadPolicy("hold", 1000, 5000, 3000, 4, 2, 4);
  const int64_t now = t->clock.Now().Unix();

  auto one = t->sendToOwner("one");
  auto two = t->sendToOwner("two");
  auto three = t->sendToOwner("three");
  ASSERT_TRUE(one && two && three);
  // A sender this peer does not know yet: it may become a contact, so the envelope waits.
  protocol::DirectMessageEnvelope stranger = *two;
  // A fingerprint that belongs to no contact of the owner. The failure is a temporary one, hence
  // no acknowledgement is expected although an error is.
  stranger.SenderFingerprint = std::string(32, 'f');
  protocol::DirectMessageEnvelope query = *one;
  // Everything else is copied from a good message, so the type is the sole reason for the refusal.
  query.Type = "library_query";
  protocol::DirectMessageEnvelope chunk = *one;
  chunk.Type = std::string(protocol::kEnvelopeTypeFilePayloadChunk);
  chunk.Ciphertext = "transfer-1";
  // A message without an envelope, which ImportFetched returns from at once.
  protocol::MailboxStoredMessage empty{.MessageID = "empty",
                                       .SenderFingerprint = "",
                                       .RecipientFingerprint = "",
                                       .StoredAtUnix = 0,
                                       .DirectMessage = std::nullopt};

  struct Case {
    std::string name;
    protocol::MailboxStoredMessage message;
    bool acknowledged;
    bool processed;
    int64_t storedAt;  // of the processed record
    bool failed;
  };
  // Columns after the message: acknowledged, processed, storedAt, failed. The storedAt of 0 in
  // rows without a processed record is not compared.
  const Case cases[] = {
      {"imported, no storage time", fetched(*one, 0), true, true, now, false},
      {"unknown sender waits", fetched(stranger, now - 5), false, false, 0, true},
      {"imported, stored earlier", fetched(*three, now - 100), true, true, now - 100, false},
      {"a storage time ahead of the clock", fetched(*two, now + 50), true, true, now, false},
      {"a type nobody imports is dropped", fetched(query, now), true, false, 0, true},
      {"a held payload is kept here", fetched(chunk, now), true, false, 0, false},
      {"nothing to import", empty, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchedImport got = t->owner->ImportFetched(kCtx, c.message);
    EXPECT_EQ(got.Acknowledge, c.acknowledged);
    EXPECT_EQ(got.Processed.has_value(), c.processed);
    EXPECT_EQ(got.Err.has_value(), c.failed) << (got.Err ? got.Err->Text() : "");
    // A dropped envelope leaves its reason where the diagnostics read it.
    if (c.name == "a type nobody imports is dropped") {
      // Checked inside the loop, right after its own case, because a later failure could replace
      // the last error.
      EXPECT_EQ(t->owner->State().LastError, "unsupported mailbox envelope type \"library_query\"");
    }
    if (got.Processed) {
      EXPECT_EQ(got.Processed->MessageID, c.message.MessageID);
      EXPECT_EQ(got.Processed->TransportSenderFingerprint, c.message.SenderFingerprint);
      EXPECT_EQ(got.Processed->StoredAt.Unix(), c.storedAt);
    }
  }
  EXPECT_EQ(files->applied, 0);
  // The table holds the chunk alone: imported messages were never mailbox rows, and neither the
  // dropped envelope nor the stranger's was stored.
  auto kept = t->owner->ListStoredForOwner(kCtx, t->o->Identity.Fingerprint, 0);
  ASSERT_TRUE(kept) << kept.error().Text();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().Envelope.Type, protocol::kEnvelopeTypeFilePayloadChunk);
  // ImportFetched passes the message's sender to storeIncoming as the source, and for the chunk
  // that is the sender of the first message.
  EXPECT_EQ(kept->front().SourcePeerID, one->SenderFingerprint);
}

}  // namespace
}  // namespace norvex::mailbox
