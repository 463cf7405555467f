#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/error.h"

namespace norvex::shares {

// One shared folder as the configuration names it, made absolute and lexically cleaned. Its id
// depends on the path alone, so it is the same on every rebuild and every machine.
struct Root {
  std::string RootID;  // 16 lower-case hex digits: the first 8 bytes of the SHA-256 of Path
  std::string Path;
  std::string Label;  // the last element of Path; Path itself when that is blank, "." or "/"
};

// The configured paths as shared roots: trimmed, blanks skipped, made absolute against the
// working directory and cleaned, exact duplicates dropped, ordered by label then path (bytes).
// Nothing on disk is looked at: a missing folder is still a root.
Result<std::vector<Root>> NormalizeRoots(std::span<const std::string> paths);

// The root id of an already normalized path.
std::string RootIDForPath(std::string_view path);

// The label of an already normalized path.
std::string RootLabelForPath(std::string_view path);

// At most this many words of a query count; the rest are ignored. Every word is one more
// condition of the index's query, and a contact's query may hold as many as a packet carries.
inline constexpr size_t kMaxSearchTerms = 64;

// The query's distinct lower-cased words, in the order they first appear, at most
// kMaxSearchTerms: what the index and the merge of a trusted search both match by. Linear in
// the query's length.
std::vector<std::string> searchTerms(std::string_view query);

}  // namespace norvex::shares
