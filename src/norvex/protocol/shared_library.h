#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "norvex/base/error.h"

namespace norvex::protocol {

// The plaintext of a "library_query" envelope: what a contact asks of this node's shared
// folders. The answering application decides which kinds it answers.
struct SharedLibraryQuery {
  std::string RequestID{};
  std::string Kind{};
  std::string Query{};
  std::string RootID{};
  std::string RelativePath{};
  std::string ItemID{};
  int64_t Limit = 0;
};

// The plaintext of a "library_result" envelope. The items and offers are the application's own
// records in their JSON form; the transport passes them on unread.
struct SharedLibraryResult {
  std::string RequestID{};
  std::string Kind{};
  std::string Error{};
  std::vector<nlohmann::ordered_json> Items{};
  std::vector<nlohmann::ordered_json> Offers{};
  bool Truncated = false;
};

// Keys in the wire order; empty members are left out, request id and kind always written.
nlohmann::ordered_json ToJSON(const SharedLibraryQuery& q);
Result<void> FromJSON(const nlohmann::ordered_json& j, SharedLibraryQuery& q);
nlohmann::ordered_json ToJSON(const SharedLibraryResult& r);
Result<void> FromJSON(const nlohmann::ordered_json& j, SharedLibraryResult& r);

}  // namespace norvex::protocol
