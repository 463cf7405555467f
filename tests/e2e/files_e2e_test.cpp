// Two profiles, A and B, over the real network stack on loopback: a file A offers reaches B as
// an offer, B accepts it by a prefix of its id and downloads it straight from A over the file
// stream, and A hears of it through the "file_downloaded" receipt; a download stopped half-way
// keeps its partial file and the next acceptance resumes it at a chunk boundary.

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/bootstrap_testing.h"
#include "norvex/app/modules_internal.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/encoding.h"
#include "norvex/base/random.h"
#include "norvex/base/text.h"
#include "norvex/crypto/file_transfer.h"
#include "norvex/files/service.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/protocol/file_transfer_packet.h"

namespace norvex::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const Context kCtx = Context::Background();
using testing::eventually;

// 100 MB with NORVEX_LARGE_FILE_TESTS=1; a smaller file keeps the sanitized default run fast.
int64_t testFileSize() {
  const char* large = std::getenv("NORVEX_LARGE_FILE_TESTS");
  if (large != nullptr && std::string(large) == "1") return 100'000'000;
  return 12 * 1024 * 1024 + 12345;
}

std::string sha256File(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(buf.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  uint8_t out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  return HexEncode(ByteView(out, sizeof out));
}

void writeRandomFile(const fs::path& path, int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> buf(1 << 20);
  for (int64_t done = 0; done < size;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(size - done, buf.size()));
    FillRandom(std::span(buf).first(n));
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    done += static_cast<int64_t>(n);
  }
}

// The mailbox fetches every second, so that a profile back from away finds what waits for it
// within a test.
void quickNetwork(config::Config& cfg) {
  testing::OfflineNetwork(cfg);
  cfg.Mailbox.FetchInterval = "1s";
  cfg.Mailbox.FetchFailureBackoff = "1s";
  cfg.Mailbox.FetchMaxBackoff = "1s";
}

struct FilePeer : testing::Profile {
  explicit FilePeer(std::string name, const std::function<void(config::Config&)>& edit = nullptr)
      : Profile(std::move(name), [&](config::Config& cfg) {
          quickNetwork(cfg);
          if (edit) edit(cfg);
        }) {}
  void open(Options options = testing::loopbackOptions()) {
    ASSERT_TRUE(Profile::open(std::move(options), true)) << openError;
  }
  std::string bootstrapAddress() const {
    const p2p::host::Host& h = app->DHT()->Host();
    return h.ListenAddrs().front().String() + "/p2p/" + h.ID().String();
  }
  files::Service files() const { return files::Service(app->Store(), storageKey()); }
  std::optional<files::Transfer> transfer(const std::string& id) const {
    auto t = files().LookupByTransferID(kCtx, id);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : std::nullopt;
  }
  connectivity::State state() const { return app->Connectivity()->State(); }
  // The newest progress record of the transfer in that stage.
  std::optional<connectivity::FileProgressEvent> progress(const std::string& id,
                                                          std::string_view stage) const {
    const auto s = state();
    for (auto it = s.RecentFileProgress.rbegin(); it != s.RecentFileProgress.rend(); ++it) {
      if (it->TransferID == id && it->Stage == stage) return *it;
    }
    return std::nullopt;
  }
};

// Offers a fresh random file of size from a to b; the transfer id once B holds the offer.
std::string offerFile(FilePeer& a, FilePeer& b, const fs::path& path, int64_t size) {
  writeRandomFile(path, size);
  auto sent = a.app->FilesModule().SendFileOffer(kCtx, b.fingerprint(), path.string());
  EXPECT_TRUE(sent) << sent.error().Text();
  if (!sent) return "";
  EXPECT_EQ(sent->Transfer.Status, files::kStatusTransportDelivered);
  EXPECT_EQ(sent->Transfer.Direction, files::kDirectionOutbound);
  const std::string id = sent->Transfer.TransferID;
  EXPECT_TRUE(eventually([&] {
    auto t = b.transfer(id);
    return t && t->Status == files::kStatusReceivedOffer &&
           t->Direction == files::kDirectionInbound;
  }));
  return id;
}

