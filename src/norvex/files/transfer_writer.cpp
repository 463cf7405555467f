#include "norvex/files/transfer_writer.h"

#include <unordered_map>
#include <utility>

namespace norvex::files {

struct TransferWriter::Entry {
  std::mutex mu;
  int users = 0;
};

namespace {

// Process-wide: each writer makes the service objects it works with, so no one object outlives
// them all.
std::mutex registryMu;

std::unordered_map<std::string, std::shared_ptr<TransferWriter::Entry>>& registry() {
  static auto* entries =
      new std::unordered_map<std::string, std::shared_ptr<TransferWriter::Entry>>;
  return *entries;
}

}  // namespace

// The entry comes counted: a count taken after the registry's lock was let go could follow
// the last writer's erasure, and the next writer would find a new entry with another mutex.
TransferWriter::TransferWriter(std::string id, std::shared_ptr<Entry> entry)
    : id_(std::move(id)), entry_(std::move(entry)) {}

TransferWriter::~TransferWriter() {
  if (!entry_) return;
  if (lock_.owns_lock()) lock_.unlock();
  std::lock_guard lock(registryMu);
  if (--entry_->users == 0) registry().erase(id_);
}

namespace {

std::shared_ptr<TransferWriter::Entry> entryFor(const std::string& id) {
  std::lock_guard lock(registryMu);
  auto& e = registry()[id];
  if (!e) e = std::make_shared<TransferWriter::Entry>();
  ++e->users;
  return e;
}

}  // namespace

TransferWriter TransferWriter::Lock(std::string_view transferID) {
  std::string id(transferID);
  TransferWriter w(id, entryFor(id));
  w.lock_ = std::unique_lock(w.entry_->mu);
  return w;
}

std::optional<TransferWriter> TransferWriter::TryLock(std::string_view transferID) {
  std::string id(transferID);
  TransferWriter w(id, entryFor(id));
  w.lock_ = std::unique_lock(w.entry_->mu, std::try_to_lock);
  if (!w.lock_.owns_lock()) return std::nullopt;
  return w;
}

}  // namespace norvex::files
