// Four profiles, each a whole application object on loopback: Ann trusts Bob, Cat and Dan, and
// each of them trusts her; Dan also trusts Bob, who does not trust him back. Bob and Cat share
// the same song, Bob a note as well, Dan a folder of documents. Ann browses, searches all of
// them at once and downloads; the sources' statistics follow what the downloads did.
//
// Every download goes the way the program's goes: the files module accepts each imported offer
// and fetches the bytes from the offering peer over the file stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/shared_library.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/bytes.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/library/exchange.h"
#include "norvex/connectivity/stream_sites.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/files/service.h"
#include "norvex/protocol/transport_packet.h"
#include "p2p/host/host.h"

namespace norvex::app {
namespace {

namespace fs = std::filesystem;

const Context kLibCtx = Context::Background();
// The same text is expected in two places: in the error Dan's call returns, and in the last entry
// of Bob's recent activity. A change of wording has to reach both sides.
constexpr std::string_view kMutualTrustText =
    "shared library access requires mutual local trust; the remote contact must also trust you "
    "locally";

using testing::eventually;

// A file that cannot be opened reads as an empty string, with no error of its own, so a missing
// download shows up as a mismatch with the expected content.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the missing parent folders first and replaces a file already there. The stream is a
// temporary, so the bytes are flushed and the file closed by the end of the statement, before a
// later call shares or offers it.
void writeFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Short names over one profile's application. The accessors go through app, so open() has to come
// first, and a peer that was closed must not be asked through them. files() builds a new service
// over the store on each call and keeps nothing between calls.
struct LibraryPeer : testing::Profile {
  explicit LibraryPeer(std::string name) : Profile(std::move(name), testing::OfflineNetwork) {}
  // The assertion returns from this method alone; a caller goes on after a failed opening unless
  // it checks HasFatalFailure itself.
  void open(Options options = testing::loopbackOptions()) {
    ASSERT_TRUE(Profile::open(std::move(options), true)) << openError;
  }
  Library& library() const { return app->LibraryModule(); }
  files::Service files() const { return files::Service(app->Store(), storageKey()); }
  connectivity::Service& connectivity() const { return *app->Connectivity(); }
  // A method with a return value cannot use ASSERT, so a failed lookup is recorded as a failure
  // and an empty contact goes back; the test runs on and fails at its end.
  records::Contact contact(const LibraryPeer& other) const {
    auto found = contacts().Lookup(kLibCtx, other.fingerprint());
    EXPECT_TRUE(found) << found.error().Text();
    return found ? *found : records::Contact{};
  }
  // Marks the other peer in this peer's own contacts and changes nothing on the other side. Mutual
  // trust takes one call from each of the two.
  void trust(const LibraryPeer& other) const {
    ASSERT_TRUE(contacts().SetVerified(kLibCtx, other.fingerprint(), true));
  }
  // The folder shared, made with its files.
  void share(const fs::path& root) const {
    auto added = library().AddSharedRoot(kLibCtx, root.string());
    ASSERT_TRUE(added) << added.error().Text();
  }
  // One member of a shared-source setting, or null.
  nlohmann::json sourceSetting(std::string_view key, const std::string& member) const {
    auto text = app->LoadUISetting(kLibCtx, key);
    if (!text || text->empty()) return nullptr;
    // Parsing runs with exceptions off: malformed text gives a discarded value, which is no object
    // and so ends as null, like a setting that is absent or a member it does not hold.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains(member)) return nullptr;
    return j[member];
  }
  // A source without a record counts as 0, so a test can poll this before the first record is
  // written.
  int64_t sourceCount(const std::string& fingerprint, const char* field) const {
    auto q = sourceSetting("shares.source_quality.v1", fingerprint);
    return q.is_object() ? q.value(field, int64_t{0}) : 0;
  }
  // Counts at most the 1000 rows it asks for, and a listing that fails counts as 0. It serves to
  // compare a small store with itself before and after a step.
  size_t transferCount() const {
    auto listed = files().ListTransfers(kLibCtx, "", 1000);
    return listed ? listed->size() : 0;
  }
};

// Each test gets four fresh peers. The order of the setup matters: contacts have to be introduced
// before they can be marked as trusted, and folders have to exist before they are shared.
struct LibraryEndToEnd : ::testing::Test {
  void SetUp() override {
    for (LibraryPeer* p : {&ann, &bob, &cat, &dan}) {
      p->open();
      // A fatal failure inside open() only leaves open(); without this check the setup would go on
      // to introduce peers whose application never started.
      ASSERT_FALSE(HasFatalFailure());
    }
    for (LibraryPeer* p : {&bob, &cat, &dan}) {
      auto introduced = testing::Introduce(ann, *p);
      ASSERT_TRUE(introduced) << introduced.error().Text();
    }
    auto introduced = testing::Introduce(dan, bob);
    ASSERT_TRUE(introduced) << introduced.error().Text();
    for (LibraryPeer* p : {&bob, &cat, &dan}) {
      ann.trust(*p);
      p->trust(ann);
    }
    // One direction only. Step 3 of the first test lives on this: adding bob.trust(dan) would turn
    // its refusal into an ordinary answer.
    dan.trust(bob);
    for (LibraryPeer* p : {&ann, &bob, &cat, &dan}) ASSERT_TRUE(p->publishSelf());

    // These writes also create the folders music, tunes and docs, which the share() calls below
    // register.
    writeFile(bob.dir / "music" / "song.flac", kSong);
    writeFile(bob.dir / "music" / "notes.txt", "bring the score\n");
    writeFile(cat.dir / "tunes" / "song.flac", kSong);
    writeFile(dan.dir / "docs" / "a" / "report.pdf", "%PDF-1.4 quarterly\n");
    writeFile(dan.dir / "docs" / "a" / "b" / "c.txt", "deep note\n");
    bob.share(bob.dir / "music");
    cat.share(cat.dir / "tunes");
    dan.share(dan.dir / "docs");
  }

