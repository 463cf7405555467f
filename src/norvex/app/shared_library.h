#pragma once

// The wire records of this program's shared library: the entries and offered files a contact
// sees when it browses, searches or downloads from this node's shared folders.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/shares/entry.h"
#include "norvex/shares/trusted_search.h"

namespace norvex::app {

// One file of a download answer: where it belongs inside the requested download, and the
// sealed "file_offer" the asker downloads it by.
struct SharedLibraryOfferedFile {
  std::string RelativePath;
  protocol::DirectMessageEnvelope Envelope;
};

// The entries as contacts see them: without the root's path on disk or the index time.
std::vector<shares::SharedLibraryItem> libraryItemsFromEntries(
    const std::vector<shares::Entry>& entries);

nlohmann::ordered_json ToJSON(const shares::SharedLibraryItem& item);
nlohmann::ordered_json ToJSON(const SharedLibraryOfferedFile& offer);

}  // namespace norvex::app
