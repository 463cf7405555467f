#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "norvex/base/time.h"

namespace norvex::mailbox {

// What the mailbox service has done since it started, as diagnostics and the mailbox dialogs
// show it. A plain value: the service hands out copies. Every time is UTC; a time never set is
// the zero time.
struct State {
  Time StartedAt;
  std::string OwnerFingerprint;
  std::string CanonicalMailboxFingerprint;
  // The outbound queue by state, the envelopes stored for every owner and the authorisations
  // that have not expired, as the latest count refresh found them.
  int64_t QueuedMessages = 0;
  int64_t WaitingDiscoveryMessages = 0;
  int64_t ReadyMessages = 0;
  int64_t DepositedMessages = 0;
  int64_t StoredMessages = 0;
  int64_t ServedOwners = 0;
  int64_t DelegatePublishAttempts = 0;
  int64_t DelegatePublishFailures = 0;
  int64_t ResolveAttempts = 0;
  int64_t ResolveSuccesses = 0;
  int64_t AcceptedMessages = 0;
  int64_t DuplicateMessages = 0;
  int64_t ProcessedMessages = 0;
  int64_t FetchAttempts = 0;
  int64_t FetchFailures = 0;
  int64_t FetchSuccesses = 0;
  int64_t FetchSkipped = 0;
  int64_t FetchedMessages = 0;
  int64_t DeletedMessages = 0;
  Time LastPublishedAt;
  std::string LastPublishedKey;
  Time LastResolvedAt;
  std::string LastResolvedOwnerFingerprint;
  std::string LastResolvedMailbox;
  std::string LastStoredMessageID;
  Time LastStoredAt;
  std::string LastProcessedMessageID;
  Time LastProcessedAt;
  std::string LastDelegatePublishFingerprint;
  Time LastDelegatePublishAt;
  std::string LastDelegatePublishError;
  std::string LastFetchedOwnerFingerprint;
  std::string LastFetchedDelegateFingerprint;
  std::string LastFetchedMailbox;
  Time LastFetchedAt;
  std::string LastFetchError;
  std::string LastFetchSkippedDelegate;
  Time LastFetchSkippedUntil;
  // The local owner's stranger rows deleted for their age since the service started.
  int64_t ExpiredStrangerMessages = 0;
  int64_t AutoPruneAgeCount = 0;
  int64_t AutoPruneRetentionCount = 0;
  std::string LastAutoPruneReason;
  std::string LastAutoPruneClass;
  int64_t LastAutoPruneCount = 0;
  Time LastAutoPruneAt;
  // The text of the last failure of the service's own or background work.
  std::string LastError;

  friend bool operator==(const State&, const State&) = default;
};

// The fields in order; optional texts are left out when empty, counts and times always written
// (a time never set as 0001-01-01T00:00:00Z).
nlohmann::ordered_json ToJSON(const State& s);

}  // namespace norvex::mailbox