TEST(FilesEndToEnd, AnOfferedFileIsAcceptedByPrefixDownloadedDirectlyAndResumed) {
  FilePeer a("ann");
  FilePeer b("bob");
  a.open();
  b.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(testing::Introduce(a, b));
  ASSERT_TRUE(a.publishSelf());
  ASSERT_TRUE(b.publishSelf());
  // The jobs stay out of it: the retry job and the mailbox fallbacks have a test of their own.
  BootstrapTesting::stop(*a.app);
  BootstrapTesting::stop(*b.app);
  const int64_t size = testFileSize();
  const fs::path source = a.dir / "holiday.bin";

  // 1. The offer: A's row delivered, B's inbound row an offer.
  const std::string id = offerFile(a, b, source, size);
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(HasFatalFailure());

  // 2. B accepts by a prefix: the file in B's downloads, private, A's digest, no partial file;
  // over the direct path; A served it once and applies B's receipt.
  const auto started = std::chrono::steady_clock::now();
  FileTransferOutcome got = b.app->FilesModule().AcceptFileTransfer(kCtx, id.substr(0, 10), "");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.Err) << got.Err->Text();
  std::cout << "download of " << size << " bytes took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(got.Transfer.Status, files::kStatusDownloaded);
  EXPECT_EQ(got.Contact.Fingerprint, a.fingerprint());
  const fs::path dest = got.Transfer.LocalPath;
  EXPECT_EQ(dest.parent_path(), b.dir / "downloads");
  EXPECT_EQ(dest.filename(), "holiday.bin");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<int64_t>(st.st_size), size);
  EXPECT_EQ(sha256File(dest), sha256File(source));
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  const auto bState = b.state();
  ASSERT_FALSE(bState.RecentOutcomes.empty());
  EXPECT_EQ(bState.RecentOutcomes.back().Kind, "file");
  EXPECT_EQ(bState.RecentOutcomes.back().Via, "direct");
  EXPECT_EQ(bState.FileTransferSuccesses, 1);
  EXPECT_EQ(bState.FileBytesReceived, size);
  EXPECT_EQ(a.state().FileTransfersServed, 1);
  EXPECT_EQ(a.state().FileBytesSent, size);
  EXPECT_TRUE(eventually([&] {
    auto t = a.transfer(id);
    return t && t->RecipientStatus == files::kRecipientStatusDownloaded;
  }));
  // Accepting it again is refused with the transfer.
  FileTransferOutcome again = b.app->FilesModule().AcceptFileTransfer(kCtx, id, "");
  ASSERT_TRUE(again.Err);
  EXPECT_EQ(again.Err->Text(), "transfer " + id + " is already downloaded");
  EXPECT_EQ(again.Transfer.TransferID, id);

  // 4. A second file; B's download stops half-way (its task is cancelled): "download_failed",
  // the partial file kept. The next acceptance resumes at a chunk boundary and finishes.
  const fs::path second = a.dir / "second.bin";
  const std::string id2 = offerFile(a, b, second, size);
  ASSERT_FALSE(id2.empty());
  auto [ctx, cancel] = WithCancel(kCtx);
  FileTransferOutcome stopped;
  std::thread downloader([&] { stopped = b.app->FilesModule().AcceptFileTransfer(ctx, id2, ""); });
  const fs::path dest2 = b.dir / "downloads" / "second.bin";
  const std::string part2 = dest2.string() + ".part";
  // A minute: a thread-sanitized build on a loaded machine streams a few hundred KB a second.
  EXPECT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(part2, ec) > static_cast<uintmax_t>(size / 3) && !ec;
      },
      60s));
  cancel();
  downloader.join();
  ASSERT_TRUE(stopped.Err);
  EXPECT_EQ(stopped.Transfer.Status, files::kStatusDownloadFailed);
  ASSERT_TRUE(fs::exists(part2));
  const int64_t kept = stopped.Transfer.BytesTransferred;
  EXPECT_GT(kept, 0);
  // A's serving of the stopped stream ends with its failed write.
  EXPECT_TRUE(eventually([&] {
    const auto s = a.state();
    return s.LastFileTransferID == id2 && s.LastFileTransferStage == "failed";
  }));
  EXPECT_EQ(a.state().FileTransfersServed, 1);
  const int64_t sentBefore = a.state().FileBytesSent;

  FileTransferOutcome resumed = b.app->FilesModule().AcceptFileTransfer(kCtx, id2, "");
  ASSERT_FALSE(resumed.Err) << resumed.Err->Text();
  EXPECT_EQ(resumed.Transfer.Status, files::kStatusDownloaded);
  // The history keeps the newest 24 records; every record of the attempt carries its resume
  // offset, the "downloaded" one too.
  auto finished = b.progress(id2, "downloaded");
  ASSERT_TRUE(finished);
  const int64_t r = finished->ResumeOffset;
  EXPECT_GT(r, 0);
  EXPECT_EQ(r % 65536, 0);
  EXPECT_LE(r, kept);
  auto serving = a.progress(id2, "served");
  ASSERT_TRUE(serving);
  EXPECT_EQ(serving->ResumeOffset, r);
  EXPECT_EQ(a.state().FileBytesSent - sentBefore, size - r);
  EXPECT_EQ(sha256File(dest2), sha256File(second));
  EXPECT_FALSE(fs::exists(part2));

  // Two acceptances of one transfer at once make one download; the later one returns the
  // downloaded transfer.
  const std::string id3 = offerFile(a, b, a.dir / "third.bin", 3 * 65536 + 7);
  ASSERT_FALSE(id3.empty());
  const int64_t servedBefore = a.state().FileTransfersServed;
  FileTransferOutcome first, later;
  std::thread one([&] { first = b.app->FilesModule().AcceptFileTransfer(kCtx, id3, ""); });
  std::thread two([&] { later = b.app->FilesModule().AcceptFileTransfer(kCtx, id3, ""); });
  one.join();
  two.join();
  for (const auto* got3 : {&first, &later}) {
    if (got3->Err) {
      // One that looked after the other finished is refused as already downloaded.
      EXPECT_EQ(got3->Err->Text(), "transfer " + id3 + " is already downloaded");
    }
    EXPECT_EQ(got3->Transfer.Status, files::kStatusDownloaded);
  }
  EXPECT_EQ(a.state().FileTransfersServed, servedBefore + 1);

  // The operations' refusals: the wrong side of a transfer, a fallback with nothing pending, a
  // target that is none of the three.
  Files& aFiles = a.app->FilesModule();
  FileTransferOutcome outbound = aFiles.AcceptFileTransfer(kCtx, id, "");
  ASSERT_TRUE(outbound.Err);
  EXPECT_EQ(outbound.Err->Text(), "transfer " + id + " is not inbound");
  struct Refusal {
    std::string target, want;
  };
  for (const auto& [target, want] : std::vector<Refusal>{
           {" ALL ", "transfer " + id + " has no pending mailbox-backed retry target"},
           {"", "transfer " + id + " has no pending mailbox-backed retry target"},
           {"both", "unsupported file mailbox retry target \"both\""},
       }) {
    auto r = aFiles.RetryFileMailbox(kCtx, id, target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().Text(), want);
  }
  auto inboundRetry = b.app->FilesModule().DiscardFileMailbox(kCtx, id, "all");
  ASSERT_FALSE(inboundRetry);
  EXPECT_EQ(inboundRetry.error().Text(), "transfer " + id + " is not outbound");
  auto missing = aFiles.LookupFileTransfer(kCtx, "ffffffffffffffff");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), files::ErrTransferNotFound));
  auto held = b.app->FilesModule().ListHeldFilePayloads(kCtx, "", 0);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());
}

