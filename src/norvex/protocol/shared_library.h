#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

}  // namespace norvex::protocol
