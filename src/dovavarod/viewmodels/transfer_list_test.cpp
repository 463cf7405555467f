/*
 * Checks the list functions against small hand-made transfers, mostly through tables of input and
 * expected ids. A builder fills the common fields, and another helper reduces a result to its ids
 * so that content and order are compared in one step. The filter test spreads distinct texts over
 * different fields, so a hit shows which field was searched. The sort test picks values that tie
 * on purpose, to bring out the fallback order.
 */
#include "dovavarod/viewmodels/transfer_list.h"

#include <gtest/gtest.h>

namespace dovavarod::viewmodels {
namespace {

using norvex::Time;
using norvex::files::Transfer;

// An updated value of 0 leaves the time unset instead of making it 1970, which lets a test reach
// the fallback to CreatedAt.
Transfer tr(std::string id, std::string direction, std::string status, std::string name = "",
            int64_t size = 0, int64_t updated = 0) {
  Transfer t;
  t.TransferID = std::move(id);
  t.Direction = std::move(direction);
  t.Status = std::move(status);
  t.FileName = std::move(name);
  t.FileSize = size;
  t.UpdatedAt = updated == 0 ? Time() : Time::FromUnix(updated, 0);
  return t;
}

std::vector<std::string> ids(const std::vector<Transfer>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.TransferID);
  return out;
}

TEST(TransferList, FilterNormalisesAndMatchesTenTexts) {
  // "Failed" with a capital is not a known state and turns into "all", while the padded " inbound
  // " is accepted.
  const auto f = normalizeTransferListFilter("  a b ", " inbound ", "Failed");
  EXPECT_EQ(f.Query, "a b");
  EXPECT_EQ(f.Direction, "inbound");
  EXPECT_EQ(f.State, "all");
  EXPECT_EQ(normalizeTransferListFilter("", "Inbound", " pending ").Direction, "all");
  EXPECT_EQ(normalizeTransferListFilter("", "", " pending ").State, "pending");

  std::vector<Transfer> list = {
      tr("o1", "outbound", "offered", "Report.pdf"),
      tr("i1", " inbound ", "received_offer", "photo.png"),
      tr("o2", "outbound", "transport_delivered", "notes.txt"),
      tr("i2", "inbound", "downloaded", "song.mp3"),
      tr("i3", "inbound", "download_failed", "x.bin"),
      tr("i4", "inbound", "downloading", "y.bin"),
      tr("o3", "outbound", "", "z.bin"),
  };
  // Each of these texts is put on one transfer, by position in the list above, so inserting a row
  // there shifts the indexes.
  list[4].LastError = "Stream RESET";
  list[3].LocalPath = "/home/me/Music/song.mp3";
  list[2].RecipientStatus = "downloaded";
  list[6].MailboxState = "waiting_discovery";
  list[5].PayloadMailboxState = "in_progress";
  // Names a single transfer, so the "carol" rows can show that the label is searched when a
  // function is given and ignored otherwise.
  const transferLabelFunc label = [](const Transfer& t) {
    return t.TransferID == "o2" ? std::string("Carol") : std::string();
  };
  struct row {
    std::string query, direction, state;
    bool withLabel;
    std::vector<std::string> want;
  };
  // In the second row the blank query and the wrongly cased words all mean "no filter", so all
  // seven come back. "o3" has an empty status and so is missing from every state group.
  // "downloaded" with "outbound" finds "o2" by its recipient status, because the direction already
  // rules out "i2".
  const std::vector<row> rows = {
      {"", "all", "all", true, {"o1", "i1", "o2", "i2", "i3", "i4", "o3"}},
      {"   ", "Inbound", "Failed", true, {"o1", "i1", "o2", "i2", "i3", "i4", "o3"}},
      {"", "inbound", "all", true, {"i1", "i2", "i3", "i4"}},
      {"", "outbound", "pending", true, {"o1"}},
      {"", "all", "pending", true, {"o1", "i1"}},
      {"", "all", "completed", true, {"o2", "i2"}},
      {"", "all", "failed", true, {"i3"}},
      {"", "all", "active", true, {"i4"}},
      {"ready to", "all", "all", true, {"i1"}},         // the status label
      {"PDF", "all", "all", true, {"o1"}},              // the heading, any case
      {"carol", "all", "all", true, {"o2"}},            // the counterparty
      {"carol", "all", "all", false, {}},               // only with a label function
      {"reset", "all", "all", true, {"i3"}},            // the error
      {"music", "all", "all", true, {"i2"}},            // the local path
      {"discovery", "all", "all", true, {"o3"}},        // the offer mailbox
      {"in_progress", "all", "all", true, {"i4"}},      // the payload mailbox
      {"downloaded", "outbound", "all", true, {"o2"}},  // the recipient status
      {"i3", "all", "all", true, {"i3"}},               // the id
  };
  for (const auto& r : rows) {
    // The nullptr becomes an empty std::function, which covers the path without labels.
    EXPECT_EQ(
        ids(filterTransferList(list, r.withLabel ? label : nullptr, r.query, r.direction, r.state)),
        r.want)
        << r.query << "|" << r.direction << "|" << r.state;
  }
  EXPECT_TRUE(filterTransferList({}, label, "", "all", "all").empty());
  EXPECT_EQ(findTransferByID(list, " i2 ").first.FileName, "song.mp3");
  // A miss gives false together with a default transfer, whose id is empty.
  EXPECT_FALSE(findTransferByID(list, "none").second);
  EXPECT_TRUE(findTransferByID(list, "none").first.TransferID.empty());
}

// Times are 10, 20, 20, 20 and unset, so "b", "c" and "d" tie and only their ids can order them.
TEST(TransferList, FourSortsWithTheirTies) {
  std::vector<Transfer> list = {
      tr("a", "inbound", "downloaded", "beta", 100, 10),
      tr("b", "inbound", "downloading", "Alpha", 0, 20),
      tr("c", "outbound", "offered", "alpha", 500, 20),
      tr("d", "outbound", "transport_failed", "gamma", 500, 20),
      tr("e", "inbound", "weird", "", 10, 0),
  };
  list[1].BytesTransferred = 600;             // sorts as 600 bytes
  list[4].CreatedAt = Time::FromUnix(30, 0);  // no update: the creation counts
  // Newest puts "e" first at 30, then the three at 20 by descending id, then "a". By size, "b"
  // leads with 600, and "d" and "c" tie at 500. By name, "Alpha" and "alpha" are equal once
  // lowered. An unknown mode sorts like "newest".
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"newest", {"e", "d", "c", "b", "a"}},
      {" Newest ", {"e", "d", "c", "b", "a"}},
      {"bogus", {"e", "d", "c", "b", "a"}},
      {" NAME ", {"c", "b", "a", "e", "d"}},  // "e" is headed by its id; a tie by newest, then id
      {"largest", {"b", "d", "c", "a", "e"}},
      {"state", {"b", "c", "d", "a", "e"}},
  };
  for (const auto& [mode, want] : rows) EXPECT_EQ(ids(sortTransferList(list, mode)), want) << mode;
  EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "b", "c", "d", "e"}));  // unchanged
  EXPECT_EQ(transferStatusSortRank(" downloading "), 0);
  EXPECT_EQ(transferStatusSortRank(""), 4);
}