  // Bob and Cat hold it under the same file name with the same bytes. The search for "song" relies
  // on that: it expects one hit with two sources, not two hits.
  static constexpr std::string_view kSong = "fLaC the same song on two machines";
  LibraryPeer ann{"ann"};
  LibraryPeer bob{"bob"};
  LibraryPeer cat{"cat"};
  LibraryPeer dan{"dan"};
};

// The steps build on each other and cannot be reordered. The download credited in step 2 puts Bob
// first in step 4, and the hit found there is what step 5 downloads after Bob has closed.
TEST_F(LibraryEndToEnd, BrowseSearchAndDownloadsAcrossTrustedContacts) {
  // This copy stays usable after bob.close() in step 5, when Bob's failure count is still looked
  // up by his fingerprint.
  const std::string bobFP = bob.fingerprint();
  // 1. Bob's roots, then the inside of his one root.
  auto roots = ann.library().BrowseRemoteSharedLibrary(kLibCtx, bob.fingerprint(), "", "", 0);
  ASSERT_TRUE(roots) << roots.error().Text();
  ASSERT_EQ(roots->first.size(), 1u);
  const shares::SharedLibraryItem root = roots->first.front();
  EXPECT_TRUE(root.IsDir);
  EXPECT_EQ(root.Name, "music");
  EXPECT_EQ(root.RelativePath, "");
  EXPECT_EQ(root.ModifiedAtUnix, -62135596800);
  auto inside =
      ann.library().BrowseRemoteSharedLibrary(kLibCtx, bob.fingerprint(), root.RootID, "", 0);
  ASSERT_TRUE(inside) << inside.error().Text();
  std::vector<std::string> names;
  for (const auto& item : inside->first) names.push_back(item.Name);
  // Sorting keeps the check independent of the order in which the answer lists the files.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "song.flac"}));
  // The iterator points into the browse result, so that result has to stay alive until the
  // download below has copied the item.
  const auto notes =
      std::ranges::find(inside->first, std::string("notes.txt"), &shares::SharedLibraryItem::Name);
  ASSERT_NE(notes, inside->first.end());

  // 2. The note from Bob, credited to him once the reconciliation sees it downloaded.
  auto got = ann.library().DownloadTrustedSharedSource(
      kLibCtx, "",
      shares::TrustedSearchSource{
          .Fingerprint = bob.fingerprint(), .PeerLabel = "bob", .Item = *notes});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(fileBytes(got->front().LocalPath), "bring the score\n");
  EXPECT_EQ(got->front().Status, files::kStatusDownloaded);
  // Bob counts the served transfer on his own side, which need not have happened by the time Ann's
  // call returns, so the count is polled.
  EXPECT_TRUE(eventually([&] { return bob.connectivity().State().FileTransfersServed == 1; }))
      << "Bob served the note over the file stream";
  ASSERT_TRUE(eventually([&] { return ann.sourceCount(bobFP, "successes") == 1; }))
      << "the scheduler's reconciliation credits the download";
  auto links = ann.library().SharedSourceTransferLinks(kLibCtx);
  ASSERT_TRUE(links) << links.error().Text();
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ(links->front().Fingerprint, bob.fingerprint());
  EXPECT_EQ(links->front().TransferID, got->front().TransferID);
  EXPECT_EQ(links->front().LastRecordedStatus, "downloaded");

  // 3. Dan trusts Bob, Bob does not trust Dan: refused before Bob's index is touched.
  auto before = bob.library().SharedLibraryStatus(kLibCtx);
  ASSERT_TRUE(before);
  auto refused = dan.library().SearchRemoteSharedLibrary(kLibCtx, bob.fingerprint(), "song", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kMutualTrustText);
  auto after = bob.library().SharedLibraryStatus(kLibCtx);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->IndexedAt, before->IndexedAt);
  // One snapshot for the count and the activity list. Ann's browsing and download before it added
  // no failure, so the 1 is Dan's refused search alone.
  const auto bobState = bob.connectivity().State();
  EXPECT_EQ(bobState.SharedLibraryQueryFailures, 1);
  ASSERT_FALSE(bobState.RecentSharedLibraryActivity.empty());
  EXPECT_EQ(bobState.RecentSharedLibraryActivity.back().Error, kMutualTrustText);
  EXPECT_EQ(bobState.RecentSharedLibraryActivity.back().Fingerprint, dan.fingerprint());

