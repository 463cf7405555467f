#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "norvex/base/time.h"

namespace norvex::mailbox {

inline constexpr std::string_view kAttemptSuccess = "success";
inline constexpr std::string_view kAttemptFailure = "failure";

inline constexpr std::string_view kAutoPruneReasonAge = "age";
inline constexpr std::string_view kAutoPruneReasonRetention = "retention";
// The backlog class of the local owner's stored rows from senders that are not contacts.
inline constexpr std::string_view kAutoPruneClassStranger = "mailbox_stranger";

// One fetch from one of the peer's delegates.
struct DelegateFetchAttempt {
  int64_t ID = 0;
  std::string OwnerFingerprint;
  std::string DelegateFingerprint;
  std::string MailboxFingerprint;
  Time AttemptedAt;
  Time NextAttemptAt;  // zero when none was set
  int64_t ConsecutiveFailures = 0;
  int64_t FetchedCount = 0;
  int64_t DeletedCount = 0;
  std::string Status;  // kAttemptSuccess or kAttemptFailure
  std::string ErrorText;

  friend bool operator==(const DelegateFetchAttempt&, const DelegateFetchAttempt&) = default;
};

// One publication of the peer's mailbox route under one delegate.
struct DelegatePublishAttempt {
  int64_t ID = 0;
  std::string OwnerFingerprint;
  std::string DelegateFingerprint;
  std::string MailboxFingerprint;
  Time AttemptedAt;
  std::string Status;
  std::string ErrorText;

  friend bool operator==(const DelegatePublishAttempt&, const DelegatePublishAttempt&) = default;
};

// One automatic prune of an outbound mailbox backlog ("channel", "file_offer", "file_payload").
struct AutoPruneAttempt {
  int64_t ID = 0;
  std::string OwnerFingerprint;
  std::string BacklogClass;
  std::string Reason;  // kAutoPruneReasonAge, kAutoPruneReasonRetention or another text
  int64_t PrunedCount = 0;
  Time AttemptedAt;

  friend bool operator==(const AutoPruneAttempt&, const AutoPruneAttempt&) = default;
};

nlohmann::ordered_json ToJSON(const DelegateFetchAttempt& a);
nlohmann::ordered_json ToJSON(const DelegatePublishAttempt& a);
nlohmann::ordered_json ToJSON(const AutoPruneAttempt& a);

}  // namespace norvex::mailbox