// B's object closes while its download streams: the call ends "download_failed" with the
// partial file kept, and B, reopened, resumes it at a chunk boundary on the next acceptance.
TEST(FilesEndToEnd, AnObjectClosedMidStreamKeepsItsPartialFileAndTheNextAcceptResumes) {
  FilePeer a("ann");
  FilePeer b("bob");
  a.open();
  b.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(testing::Introduce(a, b));
  ASSERT_TRUE(a.publishSelf());
  ASSERT_TRUE(b.publishSelf());
  BootstrapTesting::stop(*a.app);
  BootstrapTesting::stop(*b.app);
  const int64_t size = testFileSize();
  const fs::path source = a.dir / "closed.bin";
  const std::string id = offerFile(a, b, source, size);
  ASSERT_FALSE(id.empty());
  const fs::path dest = b.dir / "downloads" / "closed.bin";
  const std::string part = dest.string() + ".part";
  FileTransferOutcome stopped;
  std::thread downloader([&] { stopped = b.app->FilesModule().AcceptFileTransfer(kCtx, id, ""); });
  EXPECT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(part, ec) > static_cast<uintmax_t>(size / 3) && !ec;
      },
      60s));
  // The object stays until the call has returned; only its services close.
  EXPECT_TRUE(b.app->Close());
  downloader.join();
  ASSERT_TRUE(stopped.Err);
  ASSERT_TRUE(b.close());
  ASSERT_TRUE(fs::exists(part));

  b.open();
  ASSERT_FALSE(HasFatalFailure());
  BootstrapTesting::stop(*b.app);
  auto t = b.transfer(id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Status, files::kStatusDownloadFailed);
  EXPECT_GT(t->BytesTransferred, 0);
  FileTransferOutcome resumed = b.app->FilesModule().AcceptFileTransfer(kCtx, id, "");
  ASSERT_FALSE(resumed.Err) << resumed.Err->Text();
  EXPECT_EQ(resumed.Transfer.Status, files::kStatusDownloaded);
  auto finished = b.progress(id, "downloaded");
  ASSERT_TRUE(finished);
  EXPECT_GT(finished->ResumeOffset, 0);
  EXPECT_EQ(finished->ResumeOffset % 65536, 0);
  EXPECT_EQ(sha256File(dest), sha256File(source));
  EXPECT_FALSE(fs::exists(part));
}