  // 4. One hit from two sources, Bob first for his finished download.
  auto found =
      ann.library().SearchTrustedSharedLibrariesWithPreference(kLibCtx, "song", 0, "balanced");
  ASSERT_TRUE(found) << found.error().Text();
  // Dan answers too, though neither report.pdf nor c.txt matches "song": three peers answered, one
  // hit, two sources.
  EXPECT_EQ(found->PeersAnswered, 3);
  EXPECT_EQ(found->PeerErrors, 0);
  ASSERT_EQ(found->Hits.size(), 1u);
  const shares::TrustedSearchHit hit = found->Hits.front();
  EXPECT_EQ(hit.PeerCount, 2);
  ASSERT_EQ(hit.Sources.size(), 2u);
  EXPECT_EQ(hit.Sources.front().Fingerprint, bob.fingerprint());
  EXPECT_TRUE(hit.Sources.front().Preferred);
  EXPECT_EQ(found->MultiSourceHits, 1);

  // 5. Bob gone: the hit comes from Cat; Bob's failure counts at once, Cat's success later.
  ASSERT_TRUE(bob.close());
  // The hit still lists Bob first, so the download tries him, records the failure and moves on to
  // Cat. The second part of the result names the source that delivered.
  auto fetched = ann.library().DownloadTrustedSharedHitWithPreference(kLibCtx, "", "balanced", hit);
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_EQ(fetched->second.Fingerprint, cat.fingerprint());
  ASSERT_EQ(fetched->first.size(), 1u);
  EXPECT_EQ(fileBytes(fetched->first.front().LocalPath), kSong);
  // Read once, without polling: the failure has to be on record when the download call returns.
  // Cat's success below is polled, since it is credited afterwards.
  EXPECT_EQ(ann.sourceCount(bobFP, "failures"), 1);
  ASSERT_TRUE(eventually([&] { return ann.sourceCount(cat.fingerprint(), "successes") == 1; }));

