/*
 * Exercises the exchange without a network: results are handed straight to the waiter slots, and
 * the one real round trip is expected to fail in delivery. The last test leaves the exchange aside
 * and checks the JSON form of queries and results. The fixture closes the exchange before the
 * service it refers to.
 */
#include "norvex/connectivity/library/exchange.h"

#include <gtest/gtest.h>

#include <memory>

#include "norvex/base/test_util.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::library {
namespace {

// An exchange over a service with no host: nothing can be delivered, every waiter is local.
struct LibraryExchangeFixture : ::testing::Test {
  std::shared_ptr<connectivity::Service> service = connectivity::Service::Start(
      nullptr, nullptr, nullptr, nullptr, invites::testing::MakeIdentity("ann", 1));
  // With no store, no incoming envelope could be opened, so the tests call the resolving method
  // directly. The wait of 200 ms keeps a test short should a round trip ever get as far as
  // waiting.
  Exchange exchange{*service, nullptr, SecretBytes{}, SystemClock(),
                    std::chrono::milliseconds(200)};

  static protocol::SharedLibraryResult answer(std::string id, std::string kind) {
    return {.RequestID = std::move(id), .Kind = std::move(kind)};
  }
  void TearDown() override {
    exchange.Close();
    service->Close();
  }
};

// Each call tries one rule on the same slot: a wrong sender, padding and letter case, a second
// result, a blank id. The kind tells which answer got in.
TEST_F(LibraryExchangeFixture, AResultReachesOnlyItsWaiterFromTheContactAsked) {
  auto [waiter, cancel] = exchange.registerLibraryResultWaiter(" q1 ", "ABCDEF");
  exchange.resolveLibraryResult(answer("q1", "from another"), "123456");
  EXPECT_FALSE(waiter->result) << "another contact cannot answer for the one asked";
  exchange.resolveLibraryResult(answer("  q1\t", "first"), " abcdef ");
  exchange.resolveLibraryResult(answer("q1", "second"), "abcdef");
  exchange.resolveLibraryResult(answer("", "blank"), "abcdef");
  ASSERT_TRUE(waiter->result);
  EXPECT_EQ(waiter->result->Kind, "first") << "a padded id finds the trimmed one; one result";
  cancel();
  EXPECT_EQ(exchange.waiterCount(), 0u);
  exchange.resolveLibraryResult(answer("q1", "late"), "abcdef");  // dropped, no waiter
}

TEST_F(LibraryExchangeFixture, ARepeatedIdReplacesTheWaiterAndTheOldCancelLeavesTheNewOne) {
  auto [first, cancelFirst] = exchange.registerLibraryResultWaiter("q", "aa");
  auto [second, cancelSecond] = exchange.registerLibraryResultWaiter("q", "aa");
  // The old cancel runs while the newer slot holds the id, so the count must stay at 1, not fall
  // to 0.
  cancelFirst();
  EXPECT_EQ(exchange.waiterCount(), 1u);
  exchange.resolveLibraryResult(answer("q", "k"), "aa");
  EXPECT_FALSE(first->result);
  EXPECT_TRUE(second->result);
  cancelSecond();
  EXPECT_EQ(exchange.waiterCount(), 0u);
}

TEST_F(LibraryExchangeFixture, ARoundTripThatCannotBeDeliveredFailsAtOnceAndLeavesNoWaiter) {
  const auto bob = invites::testing::MakeIdentity("bob", 2);
  records::Contact contact;
  contact.Fingerprint = bob.Fingerprint;
  contact.IdentityPublicKey = bob.IdentityPublicKey;
  contact.DevicePublicKey = bob.Device.PublicKey;
  contact.Verified = true;
  // Two blanks trim to nothing, so this fails before a slot is registered.
  auto blank = exchange.RoundTripLibraryQuery(kCtx, contact, {.RequestID = "  ", .Kind = "x"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "shared library query request id is required");
  auto failed = exchange.RoundTripLibraryQuery(kCtx, contact, {.RequestID = "r", .Kind = "search"});
  ASSERT_FALSE(failed);
  // A deadline error would mean that the call had sat out its 200 ms; any other shows that the
  // delivery itself failed.
  EXPECT_FALSE(IsError(failed.error(), ErrDeadlineExceeded)) << failed.error().Text();
  EXPECT_EQ(exchange.waiterCount(), 0u);
}

TEST(SharedLibraryCodec, LeavesEmptyMembersOutAndReadsThemBack) {
  const protocol::SharedLibraryQuery q{.RequestID = "r", .Kind = "search", .Limit = 64};
  // The limit of 64 is written, while members left at their defaults do not appear.
  EXPECT_EQ(*CanonicalJSON(protocol::ToJSON(q)),
            R"({"request_id":"r","kind":"search","limit":64})");
  protocol::SharedLibraryResult r{.RequestID = "r", .Kind = "browse", .Truncated = true};
  r.Items.push_back(nlohmann::ordered_json{{"name", "a"}});
  const std::string text = *CanonicalJSON(protocol::ToJSON(r));
  EXPECT_EQ(text, R"({"request_id":"r","kind":"browse","items":[{"name":"a"}],"truncated":true})");
  protocol::SharedLibraryResult back;
  ASSERT_TRUE(DecodeJSON(text, back));
  EXPECT_EQ(back.Items.size(), 1u);
  EXPECT_TRUE(back.Truncated);
  protocol::SharedLibraryResult bad;
  // A number where the list of items belongs must fail the decoding, not read as an empty list.
  EXPECT_FALSE(DecodeJSON(R"({"items":3})", bad));
}

}  // namespace
}  // namespace norvex::library
