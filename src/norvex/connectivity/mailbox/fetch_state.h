#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "norvex/base/time.h"

namespace norvex::mailbox {

// When this peer last fetched from one delegate, how it ended and when it may fetch again.
struct DelegateFetchState {
  std::string DelegateFingerprint{};
  std::string MailboxFingerprint{};
  Time LastAttemptAt{};
  Time NextAttemptAt{};  // zero: at once
  int64_t ConsecutiveFailures = 0;
  std::string LastError{};
  int64_t LastFetchedCount = 0;
  int64_t LastDeletedCount = 0;
  // Set only in the copies DelegateFetchStates hands out.
  bool Ready = false;

  friend bool operator==(const DelegateFetchState&, const DelegateFetchState&) = default;
};

nlohmann::ordered_json ToJSON(const DelegateFetchState& s);

}  // namespace norvex::mailbox