  // 6. Dan's folder, no destination: a new folder under downloads, the tree kept.
  auto danRoots = ann.library().BrowseRemoteSharedLibrary(kLibCtx, dan.fingerprint(), "", "", 0);
  ASSERT_TRUE(danRoots) << danRoots.error().Text();
  ASSERT_EQ(danRoots->first.size(), 1u);
  auto folder = ann.library().DownloadRemoteSharedFolder(kLibCtx, dan.fingerprint(),
                                                         danRoots->first.front().RootID, "a", "");
  ASSERT_TRUE(folder) << folder.error().Text();
  ASSERT_EQ(folder->size(), 2u);
  const auto report = std::ranges::find_if(
      *folder, [](const files::Transfer& t) { return t.LocalPath.ends_with("/report.pdf"); });
  ASSERT_NE(report, folder->end());
  // The requested folder's own name is not kept as a level. docs/a/report.pdf lands directly in
  // the new folder and docs/a/b/c.txt in its subfolder b, so the parent of the report is the new
  // folder itself.
  const fs::path made = fs::path(report->LocalPath).parent_path();
  EXPECT_EQ(made.parent_path(), fs::path(ann.app->Config()->DataDir) / "downloads");
  EXPECT_TRUE(made.filename().string().starts_with("shared-"));
  // The digits differ from run to run, so only the length is compared: 7 characters for "shared-",
  // 8 digits, a dash and 6 digits make 22. A name with anything appended would fail.
  EXPECT_EQ(made.filename().string().size(), std::string("shared-20260101-120000").size());
  EXPECT_EQ(fileBytes(made / "report.pdf"), "%PDF-1.4 quarterly\n");
  EXPECT_EQ(fileBytes(made / "b" / "c.txt"), "deep note\n");
}

TEST_F(LibraryEndToEnd, HostilePathsAndOffersOfAnotherContactAreRefused) {
  // Cat's answers, swapped in: one offer at the path the case names, sealed by Cat or Dan, or
  // no offer at all.
  enum class Sealer { cat, dan, none };
  // Guards offeredPath and sealer, which the loop below writes and Cat's query handler reads while
  // it answers.
  std::mutex mu;
  std::string offeredPath;
  Sealer sealer = Sealer::cat;
  // Cat and Dan hold the same file, so in Dan's case the sealer is the only thing wrong with the
  // offer.
  writeFile(cat.dir / "x.txt", "payload\n");
  writeFile(dan.dir / "x.txt", "payload\n");
  cat.connectivity().ConfigureLibraryQueryHandler(
      [&](const Context& ctx, const records::Contact&,
          const protocol::SharedLibraryQuery& query) -> Result<protocol::SharedLibraryResult> {
        std::lock_guard lock(mu);
        protocol::SharedLibraryResult result{.RequestID = query.RequestID, .Kind = query.Kind};
        if (sealer == Sealer::none) return result;
        // With Dan as the sealer, his own files service makes the offer under his identity. The
        // envelope is genuine, but it arrives inside Cat's answer.
        LibraryPeer& by = sealer == Sealer::dan ? dan : cat;
        auto offered = by.files().OfferFileInAnswer(ctx, by.app->Identity(), by.contact(ann),
                                                    (by.dir / "x.txt").string());
        if (!offered) return Fail(offered.error());
        // The path travels beside the sealed envelope and need not match the file: x.txt is what
        // is offered, whatever path the case claims.
        result.Offers.push_back(ToJSON(
            SharedLibraryOfferedFile{.RelativePath = offeredPath, .Envelope = offered->second}));
        return result;
      });
  const fs::path destination = ann.dir / "chosen";
  fs::create_directories(destination);
  const size_t transfersBefore = ann.transferCount();

  constexpr std::string_view kOutside = "shared offer path must stay within the chosen destination";
  // The first three paths are rooted, in POSIX or Windows style. "a/.." leads back to the
  // destination itself and is refused with the same text, while a blank path has a text of its
  // own.
  const struct {
    std::string path;
    Sealer by;
    std::string want;
  } cases[] = {
      {"/x", Sealer::cat, std::string(kOutside)},
      {"\\x", Sealer::cat, std::string(kOutside)},
      {"C:x", Sealer::cat, std::string(kOutside)},
      {"..", Sealer::cat, std::string(kOutside)},
      {"a/../../x", Sealer::cat, std::string(kOutside)},
      {"a/..", Sealer::cat, std::string(kOutside)},
      {"  ", Sealer::cat, "shared offer path must not be empty"},
      {"x.txt", Sealer::dan, "shared offer was not sent by " + cat.fingerprint()},
      {"x.txt", Sealer::none, "remote peer returned no downloadable file offers"},
  };
  for (const auto& c : cases) {
    {
      // The inner block releases the lock before the download starts. The handler takes the same
      // mutex to answer, so holding it across the call would leave the download waiting for an
      // answer that cannot come.
      std::lock_guard lock(mu);
      offeredPath = c.path;
      sealer = c.by;
    }
    // The item id is arbitrary, as the handler above never looks at it.
    auto got = ann.library().DownloadRemoteSharedFile(kLibCtx, cat.fingerprint(), "any",
                                                      destination.string());
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Text(), c.want) << c.path;
  }
  EXPECT_EQ(ann.transferCount(), transfersBefore) << "no refused offer was imported";
  EXPECT_TRUE(fs::is_empty(destination));
  // This is where "a/../../x" would land: from chosen/a, the first ".." leads to chosen and the
  // second to Ann's own folder, giving x beside chosen.
  EXPECT_FALSE(fs::exists(ann.dir / "x"));
}

