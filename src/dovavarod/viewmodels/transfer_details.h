#pragma once

// The texts of the file-transfer views: a transfer's summary line, its primary action, the
// detail blocks (transfer, progress, held payload, file mailbox), the two timelines (recorded
// events and the connectivity service's runtime records) and their filters. Plain functions of
// their arguments; times print in local time as "YYYY-MM-DD HH:MM". Callable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovavarod/catalog/catalog.h"
#include "norvex/connectivity/state.h"
#include "norvex/files/held_payload.h"
#include "norvex/files/transfer.h"

namespace dovavarod::viewmodels {

enum transferPrimaryAction {
  transferPrimaryNone = 0,
  transferPrimaryOpen = 1,
  transferPrimaryDownload = 2,
  transferPrimaryRetryDownload = 3,
};

// The trimmed file name, else the short form of the id.
std::string transferHeading(const norvex::files::Transfer& t);
// "<short id>  ·  <label>  ·  <done>/<size>".
std::string transferSummaryLine(std::string_view label, const norvex::files::Transfer& t);
transferPrimaryAction classifyTransferPrimaryAction(bool localFileExists,
                                                    const norvex::files::Transfer& t);
std::string formatTransferDetails(std::string_view label, const catalog::Catalog& texts,
                                  const norvex::files::Transfer& t, bool localFileExists);
// held and progress are already those of this transfer.
std::string formatTransferProgressDetails(
    std::string_view label, const std::vector<norvex::files::HeldPayload>& held,
    const std::vector<norvex::connectivity::FileProgressEvent>& progress,
    const catalog::Catalog& texts, const norvex::files::Transfer& t);
std::string formatTransferTimeline(const std::vector<norvex::files::TransferEvent>& events,
                                   std::string_view transferID);
std::string formatRuntimeProgressTimeline(
    const std::vector<norvex::connectivity::FileProgressEvent>& records,
    std::string_view transferID);
// The first record of the latest time; none for an empty list.
std::optional<norvex::connectivity::FileProgressEvent> latestRuntimeProgressEvent(
    const std::vector<norvex::connectivity::FileProgressEvent>& records);
std::vector<norvex::files::HeldPayload> filterHeldPayloadsByTransferID(
    const std::vector<norvex::files::HeldPayload>& held, std::string_view transferID);
std::vector<norvex::connectivity::FileProgressEvent> filterRuntimeProgressByTransferID(
    const std::vector<norvex::connectivity::FileProgressEvent>& records,
    std::string_view transferID);
std::string formatHeldPayloadDetails(std::string_view label, const catalog::Catalog& texts,
                                     const norvex::files::HeldPayload& p);
std::string formatFileMailboxDetails(const catalog::Catalog& texts,
                                     const norvex::files::Transfer& t);

}  // namespace dovavarod::viewmodels
