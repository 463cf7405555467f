#pragma once

// The shared library: this node's shared folders (files.shared_roots and their index), as the
// user manages them and as trusted contacts browse, search and download them; and the asking
// side: one trusted contact's folders, the search over all of them, and downloads that rank
// the contacts offering a file by what earlier downloads from them did.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/files/transfer.h"
#include "norvex/protocol/shared_library.h"
#include "norvex/records/contact.h"
#include "norvex/shares/entry.h"
#include "norvex/shares/root.h"
#include "norvex/shares/trusted_search.h"

namespace norvex::app {

// What a contact's shared-library query is told when this profile's store failed to answer it.
inline const Error ErrSharedLibraryQueryFailed = NewError("shared library query failed");

// A download started from a trusted search: the transfer, the contact it came from and the
// shared item it fetched, and the outcome already credited to that contact ("downloaded",
// "download_failed" or empty).
struct SharedSourceTransferLink {
  std::string TransferID;
  std::string Fingerprint;
  std::string ItemID;
  std::string RootID;
  std::string RelativePath;
  std::string ItemName;
  bool IsDir = false;
  Time QueuedAt;
  std::string LastRecordedStatus;
};

// Threads: safe from any thread; the connectivity service calls the handler on the task of the
// inbound stream.
class Library {
 public:
  virtual ~Library() = default;

  // The index's state over the configured roots.
  virtual Result<shares::LibraryStatus> SharedLibraryStatus(const Context& ctx) = 0;
  // Adds the folder to files.shared_roots (saved) and rebuilds the index. The configuration stays
  // saved when the rebuild fails; its error comes back with the added root.
  virtual Result<std::pair<shares::Root, shares::ReindexReport>> AddSharedRoot(
      const Context& ctx, std::string_view path) = 0;
  // Removes the root named by its id or its path; "shared root %s not found" when none matches.
  virtual Result<shares::ReindexReport> RemoveSharedRoot(const Context& ctx,
                                                         std::string_view rootIDOrPath) = 0;
  virtual Result<shares::ReindexReport> ReindexSharedLibrary(const Context& ctx) = 0;
  // The own index, rebuilt first when older than two minutes or made for other roots; at most
  // limit entries (64 below 1) and whether more matched.
  virtual Result<std::pair<std::vector<shares::Entry>, bool>> SearchLocalSharedLibrary(
      const Context& ctx, std::string_view query, int limit) = 0;
  virtual Result<std::pair<std::vector<shares::Entry>, bool>> BrowseLocalSharedLibrary(
      const Context& ctx, std::string_view rootID, std::string_view folderPath, int limit) = 0;

  // One trusted contact's folders. An empty root id browses the list of its shared roots.
  virtual Result<std::pair<std::vector<shares::SharedLibraryItem>, bool>> SearchRemoteSharedLibrary(
      const Context& ctx, std::string_view fingerprint, std::string_view query, int limit) = 0;
  virtual Result<std::pair<std::vector<shares::SharedLibraryItem>, bool>> BrowseRemoteSharedLibrary(
      const Context& ctx, std::string_view fingerprint, std::string_view rootID,
      std::string_view folderPath, int limit) = 0;
  // Downloads into destination (empty: the downloads folder decides), file after file; the
  // accepted transfers in the answer's order.
  virtual Result<std::vector<files::Transfer>> DownloadRemoteSharedFile(
      const Context& ctx, std::string_view fingerprint, std::string_view itemID,
      std::string_view destination) = 0;
  virtual Result<std::vector<files::Transfer>> DownloadRemoteSharedFolder(
      const Context& ctx, std::string_view fingerprint, std::string_view rootID,
      std::string_view folderPath, std::string_view destination) = 0;

  // Asks every trusted contact at once (four at a time) and merges the answers: one hit per
  // file or folder, with every contact that offers it as a source, best source first under the
  // preference ("balanced", "recent", "reliable", "fastest").
  virtual Result<shares::TrustedSearchResult> SearchTrustedSharedLibrariesWithPreference(
      const Context& ctx, std::string_view query, int limit, std::string_view preference) = 0;
  // Tries the hit's sources best first until one download starts; the transfers and the source
  // used.
  virtual Result<std::pair<std::vector<files::Transfer>, shares::TrustedSearchSource>>
  DownloadTrustedSharedHitWithPreference(const Context& ctx, std::string_view destination,
                                         std::string_view preference,
                                         const shares::TrustedSearchHit& hit) = 0;
  virtual Result<std::vector<files::Transfer>> DownloadTrustedSharedSource(
      const Context& ctx, std::string_view destination,
      const shares::TrustedSearchSource& source) = 0;
  // The downloads started from searches, newest first, their outcomes credited first.
  virtual Result<std::vector<SharedSourceTransferLink>> SharedSourceTransferLinks(
      const Context& ctx) = 0;

  // Answers a trusted contact's browse, search, manifest or download query from the shared
  // folders' index; the connectivity service sends the result back.
  virtual Result<protocol::SharedLibraryResult> handleSharedLibraryQuery(
      const Context& ctx, const records::Contact& contact,
      const protocol::SharedLibraryQuery& query) = 0;
};

}  // namespace norvex::app
