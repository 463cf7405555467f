/*
 * Answers how many inbound downloads are under way, from how many conversations, and how many
 * bytes they were offered with. Each public method pairs one prepared statement with its error
 * text and hands both to countOne, which runs the query and reads the single number it returns.
 * The statements share one condition on direction and status, so the totals of transfers, contacts
 * and bytes describe the same rows. Nothing is cached or written, so a result holds only for the
 * moment of the query.
 */
#include <string_view>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/files/service.h"
#include "norvex/storage/sqlite/store.h"

// The counts the mailbox payload policy's limits are compared with: the inbound downloads that
// have started and not finished, each with its full offered size.
namespace norvex::files {
namespace {

// Placeholders are filled by position: the direction, then the two statuses. A clause appended
// after this one takes its value from the arguments that follow them.
constexpr std::string_view kIncomplete =
    " FROM file_transfers WHERE direction = ? AND status IN (?, ?)";
const std::string kCount = std::string("SELECT COUNT(*)").append(kIncomplete);
const std::string kCountConversation =
    std::string("SELECT COUNT(*)").append(kIncomplete).append(" AND conversation_id = ?");
// A conversation with three unfinished downloads adds 1 here but 3 to the plain count.
const std::string kCountContacts =
    std::string("SELECT COUNT(DISTINCT conversation_id)").append(kIncomplete);
// SUM over no rows is NULL in SQL, so COALESCE supplies the 0 that an int64_t can hold.
const std::string kBytes = std::string("SELECT COALESCE(SUM(file_size), 0)").append(kIncomplete);
const std::string kBytesConversation = std::string("SELECT COALESCE(SUM(file_size), 0)")
                                           .append(kIncomplete)
                                           .append(" AND conversation_id = ?");

template <class... Args>
Result<int64_t> countOne(const Context& ctx, sqlite::Conn db, std::string_view sql,
                         std::string_view format, const Args&... extra) {
  // A failed download still counts against the totals, along with those in progress.
  auto row =
      db.QueryRow(ctx, sql, kDirectionInbound, kStatusDownloading, kStatusDownloadFailed, extra...);
  if (!row) return Fail(Errorf(format, row.error()));
  int64_t n = 0;
  if (auto r = row->Scan(n); !r) return Fail(Errorf(format, r.error()));
  return n;
}

}  // namespace

Result<int64_t> Service::CountIncompleteInboundDownloads(const Context& ctx) const {
  return countOne(ctx, db_, kCount, "count incomplete inbound downloads: %w");
}

Result<int64_t> Service::CountIncompleteInboundDownloadsForConversation(
    const Context& ctx, std::string_view conversationID) const {
  return countOne(ctx, db_, kCountConversation,
                  "count incomplete inbound downloads for conversation: %w",
                  TrimSpace(conversationID));
}

Result<int64_t> Service::CountIncompleteInboundDownloadContacts(const Context& ctx) const {
  return countOne(ctx, db_, kCountContacts, "count incomplete inbound download contacts: %w");
}

Result<int64_t> Service::CountIncompleteInboundDownloadBytes(const Context& ctx) const {
  return countOne(ctx, db_, kBytes, "count incomplete inbound download bytes: %w");
}

Result<int64_t> Service::CountIncompleteInboundDownloadBytesForConversation(
    const Context& ctx, std::string_view conversationID) const {
  return countOne(ctx, db_, kBytesConversation,
                  "count incomplete inbound download bytes for conversation: %w",
                  TrimSpace(conversationID));
}

}  // namespace norvex::files
