/*
 * Pins down the JSON form of the service's state, and that a caller gets a copy it may change
 * freely. One test starts a service on a temporary store with a manual clock and compares its
 * first state with a golden file. The other two fill a State by hand and pass it to ToJSON, so
 * they need neither store nor service. Expected output is either literal text in the test or a
 * golden file read from the test data directory.
 */
#include "norvex/connectivity/state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "norvex/base/fs.h"
#include "norvex/base/json.h"
#include "norvex/connectivity/connectivity_test_util.h"

namespace norvex::connectivity {
namespace {

// A file that cannot be read is recorded as a failure and gives empty text. EXPECT is used because
// ASSERT cannot leave a function that returns a value.
std::string golden(const std::string& name) {
  auto text = ReadFile(std::string(NORVEX_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : "";
}

TEST(State, NewServiceAgainstGolden) {
  fixtures::TempDir dir;
  auto store = sqlite::Store::Open(Context::Background(), (dir.path() / "norvex.sqlite").string());
  ASSERT_TRUE(store) << store.error().Text();
  // A manual clock keeps the times in the state the same on every run, as a comparison with fixed
  // text needs. The second argument is in nanoseconds: 0.12345 s here.
  ManualClock clock(Time::FromUnix(1'700'000'000, 123'450'000));
  // The service gets the store as a raw pointer, so the store is declared first and is destroyed
  // after it, as are the clock and the directory.
  auto svc =
      Service::Start(store->get(), nullptr, nullptr, nullptr, fixtures::localIdentity("fp"), clock);
  auto state = svc->State();
  EXPECT_EQ(*IndentJSON(ToJSON(state)) + "\n", golden("state_new.json"));

  // The copy is the caller's own: changing it leaves the service's record alone.
  state.RecentOutcomes.emplace_back();
  state.DeliveryAttempts = 5;
  // Asks the service again. A list and a plain counter are both tried, since a shared list could
  // pass a change back where a copied number could not.
  EXPECT_TRUE(svc->State().RecentOutcomes.empty());
  EXPECT_EQ(svc->State().DeliveryAttempts, 0);
}

TEST(State, ElementRecordsWriteTheirAlwaysKeysAndTimes) {
  State s;
  // A default record shows which keys are written even when empty: at, kind, result and ack_at,
  // both times as the zero time.
  s.RecentOutcomes.push_back(AttemptOutcome{});
  AttemptOutcome full;
  // 5'000'000 ns is 5 ms, written as "20.005Z"; AckAt below has whole seconds and so gets no
  // fraction.
  full.At = Time::FromUnix(1'700'000'000, 5'000'000);
  full.Kind = "dm";
  full.Target = "fp";
  full.PeerID = "12D3";
  full.RelayPath = "/relay";
  full.Result = "holepunched";
  full.Via = "holepunched";
  full.Duration = "1.5s";
  full.Strategy = "udp";
  full.WaitTimeout = "3s";
  full.PrimingAttempts = 4;
  full.PrimingInterval = "250ms";
  full.AckCandidates = 2;
  full.AckAt = Time::FromUnix(1'700'000'001);
  full.Error = "<x>";
  s.RecentOutcomes.push_back(full);
  s.RecentFileProgress.push_back(FileProgressEvent{});
  SharedLibraryActivityEvent activity;
  // Offers stays at 0, so its key must be missing from the output, while items and truncated
  // appear.
  activity.Items = 3;
  activity.Truncated = true;
  s.RecentSharedLibraryActivity.push_back(activity);
  const auto j = ToJSON(s);
  // The texts are compared whole, so the order of the keys counts as well as their values.
  EXPECT_EQ(
      *CanonicalJSON(j["recent_outcomes"]),
      R"([{"at":"0001-01-01T00:00:00Z","kind":"","result":"","ack_at":"0001-01-01T00:00:00Z"},)"
      R"({"at":"2023-11-14T22:13:20.005Z","kind":"dm","target":"fp","peer_id":"12D3",)"
      R"("relay_path":"/relay","result":"holepunched","via":"holepunched","duration":"1.5s",)"
      R"("strategy":"udp","wait_timeout":"3s","priming_attempts":4,)"
      R"("priming_interval":"250ms","ack_candidates":2,"ack_at":"2023-11-14T22:13:21Z",)"
      R"("error":"\u003cx\u003e"}])");
  EXPECT_EQ(*CanonicalJSON(j["recent_file_progress"]),
            R"([{"at":"0001-01-01T00:00:00Z","transfer_id":"","stage":"","bytes":0}])");
  EXPECT_EQ(*CanonicalJSON(j["recent_shared_library_activity"]),
            R"([{"at":"0001-01-01T00:00:00Z","kind":"","items":3,"truncated":true}])");
}

// Gives a value to the texts, lists and four counters that would otherwise be left out, then
// compares the key names alone. A new member that is omitted when empty has to be set here too, or
// its key will not show up.
TEST(State, SeventySevenMembersInOrderWithTheirOmitRules) {
  State s;
  s.LastFileTransferChunkIndex = 1;
  s.LastHolePunchAckCandidates = 1;
  s.RecentOutcomes.push_back(AttemptOutcome{});
  s.RecentFileProgress.push_back(FileProgressEvent{});
  s.RecentSharedLibraryActivity.push_back(SharedLibraryActivityEvent{});
  for (auto* text : {&s.LastDeliveryTo,
                     &s.LastDeliveryPeerID,
                     &s.LastDeliveryVia,
                     &s.LastDeliveryError,
                     &s.LastReceivedFrom,
                     &s.LastChannelDeliveryTo,
                     &s.LastChannelDeliveryPeerID,
                     &s.LastChannelDeliveryVia,
                     &s.LastChannelDeliveryError,
                     &s.LastChannelReceivedFrom,
                     &s.LastSharedLibraryFrom,
                     &s.LastSharedLibraryKind,
                     &s.LastSharedLibraryError,
                     &s.LastFileTransferID,
                     &s.LastFileTransferPeerID,
                     &s.LastFileTransferStage,
                     &s.LastFileTransferProgress,
                     &s.LastFileTransferPath,
                     &s.LastFileTransferError,
                     &s.LastHolePunchStrategy,
                     &s.LastHolePunchWaitTimeout,
                     &s.LastHolePunchPrimingInterval,
                     &s.LastHolePunchRelayPath,
                     &s.LastHolePunchPeerID,
                     &s.LastHolePunchError,
                     &s.LastReceiptTarget,
                     &s.LastReceiptPeerID,
                     &s.LastReceiptVia,
                     &s.LastReceiptError}) {
    *text = "x";
  }
  s.LastFileTransferResumeOffset = 1;
  s.LastHolePunchPrimingAttempts = 1;
  std::string keys;
  const auto j = ToJSON(s);
  // ordered_json iterates in insertion order, so the golden list fixes the order of the members; a
  // plain json object would sort them by name.
  for (const auto& [key, value] : j.items()) keys += key + "\n";
  EXPECT_EQ(keys, golden("state_keys.txt"));
}

}  // namespace
}  // namespace norvex::connectivity