// A's source changed or gone after the offer: A's stream refuses B's request with its reason,
// B reads it as the refusal's text, and B's downloads hold nothing of the file.
TEST(FilesEndToEnd, ASourceChangedOrGoneSinceTheOfferIsRefusedWithItsReason) {
  FilePeer a("ann");
  FilePeer b("bob");
  a.open();
  b.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(testing::Introduce(a, b));
  ASSERT_TRUE(a.publishSelf());
  ASSERT_TRUE(b.publishSelf());
  BootstrapTesting::stop(*a.app);
  BootstrapTesting::stop(*b.app);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::string reason;
  };
  const Case cases[] = {
      {"rewritten.bin", [](const fs::path& p) { writeRandomFile(p, 70000); },
       "prepare transfer source: source changed since the offer"},
      {"removed.bin", [](const fs::path& p) { fs::remove(p); },
       "prepare transfer source: source unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = a.dir / c.name;
    const std::string id = offerFile(a, b, source, 70000);
    ASSERT_FALSE(id.empty());
    c.spoil(source);
    FileTransferOutcome got = b.app->FilesModule().AcceptFileTransfer(kCtx, id, "");
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err->Text(), "file transfer rejected: " + c.reason);
    auto t = b.transfer(id);
    ASSERT_TRUE(t);
    EXPECT_NE(t->Status, files::kStatusDownloaded);
    EXPECT_FALSE(fs::exists(b.dir / "downloads" / c.name));
    EXPECT_FALSE(fs::exists(b.dir / "downloads" / (c.name + ".part")));
  }
}

// An offer to a contact that is not on the network is kept, "transport_failed", for the
// mailbox fallback, without an error for the caller.
TEST(FilesEndToEnd, AnOfferToAnUnreachableContactIsKeptForTheFallback) {
  FilePeer a("ann");
  FilePeer b("bob");
  a.open();
  b.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(testing::Introduce(a, b));
  BootstrapTesting::stop(*a.app);
  const std::string bFP = b.fingerprint();
  ASSERT_TRUE(b.close());
  const fs::path source = a.dir / "unsent.bin";
  writeRandomFile(source, 1000);
  auto sent = a.app->FilesModule().SendFileOffer(kCtx, bFP, source.string());
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->Transfer.Status, files::kStatusTransportFailed);
  auto stored = a.transfer(sent->Transfer.TransferID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, files::kStatusTransportFailed);
  EXPECT_EQ(stored->Direction, files::kDirectionOutbound);
  // Why it did not go is kept with the offer and in the log.
  EXPECT_FALSE(stored->LastError.empty());
  const std::string log = a.log();
  EXPECT_NE(log.find(R"("msg":"deliver file offer")"), std::string::npos) << log;
  EXPECT_NE(log.find(sent->Transfer.TransferID), std::string::npos) << log;
}

