#pragma once

// An inbound transfer's partial file has two writers: the file stream and the payload chunks a
// mailbox delegate brings. They take turns, or the record one of them read before the other
// wrote is taken for the truth, and the other's bytes are cut off or counted twice.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace norvex::files {

class TransferWriter {
 public:
  // Waits until no other writer holds the transfer.
  static TransferWriter Lock(std::string_view transferID);
  // Empty when another writer holds the transfer.
  static std::optional<TransferWriter> TryLock(std::string_view transferID);

  TransferWriter(TransferWriter&&) noexcept = default;
  TransferWriter& operator=(TransferWriter&&) = delete;
  ~TransferWriter();

  struct Entry;

 private:
  TransferWriter(std::string id, std::shared_ptr<Entry> entry);

  std::string id_;
  std::shared_ptr<Entry> entry_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace norvex::files
