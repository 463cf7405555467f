/*
 * Measures the speed of the file transfer code with Google Benchmark: hashing and copying a 1 GiB
 * file, carrying it through the mailbox between two profiles, and the queries and offer handling
 * of Service over large stores. Each benchmark prepares its files, profiles and rows before the
 * state loop, so that the loop times the operation itself. Failed steps and lists of an unexpected
 * size end the run through SkipWithError instead of yielding a figure. The stores are filled from
 * sampleTransfer with a fixed start time, so rows differ by index and by the fields a benchmark
 * sets on them.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/json.h"
#include "norvex/base/random.h"
#include "norvex/base/test_util.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/files/local_files.h"
#include "norvex/files/local_files_internal.h"
#include "norvex/files/offer_message.h"
#include "norvex/files/payload_test_util.h"
#include "norvex/files/service.h"
#include "norvex/messages/messages.h"
#include "norvex/messages/messages_test_util.h"

namespace norvex::files {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// A directory under the system temporary directory, its path resolved, removed at the end.
struct BenchDir {
  // A failure aborts the whole process, so a constructed BenchDir has an existing directory behind
  // its path.
  BenchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "norvex-files-bench-XXXXXX").string();
    // mkdtemp replaces the six X in place, so pattern must be a writable string; afterwards it
    // holds the real name, which realpath then resolves.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    char resolved[PATH_MAX];
    if (::realpath(pattern.c_str(), resolved) == nullptr) std::abort();
    path = resolved;
  }
  ~BenchDir() {
    // The error_code overload reports file system errors there instead of throwing, since an
    // exception leaving a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// A 1 GiB file of written (not sparse) bytes, read once so that it is warm in the page cache.
bool writeWarmFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0) return false;
  const Bytes block = RandomBytes(1 << 20);
  // kGiB is a multiple of the 1 MiB block, so 1,024 passes write exactly the size that the
  // benchmarks report and that the snapshot's Transfer states.
  for (int64_t done = 0; done < kGiB; done += static_cast<int64_t>(block.size())) {
    // A short write counts as a failure too, because the file must reach its full size.
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  ManualClock clock;
  // Success is all that counts here: the digest is dropped, as the call is made for its reading of
  // the file.
  return static_cast<bool>(digestAndType(kCtx, path));
}

// The offer manifest of a warm 1 GiB file: one read with SHA-256.
void BM_Manifest1GiB(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.path + "/warm.bin";
  if (!writeWarmFile(path)) return state.SkipWithError("write file");
  ManualClock clock;
  for (auto _ : state) {
    auto m = buildOfferManifest(kCtx, path, clock);
    if (!m) return state.SkipWithError(m.error().Text().c_str());
    // Keeps the digest observable, so that the optimizer can't drop work that leads to it.
    benchmark::DoNotOptimize(m->second.SHA256Hex);
  }
  // The bytes of all iterations together, from which the library derives the throughput: 3
  // iterations give 3 GiB.
  state.SetBytesProcessed(state.iterations() * kGiB);
}
BENCHMARK(BM_Manifest1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The serving snapshot of the same file: copied into a temporary file and hashed at once.
void BM_Snapshot1GiB(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.path + "/warm.bin";
  if (!writeWarmFile(path)) return state.SkipWithError("write file");
  ManualClock clock;
  auto m = buildOfferManifest(kCtx, path, clock);
  if (!m) return state.SkipWithError("manifest");
  // Size and digest must describe the file as it is now, hence the manifest built before the
  // timing. TMPDIR is then pointed at this benchmark's own directory, so that a temporary file
  // made under it lies beside the source and goes away with dir.
  Transfer t;
  t.TransferID = m->second.TransferID;
  t.LocalPath = path;
  t.FileSize = kGiB;
  t.SHA256Hex = m->second.SHA256Hex;
  ::setenv("TMPDIR", dir.path.c_str(), 1);
  for (auto _ : state) {
    auto snapshot = OpenValidatedOfferSnapshot(kCtx, t);
    if (!snapshot) return state.SkipWithError(snapshot.error().Text().c_str());
    // Deleting the 1 GiB copy is kept out of the timing, yet done in each pass so that copies
    // don't pile up on the disk.
    state.PauseTiming();
    snapshot->Cleanup();
    state.ResumeTiming();
  }
  ::unsetenv("TMPDIR");
  state.SetBytesProcessed(state.iterations() * kGiB);
}
BENCHMARK(BM_Snapshot1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// libsodium's SHA-256 alone over bytes in memory: the bound of the two figures above.
void BM_Sha256InMemory(benchmark::State& state) {
  // 64 MiB made before the loop, so neither random generation nor file reading enters the figure.
  const Bytes block = RandomBytes(64 << 20);
  uint8_t out[crypto_hash_sha256_BYTES];
  for (auto _ : state) {
    crypto_hash_sha256(out, block.data(), block.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_Sha256InMemory)->Unit(benchmark::kMillisecond);

// Builds the i-th synthetic inbound offer, with equal fields for equal i and time. The IDs are i
// in zero-padded hexadecimal (255 gives 30 zeros and ff as TransferID), so each index has its own,
// and i % 50 spreads the rows over 50 conversations: 0, 50 and 100 all fall to peer-0. Callers
// that need another direction, status or path change the returned value.
Transfer sampleTransfer(int i, Time at) {
  Transfer t;
  t.TransferID = Sprintf("%032x", i);
  t.OfferMessageID = Sprintf("%064x", i);
  t.ConversationID = Sprintf("peer-%d", i % 50);
  t.Direction = std::string(kDirectionInbound);
  t.SenderFingerprint = t.ConversationID;
  t.RecipientFingerprint = std::string(32, 'b');
  t.FileName = Sprintf("holiday photo %d.jpg", i);
  t.FileSize = 1 << 20;
  t.ContentType = "image/jpeg";
  t.SHA256Hex = std::string(64, 'a');
  // 1 MiB makes 16 chunks of 64 KiB. The count is written out, not computed, so it must change
  // along with FileSize or kChunkSize.
  t.ChunkSize = kChunkSize;
  t.ChunkCount = 16;
  // An envelope of the size a real offer has.
  t.Envelope = {.Version = 1,
                .Type = "file_offer",
                .SenderFingerprint = t.ConversationID,
                .SenderDeviceID = "device-1234567890",
                .SenderIdentityKey = "",
                .SenderDeviceKey = "",
                .RecipientFingerprint = t.RecipientFingerprint,
                .CreatedAtUnix = at.Unix(),
                .Nonce = std::string(32, 'n'),
                .Ciphertext = std::string(400, 'c'),
                .Signature = std::string(86, 's')};
  t.Status = std::string(kStatusReceivedOffer);
  t.CreatedAt = at;
  t.UpdatedAt = at;
  return t;
}

// ListTransfers(256) over 100,000 transfers.
void BM_ListTransfers256Of100000(benchmark::State& state) {
  auto p = messages::testing::OpenProfile("list", 3);
  if (!p) return state.SkipWithError("open profile");
  const Service files(*(*p)->Store, (*p)->StorageKey);
  const Time start = Time::FromUnix(1'750'000'000);
  // InTx hands the lambda a Service to fill through; the first failing insert returns at once and
  // its error arrives in filled. The return type is spelled out because "return {}" gives the
  // compiler nothing to deduce it from.
  auto filled = files.InTx(kCtx, [&](const Service& tx) -> Result<void> {
    for (int i = 0; i < 100000; ++i) {
      // Each row gets a later time than the one before, so no two rows tie on time.
      if (auto r = tx.insertTransfer(kCtx, sampleTransfer(i, start.Add(Duration(i * 1000)))); !r) {
        return r;
      }
    }
    return {};
  });
  if (!filled) return state.SkipWithError(filled.error().Text().c_str());
  for (auto _ : state) {
    auto list = files.ListTransfers(kCtx, "", 256);
    // A shorter list would mean that less work was timed than the benchmark's name says.
    if (!list || list->size() != 256) return state.SkipWithError("list");
    benchmark::DoNotOptimize(list->back().TransferID);
  }
}
BENCHMARK(BM_ListTransfers256Of100000)->Unit(benchmark::kMillisecond);

// ListEvents(512) over 1,000,000 events, each with its full snapshot.
void BM_ListEvents512Of1000000(benchmark::State& state) {
  auto p = messages::testing::OpenProfile("events", 4);
  if (!p) return state.SkipWithError("open profile");
  const Service files(*(*p)->Store, (*p)->StorageKey);
  const Time start = Time::FromUnix(1'750'000'000);
  auto filled = files.InTx(kCtx, [&](const Service& tx) -> Result<void> {
    for (int i = 0; i < 1000000; ++i) {
      // i / 4 gives each transfer four successive events: 0 to 3 belong to transfer 0, and 999,996
      // to 999,999 to transfer 249,999. The time still moves with i, so the four snapshots differ.
      // The fill records events alone and inserts no transfer rows.
      const Transfer t = sampleTransfer(i / 4, start.Add(Duration(int64_t{i} * 1000)));
      if (auto r = tx.recordTransferEvent(kCtx, "offered", t.UpdatedAt, t); !r) return r;
    }
    return {};
  });
  if (!filled) return state.SkipWithError(filled.error().Text().c_str());
  for (auto _ : state) {
    auto list = files.ListEvents(kCtx, "", 512);
    if (!list || list->size() != 512) return state.SkipWithError("list");
    benchmark::DoNotOptimize(list->back().ID);
  }
}
BENCHMARK(BM_ListEvents512Of1000000)->Unit(benchmark::kMillisecond);

// ReceiveOffer of a new offer: checks, contact, duplicate test, opening, insert, read-back and
// the event, for envelopes sealed beforehand.
void BM_ReceiveNewOffer(benchmark::State& state) {
  auto ann = messages::testing::OpenProfile("ann", 5);
  auto bob = messages::testing::OpenProfile("bob", 6);
  if (!ann || !bob || !messages::testing::Introduce(**ann, **bob)) {
    return state.SkipWithError("profiles");
  }
  // Ann seals to Bob as her own store knows him, so the contact is read from her profile, after
  // the introduction.
  auto bobForAnn = messages::GetConversationContact(kCtx, *(*ann)->Store, (*ann)->StorageKey,
                                                    (*bob)->Identity.Fingerprint);
  if (!bobForAnn) return state.SkipWithError("contact");
  // Must not be less than the iteration count registered below: each iteration uses up one
  // envelope, and next would otherwise run past the end of the vector.
  constexpr int kOffers = 2000;
  std::vector<protocol::DirectMessageEnvelope> envelopes;
  for (int i = 0; i < kOffers; ++i) {
    // A new TransferID for each offer keeps the envelopes from being duplicates of one another.
    // The 123,456 bytes need 2 chunks of 64 KiB, which hold up to 131,072.
    FileOfferMessage m{.Version = 1,
                       .Kind = "file_manifest",
                       .TransferID = NewTransferID(),
                       .FileName = Sprintf("file %d.pdf", i),
                       .FileSize = 123456,
                       .ContentType = "application/pdf",
                       .SHA256Hex = std::string(64, 'e'),
                       .ChunkSize = kChunkSize,
                       .ChunkCount = 2,
                       .CreatedAtUnix = 1'750'000'000};
    const std::string payload = *CanonicalJSON(ToJSON(m));
    envelopes.push_back(
        *crypto::SealToContact((*ann)->Identity, *bobForAnn, "file_offer", AsBytes(payload)));
  }
  const Service files(*(*bob)->Store, (*bob)->StorageKey);
  size_t next = 0;
  for (auto _ : state) {
    auto r = files.ReceiveOffer(kCtx, (*bob)->Identity, envelopes[next++]);
    // A duplicate isn't the case measured here, so it stops the run like an error.
    if (!r || r->Duplicate) return state.SkipWithError("receive");
  }
}
BENCHMARK(BM_ReceiveNewOffer)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// 1 GiB through the mailbox path between two profiles in one process: Ann builds each chunk
// envelope and records her progress, Bob applies it into his partial file; the two sides are
// timed apart.
void BM_MailboxPayload1GiB(benchmark::State& state) {
  BenchDir dir;
  const std::string source = dir.path + "/big.bin";
  if (!writeWarmFile(source)) return state.SkipWithError("write source");
  auto pair = testing::PayloadPair::Open();
  if (!pair) return state.SkipWithError(pair.error().Text().c_str());
  testing::PayloadPair& p = **pair;
  auto offered = p.Offer(source);
  if (!offered) return state.SkipWithError(offered.error().Text().c_str());
  const std::string id = offered->first.TransferID;
  const Service ann = p.annFiles();
  using Clock = std::chrono::steady_clock;
  // Processor time of this thread, which a loaded machine does not stretch as it does the wall.
  auto cpuNow = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // The sum of seconds and nanoseconds takes the finer unit, so it adds to the nanosecond totals
    // without a cast.
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  for (auto _ : state) {
    Clock::duration build{}, apply{};
    std::chrono::nanoseconds buildCPU{}, applyCPU{};
    // One pass for each chunk envelope, about 16,384 for 1 GiB in chunks of 64 KiB. Ann's transfer
    // is looked up anew each time, so that the build sees the progress stored by the pass before.
    for (;;) {
      const auto b0 = Clock::now();
      const auto c0 = cpuNow();
      auto t = ann.lookupRequiredTransfer(kCtx, id);
      if (!t) return state.SkipWithError(t.error().Text().c_str());
      auto built = ann.BuildNextMailboxPayloadEnvelope(kCtx, p.ann->Identity, p.bobForAnn, *t);
      if (!built) return state.SkipWithError(built.error().Text().c_str());
      // The position after this envelope must be stored before the next lookup; the last envelope
      // marks completion instead. This bookkeeping counts as Ann's time.
      auto marked = built->Done ? ann.MarkPayloadMailboxCompleted(
                                      kCtx, id, "mbox", built->NextIndex, built->NextOffset, Time())
                                : ann.MarkPayloadMailboxProgress(kCtx, id, "mbox", built->NextIndex,
                                                                 built->NextOffset, Time());
      if (!marked) return state.SkipWithError(marked.error().Text().c_str());
      // These readings end Ann's part and begin Bob's, so no step between the two goes uncounted.
      const auto b1 = Clock::now();
      const auto c1 = cpuNow();
      auto applied = p.Apply(built->Envelope);
      if (!applied) return state.SkipWithError(applied.error().Text().c_str());
      apply += Clock::now() - b1;
      applyCPU += cpuNow() - c1;
      build += b1 - b0;
      buildCPU += c1 - c0;
      // Tested after Apply, so that Bob receives the last envelope too.
      if (built->Done) break;
    }
    // Decimal megabytes: 1 GiB is about 1,073.74 MB, so 10 seconds of building would show as
    // roughly 107 MB/s.
    const double mb = static_cast<double>(kGiB) / 1e6;
    state.counters["build_MBps"] = mb / std::chrono::duration<double>(build).count();
    state.counters["apply_MBps"] = mb / std::chrono::duration<double>(apply).count();
    state.counters["build_cpu_MBps"] = mb / std::chrono::duration<double>(buildCPU).count();
    state.counters["apply_cpu_MBps"] = mb / std::chrono::duration<double>(applyCPU).count();
  }
}
// A single iteration, because the loop carries the one offered transfer to its end and leaves a
// second iteration nothing to send.
BENCHMARK(BM_MailboxPayload1GiB)->Unit(benchmark::kSecond)->Iterations(1);

// 100,000 transfers as a long-used profile holds them: 1,000 incomplete inbound downloads,
// 1,000 outbound offers whose fallbacks are due, and 98,000 finished transfers, half of them
// outbound ones the recipient confirmed.
Result<std::unique_ptr<messages::testing::Profile>> fill100000() {
  auto p = messages::testing::OpenProfile("many", 7);
  if (!p) return Fail(p.error());
  const Service files(*(*p)->Store, (*p)->StorageKey);
  const Time start = Time::FromUnix(1'750'000'000);
  auto filled = files.InTx(kCtx, [&](const Service& tx) -> Result<void> {
    for (int i = 0; i < 100000; ++i) {
      Transfer t = sampleTransfer(i, start.Add(Duration(int64_t{i} * 1000)));
      // A finished inbound transfer is the default, which the branches below override. By index: 0
      // is downloading, 1 is a waiting outbound offer, 2 a confirmed outbound transfer and 3 a
      // finished inbound one. Each hundred rows thus hold 1, 1, 49 and 49 of them.
      t.Status = std::string(kStatusDownloaded);
      // This test must come first: multiples of 100 are even and would match the next branch as
      // well.
      if (i % 100 == 0) {
        t.Status = std::string(kStatusDownloading);
      } else if (i % 100 == 1 || i % 2 == 0) {
        t.Direction = std::string(kDirectionOutbound);
        t.Status = std::string(kStatusOffered);
        t.LocalPath = "/src/file";
        if (i % 100 != 1) {
          t.Status = std::string(kStatusTransportDelivered);
          t.RecipientStatus = std::string(kRecipientStatusDownloaded);
          t.PayloadMailboxState = std::string(kPayloadStateCompleted);
        }
      }
      if (auto r = tx.insertTransfer(kCtx, t); !r) return r;
    }
    return {};
  });
  if (!filled) return Fail(filled.error());
  return p;
}

// The five counts of the payload policy over 100,000 transfers.
void BM_PayloadCountsOf100000(benchmark::State& state) {
  auto p = fill100000();
  if (!p) return state.SkipWithError(p.error().Text().c_str());
  const Service files(*(*p)->Store, (*p)->StorageKey);
  // Incomplete rows have i % 100 == 0 and therefore i % 50 == 0, so all 1,000 belong to peer-0.
  // The counts for that conversation cover the same rows as the overall ones, and there is a
  // single contact to find.
  for (auto _ : state) {
    auto a = files.CountIncompleteInboundDownloads(kCtx);
    auto b = files.CountIncompleteInboundDownloadsForConversation(kCtx, "peer-0");
    auto c = files.CountIncompleteInboundDownloadContacts(kCtx);
    auto d = files.CountIncompleteInboundDownloadBytes(kCtx);
    auto e = files.CountIncompleteInboundDownloadBytesForConversation(kCtx, "peer-0");
    if (!a || !b || !c || !d || !e || *a != 1000) return state.SkipWithError("count");
  }
}
BENCHMARK(BM_PayloadCountsOf100000)->Unit(benchmark::kMillisecond);

// The due lists of the mailbox fallback over 100,000 transfers, 1,000 of them due: offers
// (argument 0) and payloads (1). The payload list reads every outbound transfer still in a
// sending status, which the confirmed ones of a long-used profile are.
void BM_MailboxDueListOf100000(benchmark::State& state) {
  auto p = fill100000();
  if (!p) return state.SkipWithError(p.error().Text().c_str());
  const Service files(*(*p)->Store, (*p)->StorageKey);
  // 50,000,000 seconds, about 578 days, after the start time of the rows, so that the waiting
  // offers count as due.
  const Time due = Time::FromUnix(1'800'000'000);
  const bool offers = state.range(0) == 0;
  for (auto _ : state) {
    auto list = offers ? files.ListMailboxRetryableOffers(kCtx, due, 8, 32)
                       : files.ListPayloadMailboxRetryable(kCtx, due, 8, 8);
    // Both lists must come back full: 32 offers or 8 payloads, the last argument of each call, out
    // of the 1,000 due.
    if (!list || list->size() != (offers ? 32u : 8u)) return state.SkipWithError("list");
  }
}
BENCHMARK(BM_MailboxDueListOf100000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One reconciliation of a payload backlog of 10,000 transfers, with the default limits.
void BM_ReconcilePayloadBacklog10000(benchmark::State& state) {
  auto p = messages::testing::OpenProfile("backlog", 8);
  if (!p) return state.SkipWithError("open profile");
  const Service files(*(*p)->Store, (*p)->StorageKey);
  const Time start = Time::FromUnix(1'750'000'000);
  auto filled = files.InTx(kCtx, [&](const Service& tx) -> Result<void> {
    // Every row becomes an outbound offer of 1 MiB with no recipient status or payload state set
    // here, so the whole store is backlog, close to 9.8 GiB in all.
    for (int i = 0; i < 10000; ++i) {
      Transfer t = sampleTransfer(i, start.Add(Duration(int64_t{i} * 1000)));
      t.Direction = std::string(kDirectionOutbound);
      t.Status = std::string(kStatusOffered);
      t.LocalPath = "/src/file";
      if (auto r = tx.insertTransfer(kCtx, t); !r) return r;
    }
    return {};
  });
  if (!filled) return state.SkipWithError(filled.error().Text().c_str());
  using std::chrono::hours;
  for (auto _ : state) {
    // The two durations are 7,000 and 30,000 days (168 and 720 hours, each times 1,000).
    auto r = files.ReconcilePayloadMailboxBacklog(kCtx, 64, 256 << 20, kGiB, hours(168 * 1000),
                                                  hours(720 * 1000), false, 8);
    if (!r) return state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_ReconcilePayloadBacklog10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex::files