// One raw exchange on the file protocol from one host to another: the text written, then
// everything read back until the end (or the read's error).
Result<std::string> fileExchange(p2p::host::Host& from, const p2p::host::PeerID& to,
                                 const std::string& text) {
  auto stream = from.NewStream(kCtx, to, "/norvex/file/1.0.0");
  if (!stream) return Fail(stream.error());
  (void)stream->SetDeadline(std::chrono::steady_clock::now() + 20s);
  if (auto w = stream->Write(AsBytes(text)); !w) return Fail(w.error());
  (void)stream->CloseWrite();
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = stream->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(FilesEndToEnd, TheSenderServesOnlyTheRecipientsCheckedRequests) {
  FilePeer a("ann");
  FilePeer b("bob");
  a.open();
  b.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(testing::Introduce(a, b));
  ASSERT_TRUE(a.publishSelf());
  ASSERT_TRUE(b.publishSelf());
  BootstrapTesting::stop(*a.app);
  BootstrapTesting::stop(*b.app);
  const int64_t size = 4 * 65536 + 100;
  const std::string id = offerFile(a, b, a.dir / "asked.bin", size);
  ASSERT_FALSE(id.empty());
  const std::string aFP = a.fingerprint();
  const std::string bFP = b.fingerprint();
  auto annContact = b.contacts().Lookup(kCtx, aFP);
  ASSERT_TRUE(annContact);
  const records::LocalIdentity bob = b.app->Identity();
  p2p::host::Host& bHost = b.app->DHT()->Host();
  const p2p::host::PeerID aPeer = a.app->DHT()->Host().ID();
  ASSERT_TRUE(bHost.Connect(kCtx, aPeer, a.app->DHT()->Host().ListenAddrs()));

  auto request = [&](std::string transferID, std::string requester, int64_t offset,
                     bool goodProof) {
    const int64_t at = Time::Now().Unix();
    auto proof = crypto::BuildFileTransferRequestMAC(aFP, bFP, transferID, requester, offset, bob,
                                                     *annContact, at);
    protocol::FileTransferPacket p;
    p.Version = 1;
    p.Kind = "file_request";
    p.Request = protocol::FileTransferRequest{.Version = 1,
                                              .TransferID = transferID,
                                              .RequesterFingerprint = requester,
                                              .RequestedOffset = offset,
                                              .RequestedAtUnix = goodProof ? at : at + 1,
                                              .ProofMAC = proof ? *proof : ""};
    return ToJSON(p).dump() + "\n";
  };
  // The answer's status and error, from its first line.
  auto answer = [](const Result<std::string>& got) -> std::string {
    if (!got) return "read: " + got.error().Text();
    auto j = nlohmann::json::parse(got->substr(0, got->find('\n')), nullptr, false);
    if (!j.is_object()) return "unparsed: " + *got;
    return j["accept"].value("status", "") + ": " + j["accept"].value("error", "");
  };
  const struct {
    std::string name, text, want;
  } cases[] = {
      {"an id of no transfer", request(std::string(32, '0'), bFP, 0, true),
       "rejected: outbound transfer not found"},
      {"another requester", request(id, aFP, 0, true), "rejected: requester fingerprint mismatch"},
      {"offset -1", request(id, bFP, -1, true), "rejected: requested offset is out of range"},
      {"offset size+1", request(id, bFP, size + 1, true),
       "rejected: requested offset is out of range"},
      {"offset 1000", request(id, bFP, 1000, true),
       "rejected: requested offset is not chunk aligned"},
      {"a bad proof", request(id, bFP, 0, false),
       "rejected: file-transfer request proof verification failed"},
      {"a request over 1 MiB",
       "{\"version\":1,\"kind\":\"file_request\",\"pad\":\"" + std::string(1 << 20, 'p') + "\"}\n",
       "read: stream reset"},
  };
  const auto before = a.state();
  for (const auto& c : cases) {
    EXPECT_EQ(answer(fileExchange(bHost, aPeer, c.text)), c.want) << c.name;
  }
  // B holds the transfer as inbound: asked for it, B serves nothing either.
  p2p::host::Host& aHost = a.app->DHT()->Host();
  ASSERT_TRUE(aHost.Connect(kCtx, bHost.ID(), bHost.ListenAddrs()));
  EXPECT_EQ(answer(fileExchange(aHost, bHost.ID(), request(id, aFP, 0, true))),
            "rejected: outbound transfer not found");
  const auto after = a.state();
  EXPECT_EQ(after.FileTransfersServed, before.FileTransfersServed);
  EXPECT_EQ(after.FileTransferFailures, before.FileTransferFailures);
  EXPECT_EQ(after.RecentFileProgress.size(), before.RecentFileProgress.size());

  // The checked request is served from its offset.
  auto served = fileExchange(bHost, aPeer, request(id, " " + ToUpper(bFP) + " ", 131072, true));
  ASSERT_TRUE(served) << served.error().Text();
  EXPECT_EQ(answer(served), "accepted: ");
  EXPECT_TRUE(eventually([&] { return a.state().FileTransfersServed == 1; }));
  EXPECT_EQ(a.state().FileBytesSent, size - 131072);
}

// The child's role in the test below: B, opened on the data directory it is given, downloads
// the transfer it is given until the parent kills it.
constexpr const char* kChildDir = "NORVEX_FILES_E2E_CHILD_DIR";
constexpr const char* kChildTransfer = "NORVEX_FILES_E2E_CHILD_TRANSFER";

TEST(FilesEndToEndChild, DownloadsUntilKilled) {
  const char* dir = std::getenv(kChildDir);
  const char* id = std::getenv(kChildTransfer);
  if (dir == nullptr || id == nullptr) GTEST_SKIP() << "run by the killed-download test only";
  FilePeer b("bob");
  // The folder the constructor made is not used: this process ends killed, so it goes now.
  std::error_code ignored;
  fs::remove_all(b.dir, ignored);
  b.dir = dir;
  b.open();
  ASSERT_FALSE(HasFatalFailure());
  // The download finds A through the DHT, whose routing table fills only after the open: on a
  // loaded machine an accept at once found it empty and the child ended before any byte came.
  ASSERT_TRUE(b.publishSelf());
  BootstrapTesting::stop(*b.app);
  FileTransferOutcome got = b.app->FilesModule().AcceptFileTransfer(kCtx, id, "");
  std::cerr << "child download: " << (got.Err ? got.Err->Text() : "finished") << "\n";
  // The profile's folder belongs to the parent: it must outlive this process.
  std::_Exit(0);
}

// What the sender can have written of a serve beyond what a reader that stopped reading took:
// the stream's largest receive window (16 MiB) holds everything in flight, socket buffers
// included, and the sender's write queue and the chunks the reader holds add under a MiB. A
// serve with more than this left when its reader stops cannot have its completion written.
constexpr int64_t kInFlightBound = 20 * 1024 * 1024;

// The retry job's own limit in the reopened B: the rest of the file comes in a few seconds on a
// quiet machine, and a download that this limit cut would leave A a serve that may have fitted
// whole into the buffers and been counted so. Tests set it; the program's limit stays.
constexpr auto kResumeJobLimit = std::chrono::seconds(120);

TEST(FilesEndToEnd, ADownloadKilledMidwayIsResumedByTheRetryJobWithoutACall) {
  FilePeer a("ann");
  FilePeer b("bob");
  a.open();
  b.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(testing::Introduce(a, b));
  ASSERT_TRUE(a.publishSelf());
  ASSERT_TRUE(b.publishSelf());
  // Large enough that a quarter of it read leaves far more than can be in flight.
  const int64_t size = std::max<int64_t>(testFileSize(), 3 * kInFlightBound + 12345);
  const fs::path source = a.dir / "killed.bin";
  const std::string id = offerFile(a, b, source, size);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(b.close());
  const int64_t sentBefore = a.state().FileBytesSent;
  const int64_t servedBefore = a.state().FileTransfersServed;

  // B downloads in a process of its own, stopped once its partial file passes a quarter and
  // then killed: the first serve is cut before its completion, whatever the machine's timing.
  const std::string dirEnv = std::string(kChildDir) + "=" + b.dir.string();
  const std::string idEnv = std::string(kChildTransfer) + "=" + id;
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  envText.push_back(dirEnv);
  envText.push_back(idEnv);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=FilesEndToEndChild.DownloadsUntilKilled";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  const fs::path part = b.dir / "downloads" / "killed.bin.part";
  int status = 0;
  bool exited = false;
  const bool passed = eventually(
      [&] {
        std::error_code ec;
        if (fs::file_size(part, ec) > static_cast<uintmax_t>(size / 4) && !ec) return true;
        // A child that ended on its own will not get there.
        exited = ::waitpid(child, &status, WNOHANG) == child;
        return exited;
      },
      60s);
  if (!exited) {
    ::kill(child, SIGSTOP);
    // Stopped for certain once waitpid says so: it reads nothing more.
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
  }
  std::error_code ec;
  const auto held = static_cast<int64_t>(fs::file_size(part, ec));
  // The sender's write now blocks before the end of the file, whenever the kill comes.
  EXPECT_GT(size - held, kInFlightBound) << "the child read " << held << " bytes before it stopped";
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(passed && !exited) << "the child ended first";
  ASSERT_TRUE(WIFSIGNALED(status));

  // Reopened on the same data directory, B's retry job resumes the download on its own.
  Options options = testing::loopbackOptions();
  options.scheduler.jobLimit = kResumeJobLimit;
  b.open(std::move(options));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually(
      [&] {
        auto t = b.transfer(id);
        return t && t->Status == files::kStatusDownloaded && b.progress(id, "downloaded");
      },
      kResumeJobLimit + 30s));
  auto finished = b.progress(id, "downloaded");
  ASSERT_TRUE(finished);
  const int64_t r = finished->ResumeOffset;
  EXPECT_GT(r, 0);
  EXPECT_EQ(r % 65536, 0);
  auto served = a.progress(id, "served");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->ResumeOffset, r);
  // A counts a serve once its completion is written: the cut one never, the resumed one whole.
  EXPECT_EQ(a.state().FileTransfersServed - servedBefore, 1);
  EXPECT_EQ(a.state().FileBytesSent - sentBefore, size - r);
  const fs::path dest = b.dir / "downloads" / "killed.bin";
  EXPECT_EQ(sha256File(dest), sha256File(source));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(eventually([&] {
    return b.log().find(R"("msg":"retried file transfers","downloaded":1)") != std::string::npos;
  })) << b.log();
}