TEST(TransferList, RecoverableRowsAndCompactStatus) {
  // "6" has a padded direction and an empty status and still counts as downloadable, while "5" is
  // outbound and appears in neither result.
  const std::vector<Transfer> list = {
      tr("1", "inbound", "received_offer"), tr("2", "inbound", "downloading"),
      tr("3", "inbound", "downloaded"),     tr("4", "inbound", "download_failed"),
      tr("5", "outbound", "offered"),       tr("6", " inbound ", ""),
  };
  EXPECT_EQ(ids(recoverableTransfers(list, false)), (std::vector<std::string>{"1", "2", "6"}));
  EXPECT_EQ(ids(recoverableTransfers(list, true)), (std::vector<std::string>{"4"}));
  EXPECT_TRUE(recoverableTransfers({}, true).empty());

  Transfer done = tr("t", "inbound", "downloaded", "song.mp3", 1000);
  done.BytesTransferred = 1000;
  // Fixed answers in place of a disk check, so no real file is needed.
  const transferPathProbe present = [](const Transfer&) { return true; };
  const transferPathProbe gone = [](const Transfer&) { return false; };
  EXPECT_EQ(compactTransferListStatus(done, gone), "Downloaded  ·  100%");
  EXPECT_EQ(compactTransferListStatus(done, present), "Downloaded  ·  100%  ·  local");
  EXPECT_EQ(fileListText("Ann", done, present),
            "song.mp3  ·  Downloaded  ·  100%  ·  local  ·  Ann");
  // Size 0 gives no percentage, and "local" is missing although the probe says yes, because the
  // status is not "downloaded".
  Transfer offer = tr("u", "outbound", "offered", "a.txt");
  EXPECT_EQ(compactTransferListStatus(offer, present), "Offered");
  // An empty label still leaves the separator at the end.
  EXPECT_EQ(fileListText("", offer, present), "a.txt  ·  Offered  ·  ");
}

}  // namespace
}  // namespace dovavarod::viewmodels
