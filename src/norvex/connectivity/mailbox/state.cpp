/*
 * Turns a State value into one JSON object, using nothing but the value it is given and keeping
 * nothing between calls. Counts and times are assigned directly, while texts that may be empty go
 * through SetOptional, so the set of keys can differ from one snapshot to the next.
 */
#include "norvex/connectivity/mailbox/state.h"

#include "norvex/base/json.h"

namespace norvex::mailbox {

// An ordered_json object keeps its keys in the order they were first assigned, so the order of the
// statements below is the order of the output. Moving a line moves its key; a plain nlohmann::json
// would sort the keys by name instead.
nlohmann::ordered_json ToJSON(const State& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Works on j by reference, so the key lands at the point of the call and a time stays next to
  // the fields it belongs with.
  const auto time = [&](const char* key, Time t) { j[key] = t.FormatRFC3339Nano(); };
  time("started_at", s.StartedAt);
  j["owner_fingerprint"] = s.OwnerFingerprint;
  j["canonical_mailbox_fingerprint"] = s.CanonicalMailboxFingerprint;
  j["queued_messages"] = s.QueuedMessages;
  j["waiting_discovery_messages"] = s.WaitingDiscoveryMessages;
  j["ready_messages"] = s.ReadyMessages;
  j["deposited_messages"] = s.DepositedMessages;
  j["stored_messages"] = s.StoredMessages;
  j["served_owners"] = s.ServedOwners;
  j["delegate_publish_attempts"] = s.DelegatePublishAttempts;
  j["delegate_publish_failures"] = s.DelegatePublishFailures;
  j["resolve_attempts"] = s.ResolveAttempts;
  j["resolve_successes"] = s.ResolveSuccesses;
  j["accepted_messages"] = s.AcceptedMessages;
  j["duplicate_messages"] = s.DuplicateMessages;
  j["processed_messages"] = s.ProcessedMessages;
  j["fetch_attempts"] = s.FetchAttempts;
  j["fetch_failures"] = s.FetchFailures;
  j["fetch_successes"] = s.FetchSuccesses;
  j["fetch_skipped"] = s.FetchSkipped;
  j["fetched_messages"] = s.FetchedMessages;
  j["deleted_messages"] = s.DeletedMessages;
  time("last_published_at", s.LastPublishedAt);
  // The time above is written even when this text is left out. Before a first publish the object
  // has last_published_at as 0001-01-01T00:00:00Z and no last_published_key, so a reader must test
  // for the key.
  SetOptional(j, "last_published_key", s.LastPublishedKey);
  time("last_resolved_at", s.LastResolvedAt);
  SetOptional(j, "last_resolved_owner_fingerprint", s.LastResolvedOwnerFingerprint);
  SetOptional(j, "last_resolved_mailbox", s.LastResolvedMailbox);
  SetOptional(j, "last_stored_message_id", s.LastStoredMessageID);
  time("last_stored_at", s.LastStoredAt);
  SetOptional(j, "last_processed_message_id", s.LastProcessedMessageID);
  time("last_processed_at", s.LastProcessedAt);
  SetOptional(j, "last_delegate_publish_fingerprint", s.LastDelegatePublishFingerprint);
  time("last_delegate_publish_at", s.LastDelegatePublishAt);
  SetOptional(j, "last_delegate_publish_error", s.LastDelegatePublishError);
  SetOptional(j, "last_fetched_owner_fingerprint", s.LastFetchedOwnerFingerprint);
  SetOptional(j, "last_fetched_delegate_fingerprint", s.LastFetchedDelegateFingerprint);
  SetOptional(j, "last_fetched_mailbox", s.LastFetchedMailbox);
  time("last_fetched_at", s.LastFetchedAt);
  SetOptional(j, "last_fetch_error", s.LastFetchError);
  SetOptional(j, "last_fetch_skipped_delegate", s.LastFetchSkippedDelegate);
  time("last_fetch_skipped_until", s.LastFetchSkippedUntil);
  j["auto_prune_age_count"] = s.AutoPruneAgeCount;
  j["auto_prune_retention_count"] = s.AutoPruneRetentionCount;
  SetOptional(j, "last_auto_prune_reason", s.LastAutoPruneReason);
  SetOptional(j, "last_auto_prune_class", s.LastAutoPruneClass);
  j["last_auto_prune_count"] = s.LastAutoPruneCount;
  time("last_auto_prune_at", s.LastAutoPruneAt);
  SetOptional(j, "last_error", s.LastError);
  return j;
}

}  // namespace norvex::mailbox
