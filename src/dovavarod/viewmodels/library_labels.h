#pragma once

// The texts that describe one shared entry, one remote item or one download source: row labels,
// the local summary, the detail texts of Advanced Info and a source's quality line. Pure
// functions; only the two header words come from the catalog. Any thread.

#include <string>
#include <string_view>
#include <vector>

#include "dovavarod/catalog/catalog.h"
#include "norvex/app/library.h"

namespace dovavarod::viewmodels {

// "Folder" or "File", the name, and the root label (folders) or the size (files).
std::string formatLocalEntryLabel(const norvex::shares::Entry& entry);
std::string formatRemoteItemLabel(const norvex::shares::SharedLibraryItem& item);
// The item label, followed by the number of peers when two or more offer it.
std::string formatRemoteItemLabelWithPeers(int peerCount,
                                           const norvex::shares::SharedLibraryItem& item);
// Several lines each; empty for an entry or item without an item id.
std::string formatLocalEntrySummary(const norvex::shares::Entry& entry);
std::string formatLocalEntryDetails(const catalog::Catalog& texts,
                                    const norvex::shares::Entry& entry);
std::string formatRemoteItemDetails(const catalog::Catalog& texts, std::string_view peerLabel,
                                    const std::vector<std::string>& peerLabels,
                                    const std::vector<norvex::shares::TrustedSearchSource>& sources,
                                    const norvex::shares::SharedLibraryItem& item);
// Downloads, rate and the preferred mark, as far as known; empty when nothing is.
std::string formatTrustedSearchSourceQuality(const norvex::shares::TrustedSearchSource& source);

}  // namespace dovavarod::viewmodels
