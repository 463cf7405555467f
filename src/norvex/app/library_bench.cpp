/*
 * Measures four costs of the shared library: merging prepared answers, reconciling tracked
 * downloads, a whole search between five profiles, and answering a query over a large folder. The
 * merge runs on values built in memory, while the others open profiles, and the last two also
 * write the files to be shared to disk. Setup stands ahead of each timing loop and is not part of
 * the measured time; a setup step that fails skips the run with a short text. Both searches number
 * their songs alike, so that contacts overlap in half of what they offer.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "norvex/app/bootstrap_testing.h"
#include "norvex/app/library_internal.h"
#include "norvex/app/modules_internal.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::app {
namespace {

// Four contacts answering 64 items each, half of them the same files: the merge, the item
// scores and the ranking of every hit's sources.
void BM_AggregateTrustedSearch4x64(benchmark::State& state) {
  std::vector<sharedLibraryPeerResult> reports;
  sharedSourceQualityMap stats;
  for (int p = 0; p < 4; ++p) {
    sharedLibraryPeerResult r;
    r.Contact.Fingerprint = Sprintf("peer%d", p);
    r.Contact.Nickname = Sprintf("Peer %d", p);
    // Successes run from 0 to 3 against one failure each, so the contacts' records differ and the
    // ranking has something to order. No bytes or durations are set, which leaves the average rate
    // at 0 for all four.
    stats[r.Contact.Fingerprint] = {.Successes = p, .Failures = 1, .LastSuccessAt = Time::Now()};
    for (int i = 0; i < 64; ++i) {
      // Indices 0 to 31 name the same song for every contact; from 32 on the number moves by 100
      // per contact, so index 40 is song 40 for contact 0 and song 340 for contact 3. That makes
      // 32 common and 4 times 32 separate songs, 160 in all, more than the limit of 64 lets
      // through.
      const int n = i < 32 ? i : i + 100 * p;
      shares::SharedLibraryItem item;
      item.ItemID = Sprintf("%d-%d", p, i);
      item.Name = Sprintf("song %d live.flac", n);
      item.DisplayPath = "Music/albums/" + item.Name;
      item.ParentPath = "albums";
      // The size follows from the song number, so a common song has the same size in every report.
      item.Size = 1000 + n;
      item.ContentType = "audio/flac";
      r.Items.push_back(std::move(item));
    }
    reports.push_back(std::move(r));
  }
  for (auto _ : state) {
    auto result = aggregateTrustedSharedLibrarySearch("song live", 64, reports, stats, "balanced",
                                                      Time::Now());
    // Keeps the optimiser from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_AggregateTrustedSearch4x64)->Unit(benchmark::kMicrosecond);

// A reconciliation pass over 1,024 tracked downloads that the transfer store does not show
// finished: every one read, nothing written.
void BM_ReconcileTracked1024(benchmark::State& state) {
  testing::TestApp profile;
  if (!profile.app) return state.SkipWithError(profile.openError.c_str());
  LibraryImpl& library = BootstrapTesting::library(*profile.app);
  // As many records as the tracked map may hold, so the pass runs over a full map. They are queued
  // at the current time, well inside the 14 days after which pruning would drop them.
  std::vector<files::Transfer> transfers(1024);
  for (size_t i = 0; i < transfers.size(); ++i) transfers[i].TransferID = Sprintf("t%04d", i);
  shares::TrustedSearchSource source;
  source.Fingerprint = "peer";
  if (!library.trackSharedSourceTransfers(kCtx, transfers, Time::Now(), source)) {
    return state.SkipWithError("track");
  }
  for (auto _ : state) {
    if (!library.reconcileTrackedSharedSourceTransfers(kCtx)) return state.SkipWithError("pass");
  }
}
BENCHMARK(BM_ReconcileTracked1024)->Unit(benchmark::kMillisecond);

// One profile asking four trusted contacts on loopback, each sharing 64 files that match: the
// whole search, from the round trips to the merged and ranked hits.
void BM_TrustedSearchLoopback4x64(benchmark::State& state) {
  std::vector<std::unique_ptr<testing::Profile>> peers;
  // The first profile asks and the other four answer.
  for (const char* name : {"ann", "bob", "cat", "dan", "eve"}) {
    peers.push_back(std::make_unique<testing::Profile>(name, testing::OfflineNetwork));
    if (!peers.back()->open(testing::loopbackOptions(), true)) {
      return state.SkipWithError(peers.back()->openError.c_str());
    }
  }
  testing::Profile& ann = *peers.front();
  for (size_t p = 1; p < peers.size(); ++p) {
    testing::Profile& peer = *peers[p];
    if (!testing::Introduce(ann, peer)) return state.SkipWithError("introduce");
    // Trust is set on both sides: a query to a contact that ann has not verified is refused before
    // it is sent, and the library answers trusted contacts.
    if (!ann.contacts().SetVerified(kCtx, peer.fingerprint(), true) ||
        !peer.contacts().SetVerified(kCtx, ann.fingerprint(), true)) {
      return state.SkipWithError("trust");
    }
    const std::filesystem::path root = peer.dir / "music";
    std::filesystem::create_directories(root);
    for (size_t i = 0; i < 64; ++i) {
      const size_t n = i < 32 ? i : i + 100 * p;
      // The temporary stream closes at the end of the statement, so the file is complete before
      // AddSharedRoot indexes the folder. Its text depends on the number alone, which makes common
      // songs identical files.
      std::ofstream(root / Sprintf("song %d live.flac", n)) << "fLaC " << n;
    }
    if (!peer.app->LibraryModule().AddSharedRoot(kCtx, root.string())) {
      return state.SkipWithError("share");
    }
  }
  for (auto& p : peers) {
    if (!p->publishSelf()) return state.SkipWithError("publish");
  }
  for (auto _ : state) {
    auto found = ann.app->LibraryModule().SearchTrustedSharedLibrariesWithPreference(
        kCtx, "song live", 64, "balanced");
    // A search in which a contact stayed silent would time less work, so the run is skipped unless
    // all four answered and the hits filled the limit.
    if (!found || found->PeersAnswered != 4 || found->Hits.size() != 64) {
      return state.SkipWithError("search");
    }
  }
}
// Wall time, since the search waits for sockets and other threads, which the CPU time of this
// thread would leave out.
BENCHMARK(BM_TrustedSearchLoopback4x64)->Unit(benchmark::kMillisecond)->UseRealTime();

// A trusted contact's query over a shared folder of 4,096 files: the manifest lists every one;
// the folder download offers (hashes, seals and records) as many as the answer can carry.
void BM_FolderAnswer4096(benchmark::State& state, const char* kind) {
  testing::TestApp profile;
  if (!profile.app) return state.SkipWithError(profile.openError.c_str());
  const std::filesystem::path root = profile.dir / "shared";
  std::filesystem::create_directories(root / "big");
  for (int i = 0; i < 4096; ++i) {
    std::ofstream(root / "big" / Sprintf("track-%04d.ogg", i)) << "OggS " << i;
  }
  auto added = profile.app->LibraryModule().AddSharedRoot(kCtx, root.string());
  if (!added) return state.SkipWithError(added.error().Text().c_str());
  // This contact exists only in memory and the handler is called directly, so no transport is
  // timed.
  const auto peer = invites::testing::MakeIdentity("bob", 2);
  records::Contact bob;
  bob.Fingerprint = peer.Fingerprint;
  bob.IdentityPublicKey = peer.IdentityPublicKey;
  bob.DevicePublicKey = peer.Device.PublicKey;
  bob.Verified = true;
  size_t answered = 0;
  for (auto _ : state) {
    // The limit equals the number of files, so it does not shorten the manifest by itself.
    auto result = profile.app->handleSharedLibraryQuery(kCtx, bob,
                                                        {.RequestID = "0123456789abcdef",
                                                         .Kind = kind,
                                                         .RootID = added->first.RootID,
                                                         .RelativePath = "big",
                                                         .Limit = 4096});
    if (!result) return state.SkipWithError(result.error().Text().c_str());
    answered = result->Items.size();
  }
  state.counters["items"] = static_cast<double>(answered);
}
BENCHMARK_CAPTURE(BM_FolderAnswer4096, manifest, "manifest")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FolderAnswer4096, download_folder, "download_folder")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex::app