// B away behind its delegate C: A's jobs take the offer and then the payload to C. B, back
// while A is gone, fetches both and tries to accept at once and again until it has the file:
// the attempts that meet chunks being written cut none of them off, the acceptance that
// finishes it dials nobody, and A, back, applies B's receipt from B's queue. B either takes
// what a delegate brings of a file by itself ("accept") or waits for the user ("hold").
class DelegatedFile : public ::testing::TestWithParam<std::string> {};

TEST_P(DelegatedFile, AFileOfferedWhileTheRecipientIsAwayComesThroughItsDelegate) {
  FilePeer a("ann");
  FilePeer b("bob", [](config::Config& cfg) { cfg.Files.MailboxPayloadMode = GetParam(); });
  FilePeer c("cat");
  for (FilePeer* p : {&a, &b, &c}) {
    p->open();
    ASSERT_FALSE(HasFatalFailure());
  }
  ASSERT_TRUE(testing::Introduce(a, b));
  ASSERT_TRUE(testing::Introduce(c, b));
  for (FilePeer* p : {&a, &b, &c}) ASSERT_TRUE(p->publishSelf());
  const std::string aFP = a.fingerprint(), bFP = b.fingerprint(), cFP = c.fingerprint();
  ASSERT_TRUE(c.app->AddMailboxServedOwner(kCtx, bFP));
  auto delegated = b.app->AddMailboxDelegate(kCtx, cFP);
  ASSERT_TRUE(delegated) << delegated.error().Text();
  ASSERT_TRUE(eventually([&] {
    if (!b.app->PublishMailboxToDHT(kCtx)) return false;
    auto found = a.app->ResolveMailboxFromDHT(kCtx, bFP, "");
    return found && found->MailboxFingerprint == cFP;
  })) << "A does not resolve B's mailbox to C";
  ASSERT_TRUE(b.close());

  // More chunks than one fetch takes, so that B accepts while only a part of it is there.
  const int64_t size = 20 * 65536 + 123;
  const fs::path source = a.dir / "away.bin";
  writeRandomFile(source, size);
  auto sent = a.app->FilesModule().SendFileOffer(kCtx, bFP, source.string());
  ASSERT_TRUE(sent) << sent.error().Text();
  const std::string id = sent->Transfer.TransferID;
  // The offer's fallback is due some seconds after its failed delivery, the payload's after
  // the offer is with C.
  ASSERT_TRUE(eventually(
      [&] {
        auto t = a.transfer(id);
        return t && t->PayloadMailboxState == files::kPayloadStateCompleted;
      },
      90s))
      << a.log();
  // Each of A's two jobs says what it took to C.
  for (const char* record : {R"("msg":"deposited file offers via mailbox","deposited":1)",
                             R"("msg":"deposited file payloads via mailbox","completed":1)"}) {
    EXPECT_TRUE(eventually([&] { return a.log().find(record) != std::string::npos; }))
        << record << "\n"
        << a.log();
  }
  // C holds what A left for B; how many rows varies with what a loaded machine made again.
  auto rows = c.app->MailboxService().ListStoredForOwner(kCtx, bFP, 0);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_FALSE(rows->empty());
  ASSERT_TRUE(a.close());

  b.open();
  ASSERT_FALSE(HasFatalFailure());
  // B joins through C, as A does below: the network B knew at its close may be gone.
  ASSERT_TRUE(b.app->AddDHTBootstrapPeer(kCtx, c.bootstrapAddress()));
  const auto reopened = std::chrono::steady_clock::now();
  FileTransferOutcome got;
  int64_t dialled = -1;
  int early = 0;
  std::string lastError;
  const bool downloaded = eventually(
      [&] {
        if (!b.transfer(id)) return false;
        const int64_t attempts = b.state().FileTransferAttempts;
        got = b.app->FilesModule().AcceptFileTransfer(kCtx, id.substr(0, 12), "");
        dialled = b.state().FileTransferAttempts - attempts;
        // The inbox may finish it first: the acceptance then finds it downloaded.
        if (got.Transfer.Status == files::kStatusDownloaded) return true;
        if (got.Err) lastError = got.Err->Text();
        ++early;
        // Back to back at first, so that attempts meet the chunks being written; then as a
        // user would try again.
        if (std::chrono::steady_clock::now() - reopened > 8s) std::this_thread::sleep_for(1s);
        return false;
      },
      60s);
  auto t = b.transfer(id);
  ASSERT_TRUE(downloaded) << lastError << "\n"
                          << (t ? t->Status + " at " + std::to_string(t->BytesTransferred) : "")
                          << "\n"
                          << b.log();
  std::cout << early << " acceptances came before the file was whole\n";
  EXPECT_EQ(dialled, 0);
  const fs::path dest = got.Transfer.LocalPath;
  EXPECT_EQ(dest, b.dir / "downloads" / "away.bin");
  EXPECT_EQ(sha256File(dest), sha256File(source));
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  // However the file came, B counts it once and whole.
  EXPECT_TRUE(eventually([&] { return b.state().FileBytesReceived == size; }))
      << b.state().FileBytesReceived;
  auto held = b.app->FilesModule().ListHeldFilePayloads(kCtx, aFP, 0);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());

  // A back on a new port joins through C; B's receipt retry finds it.
  a.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(a.app->AddDHTBootstrapPeer(kCtx, c.bootstrapAddress()));
  ASSERT_TRUE(a.publishSelf());
  EXPECT_TRUE(eventually(
      [&] {
        auto out = a.transfer(id);
        return out && out->RecipientStatus == files::kRecipientStatusDownloaded;
      },
      60s))
      << a.log();
}

