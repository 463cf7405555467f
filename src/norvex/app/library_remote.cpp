// The asking side of the shared library: one trusted contact's folders browsed, searched and
// downloaded over the query exchange. A download imports every offer the answer carries and
// accepts it into a place inside the chosen destination, whatever path the contact sent.

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/library_internal.h"
#include "norvex/app/modules_internal.h"
#include "norvex/base/cancel_scope.h"
#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/random.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/library/exchange.h"
#include "norvex/contacts/contacts.h"
#include "norvex/files/posix_file.h"
#include "norvex/files/service.h"

namespace norvex::app {
namespace {

namespace fs = std::filesystem;

// Stands in for a caller's limit below 1 in a search or browse.
constexpr int kListLimit = 64;
constexpr int kFolderLimit = 4096;
// How long one round trip waits for its answer; a folder's answer offers every file first.
constexpr auto kQueryWait = std::chrono::seconds(45);
constexpr auto kFolderWait = std::chrono::seconds(180);
// One text for every refusal on account of where a path leads, whether the words of the path or a
// link on the disk caused it.
constexpr std::string_view kOutsideText =
    "shared offer path must stay within the chosen destination";

// Go's path.Clean for a path that is not rooted.
std::string cleanSlashPath(std::string_view path) {
  // Works on the text alone: empty parts and "." vanish, and ".." removes the named part before
  // it. "a/./b//../c" becomes "a/c". A ".." with nothing left to remove is kept, so "a/../../b"
  // becomes "../b" and the caller can recognise an escape by how the result starts.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.emplace_back("..");
      }
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  // Parts that cancel out, as in "a/..", leave ".", the starting folder itself.
  return out.empty() ? "." : out;
}

// Makes the folders of relativeDir below destination one at a time, refusing any that is a
// link or no folder, so that nothing the contact named can lead out of the destination.
Result<void> makeFoldersWithin(const std::string& destination, std::string_view relativeDir) {
  std::string at = destination;
  std::error_code ec;
  // symlink_status looks at the entry itself, so even a dangling link counts as existing and goes
  // on to the check below instead of being created through. A destination that is missing is made
  // together with its parents, and only the last folder is then restricted to the owner.
  if (!fs::exists(fs::symlink_status(at, ec))) {
    fs::create_directories(at, ec);
    if (ec) return Fail(Errorf("create %s: %s", at, ec.message()));
    fs::permissions(at, fs::perms::owner_all, ec);
  }
  auto step = [&](const std::string& path) -> Result<void> {
    // lstat does not follow links: a link to a folder is reported as a link and refused like a
    // plain file. A path that cannot be examined goes to Mkdir, whose result decides.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(NewError(std::string(kOutsideText)));
      return {};
    }
    return files::Mkdir(path, 0700);
  };
  // The destination passes the same check as the folders below it. Each level is checked before
  // the next is touched; for "a/b" that is the destination, then "a", then "a/b". With an empty
  // relativeDir only the destination is checked.
  if (auto made = step(at); !made) return made;
  size_t start = 0;
  while (start < relativeDir.size()) {
    size_t end = relativeDir.find('/', start);
    if (end == std::string_view::npos) end = relativeDir.size();
    at += "/" + std::string(relativeDir.substr(start, end - start));
    if (auto made = step(at); !made) return made;
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string randomQueryID() {
  // The system's random source does not fail once the process has started.
  return HexEncode(RandomBytes(8));
}

// The time is broken down in the local zone by localtime_r, which writes to the caller's own
// struct and so suits calls from several threads. The name takes 22 characters with a four-digit
// year, within the 32 of the buffer.
std::string sharedDownloadFolder(std::string_view dataDir, Time localNow) {
  const std::time_t t = static_cast<std::time_t>(localNow.Unix());
  std::tm tm{};
  localtime_r(&t, &tm);
  char name[32];
  std::strftime(name, sizeof name, "shared-%Y%m%d-%H%M%S", &tm);
  return (fs::path(std::string(dataDir)) / "downloads" / name).string();
}

// Turns a path sent by a contact into a plain relative one with forward slashes, or refuses it.
// The answer rests on the text alone; links on the disk are left to makeFoldersWithin.
Result<std::string> cleanSharedOfferRelativePath(std::string_view path) {
  const std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return Fail(NewError("shared offer path must not be empty"));
  // Rooted paths must be caught before cleaning, which drops empty parts and would turn "/x/y"
  // into the harmless-looking "x/y". A colon in second place is refused as a drive prefix, and a
  // NUL because C calls would end the path there.
  if (trimmed.front() == '/' || trimmed.front() == '\\' ||
      (trimmed.size() > 1 && trimmed[1] == ':') || trimmed.find('\0') != std::string_view::npos) {
    return Fail(NewError(std::string(kOutsideText)));
  }
  std::string slashed(trimmed);
  // Backslashes count as separators, so "a\..\..\b" is judged as "a/../../b", cleans to "../b" and
  // is refused.
  std::ranges::replace(slashed, '\\', '/');
  std::string cleaned = cleanSlashPath(slashed);
  // "." would name the destination itself and no file in it. The test for "../" includes the
  // slash, so a file called "..notes" passes.
  if (cleaned == "." || cleaned.empty() || cleaned == ".." || cleaned.starts_with("../")) {
    return Fail(NewError(std::string(kOutsideText)));
  }
  return cleaned;
}

// Joins the two and then measures the result against the destination, so containment is checked
// here again, whatever the caller did to relativePath. It compares text and does not touch the
// disk. With "/d/in" and "a/b.txt" the relative part is "a/b.txt"; with "../x" the join gives
// "/d/x", the relative part "../x", and the path is refused.
Result<std::string> joinSharedOfferTargetPath(std::string_view destination,
                                              std::string_view relativePath) {
  const fs::path base = fs::path(std::string(TrimSpace(destination))).lexically_normal();
  // Joining with an absolute path replaces the base altogether. Under an absolute base the
  // relative part then climbs with ".."; under a relative one it comes out empty, which is the
  // first error below.
  const fs::path joined = (base / std::string(relativePath)).lexically_normal();
  const fs::path relative = joined.lexically_relative(base);
  if (relative.empty()) {
    return Fail(Errorf("resolve shared offer destination: %w",
                       NewError("cannot make the path relative to the destination")));
  }
  const std::string rel = relative.generic_string();
  if (rel == ".." || rel.starts_with("../") || rel.starts_with("/")) {
    return Fail(NewError(std::string(kOutsideText)));
  }
  std::string out = joined.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Chooses where one offer is saved. An empty destination gives an empty target, which leaves the
// place to the downloads folder. A lone file without folders in its path may take the destination
// as its full file name; several files, or one with folders, go below it.
Result<std::string> sharedOfferTargetPath(std::string_view destination,
                                          std::string_view relativePath, size_t count) {
  const std::string dest(TrimSpace(destination));
  if (dest.empty()) return std::string();
  auto cleaned = cleanSharedOfferRelativePath(relativePath);
  if (!cleaned) return Fail(cleaned.error());
  if (count <= 1 && cleaned->find('/') == std::string::npos) {
    std::error_code ec;
    // For a lone "song.ogg", an existing folder "/d/in" gives "/d/in/song.ogg", while "/d/new.ogg"
    // that is no folder is returned as it stands. A link is not followed here and does not count
    // as a folder.
    const auto status = fs::symlink_status(dest, ec);
    if (ec || !fs::is_directory(status)) return dest;
  }
  return joinSharedOfferTargetPath(dest, *cleaned);
}

// Fills the item in place and reports through Finish, so after an error the item may be half read
// and is to be dropped, as itemsOf does.
Result<void> FromJSON(const nlohmann::ordered_json& j, shares::SharedLibraryItem& item) {
  JSONObjectReader r(j, "app.SharedLibraryItem");
  r.Read("item_id", item.ItemID)
      .Read("root_id", item.RootID)
      .Read("root_label", item.RootLabel)
      .Read("relative_path", item.RelativePath)
      .Read("display_path", item.DisplayPath)
      .Read("name", item.Name)
      .Read("parent_path", item.ParentPath)
      .Read("is_dir", item.IsDir)
      .Read("size", item.Size)
      .Read("content_type", item.ContentType)
      .Read("modified_at_unix", item.ModifiedAtUnix);
  return r.Finish();
}

// Only decodes: the sender and the path are judged later, in importAndDownloadSharedOffers.
Result<void> FromJSON(const nlohmann::ordered_json& j, SharedLibraryOfferedFile& offer) {
  JSONObjectReader r(j, "app.SharedLibraryOfferedFile");
  r.Read("relative_path", offer.RelativePath).Read("envelope", offer.Envelope);
  return r.Finish();
}

// The single way out for all remote queries here, so the trust check and the time limit hold for
// each of them. An unknown or untrusted contact ends the call before anything is sent.
Result<protocol::SharedLibraryResult> LibraryImpl::roundTripSharedLibraryQuery(
    const Context& ctx, std::string_view fingerprint, const protocol::SharedLibraryQuery& query) {
  auto contact = contacts::Service(*app_.store_, app_.storageKey_, app_.clock_)
                     .Lookup(ctx, TrimSpace(fingerprint));
  if (!contact) return Fail(contact.error());
  if (!contact->Verified) {
    return Fail(NewError("shared library access requires you to trust this contact locally"));
  }
  auto exchange = app_.LibraryExchange();
  if (!exchange) return Fail(NewError("shared library transport is unavailable"));
  // Bounded even when the caller is not: an answer that never comes must not hold the caller
  // (and a slot of a trusted search) for ever.
  CancelScope bounded(ctx, query.Kind == "download_folder" ? kFolderWait : kQueryWait);
  return exchange->RoundTripLibraryQuery(bounded, *contact, query);
}

namespace {

// Passes a failed round trip on unchanged. One item that cannot be decoded fails the whole answer,
// so a caller does not get a list with silent gaps; an answer without items is an empty list and
// no error.
Result<std::pair<std::vector<shares::SharedLibraryItem>, bool>> itemsOf(
    const Result<protocol::SharedLibraryResult>& result) {
  if (!result) return Fail(result.error());
  std::vector<shares::SharedLibraryItem> items;
  items.reserve(result->Items.size());
  for (const auto& j : result->Items) {
    shares::SharedLibraryItem item;
    if (auto read = FromJSON(j, item); !read) {
      return Fail(Errorf("decode library result: %v", read.error()));
    }
    items.push_back(std::move(item));
  }
  return std::pair{std::move(items), result->Truncated};
}

}  // namespace

// Fields left out of the query keep their defaults. A limit below 1 asks for 64 entries, and the
// returned flag is the contact's own word on whether it cut the list.
Result<std::pair<std::vector<shares::SharedLibraryItem>, bool>>
LibraryImpl::SearchRemoteSharedLibrary(const Context& ctx, std::string_view fingerprint,
                                       std::string_view query, int limit) {
  return itemsOf(roundTripSharedLibraryQuery(ctx, fingerprint,
                                             {.RequestID = randomQueryID(),
                                              .Kind = "search",
                                              .Query = std::string(TrimSpace(query)),
                                              .Limit = limit < 1 ? kListLimit : limit}));
}

Result<std::pair<std::vector<shares::SharedLibraryItem>, bool>>
LibraryImpl::BrowseRemoteSharedLibrary(const Context& ctx, std::string_view fingerprint,
                                       std::string_view rootID, std::string_view folderPath,
                                       int limit) {
  return itemsOf(roundTripSharedLibraryQuery(ctx, fingerprint,
                                             {.RequestID = randomQueryID(),
                                              .Kind = "browse",
                                              .RootID = std::string(TrimSpace(rootID)),
                                              .RelativePath = std::string(TrimSpace(folderPath)),
                                              .Limit = limit < 1 ? kListLimit : limit}));
}

// The item id alone names the file. What comes back is read from the answer's offers, not from its
// items.
Result<std::vector<files::Transfer>> LibraryImpl::DownloadRemoteSharedFile(
    const Context& ctx, std::string_view fingerprint, std::string_view itemID,
    std::string_view destination) {
  auto result = roundTripSharedLibraryQuery(ctx, fingerprint,
                                            {.RequestID = randomQueryID(),
                                             .Kind = "download_file",
                                             .ItemID = std::string(TrimSpace(itemID))});
  if (!result) return Fail(result.error());
  return importAndDownloadSharedOffers(ctx, fingerprint, result->Offers, destination);
}

// Asks for up to 4096 files in one answer; the kind "download_folder" also selects the longer wait
// in roundTripSharedLibraryQuery.
Result<std::vector<files::Transfer>> LibraryImpl::DownloadRemoteSharedFolder(
    const Context& ctx, std::string_view fingerprint, std::string_view rootID,
    std::string_view folderPath, std::string_view destination) {
  auto result = roundTripSharedLibraryQuery(ctx, fingerprint,
                                            {.RequestID = randomQueryID(),
                                             .Kind = "download_folder",
                                             .RootID = std::string(TrimSpace(rootID)),
                                             .RelativePath = std::string(TrimSpace(folderPath)),
                                             .Limit = kFolderLimit});
  if (!result) return Fail(result.error());
  return importAndDownloadSharedOffers(ctx, fingerprint, result->Offers, destination);
}

// Decodes all offers before acting on one, so a malformed entry stops the download before anything
// is stored. After that the offers are handled one by one, and the first failure ends the call
// with its error alone; transfers accepted before it are not undone here.
Result<std::vector<files::Transfer>> LibraryImpl::importAndDownloadSharedOffers(
    const Context& ctx, std::string_view fingerprint,
    const std::vector<nlohmann::ordered_json>& offers, std::string_view destination) {
  // Makes an empty answer an error, so success means at least one transfer; front() below relies
  // on it too.
  if (offers.empty()) return Fail(NewError("remote peer returned no downloadable file offers"));
  std::vector<SharedLibraryOfferedFile> offered;
  offered.reserve(offers.size());
  for (const auto& j : offers) {
    SharedLibraryOfferedFile offer;
    if (auto read = FromJSON(j, offer); !read) {
      return Fail(Errorf("decode library result: %v", read.error()));
    }
    offered.push_back(std::move(offer));
  }
  std::string dest(TrimSpace(destination));
  // With no destination, several files or one such as "album/song.ogg" need a common folder to
  // keep their layout. It is named once, ahead of the loop, so all files share it. A lone
  // "song.ogg" keeps the empty destination.
  if (dest.empty() && (offered.size() > 1 ||
                       TrimSpace(offered.front().RelativePath).find('/') != std::string::npos)) {
    dest = sharedDownloadFolder(app_.Config()->DataDir, app_.clock_.Now());
  }
  // Both fingerprints are trimmed and lower-cased, so a difference in case does not turn a
  // matching sender away.
  const std::string asked = ToLower(TrimSpace(fingerprint));
  const files::Service transfers(*app_.store_, app_.storageKey_, app_.clock_);
  const identity::LocalIdentity local = app_.Identity();
  std::vector<files::Transfer> accepted;
  for (const auto& offer : offered) {
    // Only the contact asked offers: an offer another contact sealed is not imported.
    if (ToLower(TrimSpace(offer.Envelope.SenderFingerprint)) != asked) {
      return Fail(Errorf("shared offer was not sent by %s", TrimSpace(fingerprint)));
    }
    // The path is judged before anything of the offer is stored.
    auto target = sharedOfferTargetPath(dest, offer.RelativePath, offered.size());
    if (!target) return Fail(target.error());
    // The import yields the transfer id that the accept step below needs.
    auto received = transfers.ReceiveOffer(ctx, local, offer.Envelope);
    if (!received) return Fail(received.error());
    // Skipped when the target is empty or is the destination itself, the lone file saved under the
    // name the caller chose.
    if (!target->empty() && *target != dest) {
      // A file inside the destination: its folders are made here, none of them a link.
      std::string base = fs::path(dest).lexically_normal().string();
      while (base.size() > 1 && base.back() == '/') base.pop_back();
      const std::string parent = fs::path(*target).parent_path().string();
      // The part of the parent folder below the destination: for "/d/in" and the target
      // "/d/in/a/b.txt" the parent is "/d/in/a" and this is "a". A file directly in "/d/in" gives
      // an empty string, and just the destination is made or checked.
      const std::string below =
          parent.size() > base.size() ? parent.substr(base.size() + 1) : std::string();
      if (auto made = makeFoldersWithin(base, below); !made) return Fail(made.error());
    }
    // Downloaded from the contact over the file stream before the next offer is imported.
    FileTransferOutcome done =
        app_.FilesModule().AcceptFileTransfer(ctx, received->Offer.TransferID, *target);
    if (done.Err) return Fail(*done.Err);
    accepted.push_back(std::move(done.Transfer));
  }
  return accepted;
}

}  // namespace norvex::app
