// The transfer index of the shared-library window as one history load builds it: 256 results of
// one peer, 256 transfers and 1,024 source links, each result linked to one transfer by its item
// and three links naming items that no result shows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dovavarod/viewmodels/library_lists.h"

namespace dovavarod::viewmodels {
namespace {

constexpr int kResults = 256;
constexpr int kTransfers = 256;
constexpr int kLinks = 1024;

void BM_IndexResultTransfers(benchmark::State& state) {
  const std::string peer(64, 'b');
  std::vector<remoteSharedResult> results(kResults);
  for (int i = 0; i < kResults; ++i) {
    auto& r = results[static_cast<size_t>(i)];
    r.Fingerprint = peer;
    r.PeerLabel = "Bob";
    r.Item.RootID = "root";
    r.Item.ItemID = "item-" + std::to_string(i);
    r.Item.Name = "file-" + std::to_string(i) + ".txt";
    r.Item.RelativePath = "docs/" + r.Item.Name;
  }
  std::vector<norvex::files::Transfer> transfers(kTransfers);
  for (int i = 0; i < kTransfers; ++i) {
    auto& t = transfers[static_cast<size_t>(i)];
    t.TransferID = "transfer-" + std::to_string(i);
    t.ConversationID = peer;
    t.SenderFingerprint = peer;
    t.Direction = "inbound";
    t.Status = "completed";
    t.CreatedAt = norvex::Time::FromUnix(1'767'225'600 + i);
  }
  std::vector<norvex::app::SharedSourceTransferLink> links(kLinks);
  for (int i = 0; i < kLinks; ++i) {
    auto& l = links[static_cast<size_t>(i)];
    l.TransferID = "transfer-" + std::to_string(i % kTransfers);
    l.Fingerprint = peer;
    l.RootID = "root";
    l.ItemID = "item-" + std::to_string(i < kResults ? i : kResults + i);
    l.ItemName = "file-" + std::to_string(i) + ".txt";
  }
  size_t linked = 0;
  for (auto _ : state) {
    auto index = indexResultTransfers(results, transfers, links);
    linked = index.size();
    benchmark::DoNotOptimize(index);
  }
  state.counters["linked results"] = static_cast<double>(linked);
}
BENCHMARK(BM_IndexResultTransfers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovavarod::viewmodels
