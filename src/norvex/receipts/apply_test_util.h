/*
 * Gives receipt tests three opened profiles, with A in contact with B and C, and one direct
 * message and one file offer already sent from A to B. SetUp opens the profiles, records the
 * contacts and then sends, in that order, because sending uses A's contact record of B. Tests take
 * the two saved ids as receipt targets, seal receipts through builder() or sealRaw(), and apply
 * them through alice().
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "norvex/base/bytes.h"
#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/test_util.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/files/files_test_util.h"
#include "norvex/files/service.h"
#include "norvex/messages/messages.h"
#include "norvex/messages/messages_test_util.h"
#include "norvex/receipts/service.h"

// The profiles of the receipt application tests.
namespace norvex::receipts::testing {

using messages::testing::AddContact;
using messages::testing::CountRows;
using messages::testing::OpenProfile;
using messages::testing::Profile;
using protocol::DirectMessageEnvelope;

template <class T>
std::string errorText(const Result<T>& r) {
  // The marker makes an unexpected success show up as a readable mismatch when a test compares
  // against an error text.
  return r ? std::string("<ok>") : r.error().Text();
}

// A sends a message and offers a file to B; B and C (who also knows A) answer with receipts.
struct ApplyTest : ::testing::Test {
  void SetUp() override {
    for (auto [slot, name, seed] :
         {std::tuple{&a, "alice", 31}, {&b, "bob", 32}, {&c, "carol", 33}}) {
      auto p = OpenProfile(name, static_cast<uint8_t>(seed));
      ASSERT_TRUE(p) << p.error().Text();
      *slot = std::move(*p);
    }
    // A contact is a one-sided record, so each pair takes two calls. B and C get no record of each
    // other.
    auto bInA = AddContact(*a, *b);
    auto aInB = AddContact(*b, *a);
    auto cInA = AddContact(*a, *c);
    auto aInC = AddContact(*c, *a);
    ASSERT_TRUE(bInA && aInB && cInA && aInC);
    bobInAlice = *bInA;
    aliceInBob = *aInB;
    aliceInCarol = *aInC;
    auto sent = messages::New(*a->Store, a->StorageKey, clock)
                    .SendDirect(kCtx, a->Identity, bobInAlice, "hello");
    ASSERT_TRUE(sent) << sent.error().Text();
    messageID = sent->MessageID;
    files::testing::writeFile(dir / "report.txt", "twelve bytes");
    auto offered = aliceFiles().OfferFile(kCtx, a->Identity, bobInAlice, dir / "report.txt");
    ASSERT_TRUE(offered) << offered.error().Text();
    offerID = offered->first.OfferMessageID;
  }

  Service alice() const { return Service(*a->Store, a->StorageKey, clock); }
  files::Service aliceFiles() const { return files::Service(*a->Store, a->StorageKey, clock); }
  // No store is given: the sender's identity and the contact come with each build call, so one
  // builder serves B and C alike.
  Service builder() const { return Service(nullptr, clock); }
  int64_t indexRows() const { return *CountRows(*a->Store, "delivery_receipt_index"); }
  int64_t receiptEvents() const {
    auto events = aliceFiles().ListEvents(kCtx, "", 0);
    int64_t n = 0;
    for (const auto& e : *events) n += e.EventKind == "recipient_downloaded";
    return n;
  }
  // A receipt whose payload is exactly text, sealed from B to A.
  DirectMessageEnvelope sealRaw(std::string_view text) const {
    // Sealing directly passes by Service::seal and its validation, so a test can send payloads
    // that the builders would refuse.
    return *crypto::SealToContact(b->Identity, aliceInBob, "delivery_receipt", AsBytes(text),
                                  clock);
  }

  // mutable because const helpers hand it on as a non-const reference.
  mutable ManualClock clock;
  files::testing::TempDir dir;
  std::unique_ptr<Profile> a, b, c;
  contacts::Contact bobInAlice, aliceInBob, aliceInCarol;
  std::string messageID, offerID;
};

}  // namespace norvex::receipts::testing