// The offers of an answer travel in it and nowhere else: an asker that imports none of them
// (as when it refuses them) is not sent them, nor their files, by the mailbox fallback
// afterwards.
TEST_F(LibraryEndToEnd, AnAnswersOffersAreNotDepositedAgain) {
  const auto exchange = ann.app->LibraryExchange();
  ASSERT_TRUE(exchange);
  auto roots = ann.library().BrowseRemoteSharedLibrary(kLibCtx, dan.fingerprint(), "", "", 0);
  ASSERT_TRUE(roots) << roots.error().Text();
  ASSERT_EQ(roots->first.size(), 1u);
  // Calling the exchange directly stops at the answer. The library's download methods would go on
  // to import the offers, and this test needs them left alone.
  auto answered = exchange->RoundTripLibraryQuery(kLibCtx, ann.contact(dan),
                                                  {.RequestID = "folder-1",
                                                   .Kind = "download_folder",
                                                   .RootID = roots->first.front().RootID,
                                                   .RelativePath = "a"});
  ASSERT_TRUE(answered) << answered.error().Text();
  ASSERT_EQ(answered->Offers.size(), 2u);
  EXPECT_EQ(dan.transferCount(), 2u) << "one outbound transfer per file offered";
  // Asked with a time an hour ahead, so that an empty list does not merely mean a short wait is
  // still running.
  auto due = dan.files().ListMailboxRetryableOffers(kLibCtx, Time::Now().Add(std::chrono::hours(1)),
                                                    8, 100);
  ASSERT_TRUE(due) << due.error().Text();
  EXPECT_TRUE(due->empty()) << "the mailbox fallback would deposit " << due->size() << " offers";
  auto data = dan.files().ListPayloadMailboxRetryable(
      kLibCtx, Time::Now().Add(std::chrono::hours(1)), 8, 100);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_TRUE(data->empty()) << "the payload fallback would deposit " << data->size() << " files";
}