INSTANTIATE_TEST_SUITE_P(PayloadModes, DelegatedFile, ::testing::Values("accept", "hold"),
                         [](const auto& info) { return info.param; });

// A file the mailbox's last payload completed is in place even when the "file_downloaded"
// receipt cannot go: the follow-up returns the receipt's failure, and the download counts as a
// success with its bytes all the same.
TEST(MailboxFollowUp, AFileCompletedThroughTheMailboxCountsItsBytesWhenItsReceiptFails) {
  FilePeer b("bob");
  b.open();
  ASSERT_FALSE(HasFatalFailure());
  BootstrapTesting::stop(*b.app);
  contacts::Contact sender;
  sender.Fingerprint = std::string(64, 'a');
  sender.Nickname = "ann";
  mailbox::ProcessedEnvelope p;
  p.MessageID = "payload-complete-1";
  p.EnvelopeType = std::string(protocol::kEnvelopeTypeFilePayloadComplete);
  p.Contact = sender;
  p.FileTransfer.TransferID = "0123456789abcdef0123456789abcdef";
  p.FileTransfer.Direction = std::string(files::kDirectionInbound);
  p.FileTransfer.Status = std::string(files::kStatusDownloaded);
  p.FileTransfer.SenderFingerprint = sender.Fingerprint;
  p.FileTransfer.RecipientFingerprint = b.fingerprint();
  p.FileTransfer.FileSize = 200000;
  p.FileTransfer.BytesTransferred = 200000;
  // No offer message to answer: the receipt is refused before anything is sent or queued.
  p.FileTransfer.OfferMessageID = "";
  auto& module = static_cast<MailboxImpl&>(b.app->MailboxModule());
  auto handled = module.HandleProcessedMailboxEnvelope(kCtx, p);
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().Text(),
            "file transfer " + p.FileTransfer.TransferID + " has no offer message id");
  const connectivity::State s = b.state();
  EXPECT_EQ(s.FileTransferSuccesses, 1);
  EXPECT_EQ(s.FileBytesReceived, 200000);
  EXPECT_EQ(s.LastFileTransferID, p.FileTransfer.TransferID);
  EXPECT_EQ(s.LastFileTransferStage, "completed");
}

}  // namespace
}  // namespace norvex::app
