/*
 * Translates the messages with which two peers arrange a hole punch, a request and its answer, to
 * JSON and back. Both carry lists of the candidate record, which has its own pair of functions.
 * Values pass through unchanged: no status, time or address is judged here.
 */
#include "norvex/protocol/hole_punch_coordination.h"

#include "norvex/base/json.h"

namespace norvex::protocol {

using Json = nlohmann::ordered_json;

Json ToJSON(const HolePunchCandidate& c) {
  Json j = Json::object();
  j["class"] = c.Class;
  SetOptional(j, "transport", c.Transport);
  j["address"] = c.Address;
  return j;
}

// The type name handed to the reader begins with "connectivity", unlike the C++ namespace around
// it; the other two readers here do the same.
Result<void> FromJSON(const Json& j, HolePunchCandidate& c) {
  JSONObjectReader r(j, "connectivity.HolePunchCandidate");
  r.Read("class", c.Class).Read("transport", c.Transport).Read("address", c.Address);
  return r.Finish();
}

// Units differ between members and are not converted: start_at_unix_ms counts milliseconds and
// requested_at_unix seconds, so the same moment is 1700000000000 in one and 1700000000 in the
// other. The latter is written unconditionally and stays last, after the optional timing members.
Json ToJSON(const HolePunchCoordination& c) {
  Json j = Json::object();
  j["version"] = c.Version;
  j["strategy"] = c.Strategy;
  j["sender_fingerprint"] = c.SenderFingerprint;
  j["target_peer_id"] = c.TargetPeerID;
  SetOptional(j, "candidates", c.Candidates);
  SetOptional(j, "candidate_hints", c.CandidateHints);
  SetOptional(j, "start_at_unix_ms", c.StartAtUnixMs);
  SetOptional(j, "wait_timeout_ms", c.WaitTimeoutMs);
  SetOptional(j, "priming_attempts", c.PrimingAttempts);
  SetOptional(j, "priming_interval_ms", c.PrimingIntervalMs);
  j["requested_at_unix"] = c.RequestedAtUnix;
  return j;
}

Result<void> FromJSON(const Json& j, HolePunchCoordination& c) {
  JSONObjectReader r(j, "connectivity.HolePunchCoordination");
  r.Read("version", c.Version)
      .Read("strategy", c.Strategy)
      .Read("sender_fingerprint", c.SenderFingerprint)
      .Read("target_peer_id", c.TargetPeerID)
      .Read("candidates", c.Candidates)
      .Read("candidate_hints", c.CandidateHints)
      .Read("start_at_unix_ms", c.StartAtUnixMs)
      .Read("wait_timeout_ms", c.WaitTimeoutMs)
      .Read("priming_attempts", c.PrimingAttempts)
      .Read("priming_interval_ms", c.PrimingIntervalMs)
      .Read("requested_at_unix", c.RequestedAtUnix);
  return r.Finish();
}

// Candidates are written without a look at Status, which lets a rejecting answer still list them.
// Only the target peer and the status are unconditional.
Json ToJSON(const HolePunchCoordinationAck& a) {
  Json j = Json::object();
  j["target_peer_id"] = a.TargetPeerID;
  j["status"] = a.Status;
  SetOptional(j, "accepted_at_unix", a.AcceptedAtUnix);
  SetOptional(j, "start_at_unix_ms", a.StartAtUnixMs);
  SetOptional(j, "candidates", a.Candidates);
  SetOptional(j, "candidate_hints", a.CandidateHints);
  SetOptional(j, "error", a.Error);
  return j;
}

// An accepted_at_unix of 0 is the record's default, so after reading it cannot be told from a
// member that was never sent.
Result<void> FromJSON(const Json& j, HolePunchCoordinationAck& a) {
  JSONObjectReader r(j, "connectivity.HolePunchCoordinationAck");
  r.Read("target_peer_id", a.TargetPeerID)
      .Read("status", a.Status)
      .Read("accepted_at_unix", a.AcceptedAtUnix)
      .Read("start_at_unix_ms", a.StartAtUnixMs)
      .Read("candidates", a.Candidates)
      .Read("candidate_hints", a.CandidateHints)
      .Read("error", a.Error);
  return r.Finish();
}

}  // namespace norvex::protocol