// Queries and results as any contact could send them: refused with the exchange's texts in
// the acknowledgement, nothing answered.
TEST_F(LibraryEndToEnd, MalformedQueriesAndResultsAreRejected) {
  const struct {
    std::string_view type;
    std::string body;
    std::string want;
  } cases[] = {
      {protocol::kEnvelopeTypeLibraryQuery, R"({"request_id":" ","kind":"search"})",
       "library query requires request id and kind"},
      {protocol::kEnvelopeTypeLibraryQuery, R"({"request_id":"q1","kind":" "})",
       "library query requires request id and kind"},
      {protocol::kEnvelopeTypeLibraryResult, R"({"request_id":" ","kind":"search"})",
       "library result requires request id"},
      {protocol::kEnvelopeTypeLibraryResult, "[1]", "decode library result: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The envelope is properly sealed from Ann to her contact Bob, which leaves the body as the
    // only thing to refuse.
    auto sealed =
        crypto::SealToContact(ann.app->Identity(), ann.contact(bob), c.type, AsBytes(c.body));
    ASSERT_TRUE(sealed) << sealed.error().Text();
    // The packet is put together by hand, below the exchange, because a body such as "[1]" could
    // not be sent as a typed query or result.
    protocol::TransportPacket packet;
    packet.Version = protocol::kTransportPacketVersion;
    packet.Kind = std::string(protocol::kPacketKindDirectMessage);
    packet.DirectMessage = *sealed;
    p2p::host::Host& from = ann.app->DHT()->Host();
    p2p::host::Host& to = bob.app->DHT()->Host();
    ASSERT_TRUE(from.Connect(kLibCtx, to.ID(), to.ListenAddrs()));
    auto answer = ann.connectivity().exchangeTransportPacket(
        kLibCtx, to.ID(), connectivity::kDirectMessageDeliverySite, packet, 0);
    ASSERT_TRUE(answer) << answer.error().Text();
    ASSERT_TRUE(answer->Packet.DirectMessageAckMember);
    EXPECT_EQ(answer->Packet.DirectMessageAckMember->Status, protocol::kAckRejected);
    // Only the start is compared, as the decoding case continues with the cause after its colon;
    // the other cases give their whole text.
    EXPECT_TRUE(answer->Packet.DirectMessageAckMember->Error.starts_with(c.want))
        << answer->Packet.DirectMessageAckMember->Error;
  }
  // Contrast with Dan's untrusted search in the first test, which was well formed and did raise
  // this count. A body without its required fields is turned away earlier.
  EXPECT_EQ(bob.connectivity().State().SharedLibraryQueryFailures, 0) << "no query was handled";
}

TEST_F(LibraryEndToEnd, AnAnswerThatNeverComesEndsTheWaitAndLeavesNoWaiter) {
  // Shared with the handler, which may still be waiting on Cat's side when the test ends.
  auto release = std::make_shared<std::atomic<bool>>(false);
  cat.connectivity().ConfigureLibraryQueryHandler(
      [release](
          const Context&, const records::Contact&,
          const protocol::SharedLibraryQuery& query) -> Result<protocol::SharedLibraryResult> {
        (void)eventually([&] { return release->load(); });
        return protocol::SharedLibraryResult{.RequestID = query.RequestID, .Kind = query.Kind};
      });
  // A separate exchange on Ann's connectivity with a wait of 300 ms, so the test does not depend
  // on the wait the application's own exchange uses.
  library::Exchange exchange(ann.connectivity(), &ann.app->Store(), ann.storageKey(), SystemClock(),
                             std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto answered = exchange.RoundTripLibraryQuery(
      kLibCtx, ann.contact(cat), {.RequestID = "slow-1", .Kind = "search", .Query = "song"});
  *release = true;
  // The flag is set before this check because a failed assertion leaves the test at once, and
  // Cat's handler would then keep polling until its own limit.
  ASSERT_FALSE(answered);
  EXPECT_TRUE(IsError(answered.error(), ErrDeadlineExceeded)) << answered.error().Text();
  // A loose bound: it tells a wait of 300 ms from one that hangs, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The request that timed out must have removed its own entry; otherwise each unanswered query
  // would leave one behind.
  EXPECT_EQ(exchange.waiterCount(), 0u);
  exchange.Close();
}

// Refused on the asking side before anything is sent: a stranger, a contact the user does not
// trust, and a trusted one while this profile runs no network.
TEST(LibraryRefusals, AStrangerAnUntrustedContactAndNoNetwork) {
  // The three calls each get one check further: the first fails on the missing contact, the second
  // on the missing trust, the third on the missing network. The introduction and SetVerified
  // between them are what move the refusal on.
  testing::TestApp ann;
  testing::TestApp bob;
  ASSERT_TRUE(ann.app && bob.app) << ann.openError << bob.openError;
  auto introduced = testing::Introduce(ann, bob);
  ASSERT_TRUE(introduced) << introduced.error().Text();
  Library& library = ann.app->LibraryModule();
  const std::string stranger(64, 'f');
  auto unknown = library.SearchRemoteSharedLibrary(kLibCtx, stranger, "song", 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown contact " + stranger);
  auto untrusted = library.BrowseRemoteSharedLibrary(kLibCtx, bob.fingerprint(), "", "", 0);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Text(),
            "shared library access requires you to trust this contact locally");
  // Ann's own mark is enough to pass the check on her side. Bob never marks her in return, yet the
  // next call fails on the transport and not on trust.
  ASSERT_TRUE(ann.contacts().SetVerified(kLibCtx, bob.fingerprint(), true));
  auto offline = library.DownloadRemoteSharedFile(kLibCtx, bob.fingerprint(), "item", "");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().Text(), "shared library transport is unavailable");
}

}  // namespace
}  // namespace norvex::app
