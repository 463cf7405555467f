/*
 * Turns the service's state and its activity records into JSON objects. Each ToJSON lists its
 * members by hand through small writers, and the choice of writer decides whether a key is present
 * when the value is empty. The ordered JSON type keeps keys in the order they are inserted, so the
 * order of the calls is the order of the output, and moving a line changes the text produced. The
 * functions only read their argument and share no data with one another.
 */
#include "norvex/connectivity/state.h"

#include "norvex/base/json.h"

namespace norvex::connectivity {
namespace {

using Json = nlohmann::ordered_json;

// Writers for the three ways a member is written: always, left out when empty, and times, which
// are always written (a time never set as the zero time).
void always(Json& j, std::string_view key, std::string_view v) { j[std::string(key)] = v; }
// An argument of plain int would be ambiguous between this overload and the bool one, so a counter
// of another integer type needs a cast to int64_t.
void always(Json& j, std::string_view key, int64_t v) { j[std::string(key)] = v; }
// Passing a char pointer as v would choose this overload, because pointer to bool is a built-in
// conversion and is preferred over constructing a string_view. Text must arrive as a string or
// string_view.
void always(Json& j, std::string_view key, bool v) { j[std::string(key)] = v; }
// As the key is always there, readers recognize a time that was never set by its zero value, not
// by a missing key.
void at(Json& j, std::string_view key, const Time& t) {
  j[std::string(key)] = t.FormatRFC3339Nano();
}
// SetOptional decides what counts as empty for each type. A reader has to take a missing key as
// the empty value, not as an error.
template <class T>
void omitEmpty(Json& j, std::string_view key, const T& v) {
  SetOptional(j, key, v);
}

}  // namespace

// Only the times, the kind and the result are sure to be present; the other keys appear when the
// attempt filled them in.
Json ToJSON(const AttemptOutcome& o) {
  Json j = Json::object();
  at(j, "at", o.At);
  always(j, "kind", o.Kind);
  omitEmpty(j, "target", o.Target);
  omitEmpty(j, "peer_id", o.PeerID);
  omitEmpty(j, "relay_path", o.RelayPath);
  always(j, "result", o.Result);
  omitEmpty(j, "via", o.Via);
  omitEmpty(j, "duration", o.Duration);
  omitEmpty(j, "strategy", o.Strategy);
  omitEmpty(j, "wait_timeout", o.WaitTimeout);
  omitEmpty(j, "priming_attempts", o.PrimingAttempts);
  omitEmpty(j, "priming_interval", o.PrimingInterval);
  omitEmpty(j, "ack_candidates", o.AckCandidates);
  // Written for attempts without an acknowledgement as well, where it holds the zero time if AckAt
  // was never set.
  at(j, "ack_at", o.AckAt);
  omitEmpty(j, "error", o.Error);
  return j;
}

// The byte count is always written, so a transfer that has moved nothing shows an explicit 0,
// whereas file_size goes through omitEmpty and can be missing.
Json ToJSON(const FileProgressEvent& e) {
  Json j = Json::object();
  at(j, "at", e.At);
  always(j, "transfer_id", e.TransferID);
  omitEmpty(j, "direction", e.Direction);
  always(j, "stage", e.Stage);
  omitEmpty(j, "peer_id", e.PeerID);
  always(j, "bytes", e.Bytes);
  omitEmpty(j, "file_size", e.FileSize);
  omitEmpty(j, "chunk_index", e.ChunkIndex);
  omitEmpty(j, "resume_offset", e.ResumeOffset);
  omitEmpty(j, "path", e.Path);
  omitEmpty(j, "error", e.Error);
  return j;
}

// The service fills these records with trimmed text, so a query, root or item id made of blanks
// only is already empty here and its key is left out.
Json ToJSON(const SharedLibraryActivityEvent& e) {
  Json j = Json::object();
  at(j, "at", e.At);
  omitEmpty(j, "peer_label", e.PeerLabel);
  omitEmpty(j, "fingerprint", e.Fingerprint);
  always(j, "kind", e.Kind);
  omitEmpty(j, "query", e.Query);
  omitEmpty(j, "root_id", e.RootID);
  omitEmpty(j, "relative_path", e.RelativePath);
  omitEmpty(j, "item_id", e.ItemID);
  omitEmpty(j, "items", e.Items);
  omitEmpty(j, "offers", e.Offers);
  omitEmpty(j, "truncated", e.Truncated);
  omitEmpty(j, "error", e.Error);
  return j;
}

// Counters and the succeeded flags are always written, so 0 and false are visible, while the
// details of the last operation are left out when empty. Nothing checks this list against State: a
// new member stays out of the output until it gets a line here. No lock is taken either, so s must
// not change during the call; the service modifies its own state under mu_.
Json ToJSON(const State& s) {
  Json j = Json::object();
  at(j, "started_at", s.StartedAt);
  always(j, "delivery_attempts", s.DeliveryAttempts);
  always(j, "delivery_successes", s.DeliverySuccesses);
  always(j, "delivery_failures", s.DeliveryFailures);
  always(j, "received_messages", s.ReceivedMessages);
  always(j, "duplicate_messages", s.DuplicateMessages);
  omitEmpty(j, "last_delivery_to", s.LastDeliveryTo);
  omitEmpty(j, "last_delivery_peer_id", s.LastDeliveryPeerID);
  omitEmpty(j, "last_delivery_via", s.LastDeliveryVia);
  at(j, "last_delivery_at", s.LastDeliveryAt);
  always(j, "last_delivery_succeeded", s.LastDeliverySucceeded);
  omitEmpty(j, "last_delivery_error", s.LastDeliveryError);
  omitEmpty(j, "last_received_from", s.LastReceivedFrom);
  at(j, "last_received_at", s.LastReceivedAt);
  // The channel group repeats the direct delivery group above key by key, with the same choice of
  // writers. A change to one usually belongs in the other.
  always(j, "channel_delivery_attempts", s.ChannelDeliveryAttempts);
  always(j, "channel_delivery_successes", s.ChannelDeliverySuccesses);
  always(j, "channel_delivery_failures", s.ChannelDeliveryFailures);
  always(j, "channel_received_messages", s.ChannelReceivedMessages);
  always(j, "channel_duplicate_messages", s.ChannelDuplicateMessages);
  omitEmpty(j, "last_channel_delivery_to", s.LastChannelDeliveryTo);
  omitEmpty(j, "last_channel_delivery_peer_id", s.LastChannelDeliveryPeerID);
  omitEmpty(j, "last_channel_delivery_via", s.LastChannelDeliveryVia);
  at(j, "last_channel_delivery_at", s.LastChannelDeliveryAt);
  always(j, "last_channel_delivery_succeeded", s.LastChannelDeliverySucceeded);
  omitEmpty(j, "last_channel_delivery_error", s.LastChannelDeliveryError);
  omitEmpty(j, "last_channel_received_from", s.LastChannelReceivedFrom);
  at(j, "last_channel_received_at", s.LastChannelReceivedAt);
  always(j, "file_transfer_attempts", s.FileTransferAttempts);
  always(j, "file_transfer_successes", s.FileTransferSuccesses);
  always(j, "file_transfer_failures", s.FileTransferFailures);
  always(j, "file_transfers_served", s.FileTransfersServed);
  always(j, "file_bytes_sent", s.FileBytesSent);
  always(j, "file_bytes_received", s.FileBytesReceived);
  // Failures are included in the served count, as noteSharedLibraryQueryHandled raises both for a
  // query with an error. The number of clean answers is the difference.
  always(j, "shared_library_queries_served", s.SharedLibraryQueriesServed);
  always(j, "shared_library_query_failures", s.SharedLibraryQueryFailures);
  always(j, "shared_library_items_served", s.SharedLibraryItemsServed);
  always(j, "shared_library_offers_prepared", s.SharedLibraryOffersPrepared);
  omitEmpty(j, "last_shared_library_from", s.LastSharedLibraryFrom);
  at(j, "last_shared_library_at", s.LastSharedLibraryAt);
  omitEmpty(j, "last_shared_library_kind", s.LastSharedLibraryKind);
  // Disappears again after a query that succeeds, because the service then stores an empty text.
  omitEmpty(j, "last_shared_library_error", s.LastSharedLibraryError);
  // Oldest first: the service appends at the back and trims from the front.
  omitEmpty(j, "recent_shared_library_activity", s.RecentSharedLibraryActivity);
  omitEmpty(j, "last_file_transfer_id", s.LastFileTransferID);
  omitEmpty(j, "last_file_transfer_peer_id", s.LastFileTransferPeerID);
  at(j, "last_file_transfer_at", s.LastFileTransferAt);
  omitEmpty(j, "last_file_transfer_stage", s.LastFileTransferStage);
  omitEmpty(j, "last_file_transfer_progress", s.LastFileTransferProgress);
  omitEmpty(j, "last_file_transfer_path", s.LastFileTransferPath);
  omitEmpty(j, "last_file_transfer_chunk_index", s.LastFileTransferChunkIndex);
  omitEmpty(j, "last_file_transfer_resume_offset", s.LastFileTransferResumeOffset);
  omitEmpty(j, "last_file_transfer_error", s.LastFileTransferError);
  omitEmpty(j, "recent_file_progress", s.RecentFileProgress);
  always(j, "receipt_attempts", s.ReceiptAttempts);
  always(j, "receipt_successes", s.ReceiptSuccesses);
  always(j, "receipt_failures", s.ReceiptFailures);
  always(j, "hole_punch_attempts", s.HolePunchAttempts);
  always(j, "hole_punch_successes", s.HolePunchSuccesses);
  always(j, "hole_punch_failures", s.HolePunchFailures);
  always(j, "hole_punch_priming_runs", s.HolePunchPrimingRuns);
  always(j, "hole_punch_priming_connects", s.HolePunchPrimingConnects);
  omitEmpty(j, "last_hole_punch_strategy", s.LastHolePunchStrategy);
  omitEmpty(j, "last_hole_punch_wait_timeout", s.LastHolePunchWaitTimeout);
  omitEmpty(j, "last_hole_punch_priming_attempts", s.LastHolePunchPrimingAttempts);
  omitEmpty(j, "last_hole_punch_priming_interval", s.LastHolePunchPrimingInterval);
  omitEmpty(j, "last_hole_punch_ack_candidates", s.LastHolePunchAckCandidates);
  at(j, "last_hole_punch_ack_at", s.LastHolePunchAckAt);
  omitEmpty(j, "last_hole_punch_relay_path", s.LastHolePunchRelayPath);
  omitEmpty(j, "last_hole_punch_peer_id", s.LastHolePunchPeerID);
  at(j, "last_hole_punch_at", s.LastHolePunchAt);
  always(j, "last_hole_punch_succeeded", s.LastHolePunchSucceeded);
  omitEmpty(j, "last_hole_punch_error", s.LastHolePunchError);
  // Unlike deliveries and hole punches, receipts have no succeeded flag among their last-operation
  // keys; only the error text can tell how the last one went.
  omitEmpty(j, "last_receipt_target", s.LastReceiptTarget);
  omitEmpty(j, "last_receipt_peer_id", s.LastReceiptPeerID);
  omitEmpty(j, "last_receipt_via", s.LastReceiptVia);
  at(j, "last_receipt_at", s.LastReceiptAt);
  omitEmpty(j, "last_receipt_error", s.LastReceiptError);
  omitEmpty(j, "recent_outcomes", s.RecentOutcomes);
  // Written entry by entry, with the reason as key and its count as value, for example 2 under one
  // reason and 1 under another. The keys follow the iteration order of InboundRefused. With no
  // refusals the whole object is left out, so readers must not expect an empty one.
  if (!s.InboundRefused.empty()) {
    Json refused = Json::object();
    for (const auto& [what, n] : s.InboundRefused) refused[what] = n;
    j["inbound_refused"] = std::move(refused);
  }
  return j;
}

}  // namespace norvex::connectivity
