/*
 * Runs the delegation calls against a mailbox service opened over real stores, with ann as the
 * local peer and bob as the delegate or foreign owner. The first test counts rows in ann's store
 * around each forget. The second checks the two lookups, then makes the served-owner writes in a
 * fixed order and reads their combined effect from the list, the state counter, a second service
 * on the same store and the table.
 */
#include <gtest/gtest.h>

#include <string>

#include "norvex/base/text.h"
#include "norvex/connectivity/mailbox/mailbox_test_util.h"

namespace norvex::mailbox {
namespace {

TEST(Delegation, ForgettingADelegateDropsItsScheduleRowOnly) {
  auto peers = testing::OpenPeers();
  ASSERT_TRUE(peers) << peers.error().Text();
  auto& store = *(*peers)->ann->Store;
  const std::string bob = (*peers)->bob->Identity.Fingerprint;
  // The second row belongs to a made-up delegate, so a delete that ignored the fingerprint would
  // leave 0 rows below instead of 1.
  for (const std::string& delegate : {bob, std::string(32, 'e')}) {
    ASSERT_TRUE(store.Exec(kCtx,
                           "INSERT INTO mailbox_delegate_fetch_state (delegate_fingerprint, "
                           "updated_at) VALUES (?, '2026-01-01T00:00:00Z')",
                           delegate));
  }
  auto& service = *(*peers)->mailbox;
  ASSERT_TRUE(service.ForgetDelegateFetchState(kCtx, " \t"));
  EXPECT_EQ(*messages::testing::CountRows(store, "mailbox_delegate_fetch_state"), 2);
  // Padding and upper case must still reach bob's row, which is stored under the normalised
  // fingerprint.
  ASSERT_TRUE(service.ForgetDelegateFetchState(kCtx, " " + ToUpper(bob) + " "));
  EXPECT_EQ(*messages::testing::CountRows(store, "mailbox_delegate_fetch_state"), 1);
  ASSERT_TRUE(service.ForgetDelegateFetchState(kCtx, bob)) << "forgetting twice is no error";
}

TEST(Delegation, NoLeaseNoCredentialAndTheServedOwnerWrites) {
  auto peers = testing::OpenPeers();
  ASSERT_TRUE(peers) << peers.error().Text();
  auto& service = *(*peers)->mailbox;
  const std::string local = (*peers)->ann->Identity.Fingerprint;
  const std::string bob = (*peers)->bob->Identity.Fingerprint;

  auto lease = service.LookupOwnerLease(kCtx, bob);
  ASSERT_TRUE(lease);
  EXPECT_FALSE(*lease);
  auto credential = service.LookupTransportCredential(kCtx, bob);
  ASSERT_TRUE(credential);
  EXPECT_FALSE(*credential);

  struct Case {
    std::string name;
    Result<void> got;
    std::string want;  // empty: success
  };
  // The calls run while the array is built, from top to bottom, so the checks after the loop see
  // the effect of all five.
  const Case cases[] = {
      {"add blank", service.AddServedOwner(kCtx, "  "), "owner fingerprint is required"},
      {"remove blank", service.RemoveServedOwner(kCtx, ""), "owner fingerprint is required"},
      {"add local", service.AddServedOwner(kCtx, " " + ToUpper(local)), ""},
      {"remove local", service.RemoveServedOwner(kCtx, local),
       "local owner authorization cannot be removed"},
      {"add another", service.AddServedOwner(kCtx, " " + ToUpper(bob)), ""},
  };
  for (const auto& c : cases) {
    if (c.want.empty()) {
      // gtest evaluates the streamed message only on failure, so error() is not called on a
      // successful result.
      EXPECT_TRUE(c.got) << c.name << ": " << c.got.error().Text();
    } else {
      ASSERT_FALSE(c.got) << c.name;
      EXPECT_EQ(c.got.error().Text(), c.want) << c.name;
    }
  }
  auto listed = service.ListServedOwners(kCtx, 0);
  ASSERT_TRUE(listed);
  // One entry means that adding the local fingerprint succeeded without storing a row.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].OwnerFingerprint, bob);
  EXPECT_EQ((*listed)[0].SourceKind, kSourceKindManual);
  EXPECT_EQ(service.State().ServedOwners, 1);

  // A manual row survives a restart on the same store.
  auto again = (*peers)->start();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->State().ServedOwners, 1);
  ASSERT_TRUE(service.RemoveServedOwner(kCtx, bob));
  EXPECT_EQ(*messages::testing::CountRows(*(*peers)->ann->Store, "mailbox_authorizations"), 0);
  EXPECT_EQ(service.State().ServedOwners, 0);
}

}  // namespace
}  // namespace norvex::mailbox
