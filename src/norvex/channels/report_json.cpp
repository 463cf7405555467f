/*
 * Turns the report structs into JSON trees through two sets of overloads that call each other. A
 * ToJSON lists the fields of one record and hands each value to enc; enc encodes plain values
 * itself, sends records back to their ToJSON and walks vectors element by element. A report
 * therefore unfolds from its root down to scalars in one call, and nothing is kept between calls.
 * Since ordered_json keeps insertion order, the sequence of assignments is the sequence of the
 * output keys. Values are copied as they stand, with no check or recomputation on the way.
 */
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "norvex/base/encoding.h"
#include "norvex/channels/presence.h"
#include "norvex/channels/refresh_metrics.h"
#include "norvex/channels/refresh_status.h"

// The report records as JSON for diagnostics: keys are the field names in order, times RFC 3339
// text (the zero time written out), durations integer nanoseconds, keys unpadded base64url and
// lists arrays, empty ones included.
namespace norvex::channels {
namespace {

// Has to stand above the enc templates. The function lives in the unnamed namespace, which
// argument-dependent lookup does not search, so a template finds it only if it is declared before
// the template. Without this line a field of type Channel would have no matching enc.
nlohmann::ordered_json ToJSON(const Channel& v);

// Overload choice decides the JSON type, so the argument types matter. A plain int, where int64_t
// is a wider type, converts equally well to int64_t and to bool, which makes the call ambiguous;
// counters have to be int64_t or be cast first.
nlohmann::ordered_json enc(int64_t v) { return v; }
// Gives true and false. Without this overload a flag would convert to int64_t and come out as 1 or
// 0. A char pointer also lands here, because pointer to bool beats the conversion to std::string,
// so wrap literals in a std::string.
nlohmann::ordered_json enc(bool v) { return v; }
// Text is stored as it is. nlohmann looks at the encoding when the tree is dumped, and its default
// handler throws there on bytes that are not UTF-8.
nlohmann::ordered_json enc(const std::string& v) { return v; }
nlohmann::ordered_json enc(Time v) { return v.FormatRFC3339Nano(); }
// The count is taken in the unit of Duration, so a lag of 90 seconds becomes 90000000000.
nlohmann::ordered_json enc(Duration v) { return static_cast<int64_t>(v.count()); }
// A plain function beats a template on an equal match, so bytes take this path and become one
// string instead of an array with a number for each byte.
nlohmann::ordered_json enc(const Bytes& v) { return Base64URLEncode(v); }
// Takes part only for types whose ToJSON call compiles, which keeps it out of the way of the
// overloads above. A new record type needs just a ToJSON declared in its own namespace, or above
// this template, to be usable as a field; a type with neither that nor an enc overload stops the
// build.
template <class T>
nlohmann::ordered_json enc(const T& v) requires requires {
  ToJSON(v);
}
{ return ToJSON(v); }
// Elements go back through enc, so vectors of records, strings or numbers work alike, and their
// order is kept.
template <class T>
nlohmann::ordered_json enc(const std::vector<T>& v) {
  // A default ordered_json is null, so starting from array() is what makes an empty vector come
  // out as an empty array and not as null.
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const T& e : v) a.push_back(enc(e));
  return a;
}

}  // namespace

// Writes its keys without conditions: unset versions, empty hashes and zero times are present with
// those values, so a reader tests values and not the presence of a key. A key assigned twice would
// overwrite the first value in its old place instead of adding a second entry.
nlohmann::ordered_json ToJSON(const Member& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ChannelID"] = enc(v.ChannelID);
  j["Fingerprint"] = enc(v.Fingerprint);
  j["Nickname"] = enc(v.Nickname);
  j["Role"] = enc(v.Role);
  j["IdentityPublicKey"] = enc(v.IdentityPublicKey);
  j["DevicePublicKey"] = enc(v.DevicePublicKey);
  j["CreatedAt"] = enc(v.CreatedAt);
  j["UpdatedAt"] = enc(v.UpdatedAt);
  // The issued group holds a whole channel stamp, that is both versions, the member hash and the
  // transition, next to the invite's code and hash. Channel has the same kinds of value under its
  // own names, so the two can be compared.
  j["RefreshIssuedKeyVersion"] = enc(v.RefreshIssuedKeyVersion);
  j["RefreshIssuedMemberVersion"] = enc(v.RefreshIssuedMemberVersion);
  j["RefreshIssuedMemberHash"] = enc(v.RefreshIssuedMemberHash);
  j["RefreshIssuedShortCode"] = enc(v.RefreshIssuedShortCode);
  j["RefreshIssuedInviteHash"] = enc(v.RefreshIssuedInviteHash);
  j["RefreshIssuedTransitionKind"] = enc(v.RefreshIssuedTransitionKind);
  j["RefreshIssuedTransitionFingerprint"] = enc(v.RefreshIssuedTransitionFingerprint);
  j["RefreshIssuedTransitionKeyFromVersion"] = enc(v.RefreshIssuedTransitionKeyFromVersion);
  j["RefreshIssuedTransitionMemberFromVersion"] = enc(v.RefreshIssuedTransitionMemberFromVersion);
  j["RefreshInviteIssuedAt"] = enc(v.RefreshInviteIssuedAt);
  // The queued group has no stamp. Short code and invite hash are what it shares with the issued
  // group above, so they tell whether both speak of the same invite.
  j["RefreshQueuedShortCode"] = enc(v.RefreshQueuedShortCode);
  j["RefreshQueuedInviteHash"] = enc(v.RefreshQueuedInviteHash);
  j["RefreshDMQueuedAt"] = enc(v.RefreshDMQueuedAt);
  j["GenericRefreshKeyVersion"] = enc(v.GenericRefreshKeyVersion);
  j["GenericRefreshMemberVersion"] = enc(v.GenericRefreshMemberVersion);
  j["GenericRefreshMemberHash"] = enc(v.GenericRefreshMemberHash);
  j["GenericRefreshShortCode"] = enc(v.GenericRefreshShortCode);
  j["GenericRefreshInviteHash"] = enc(v.GenericRefreshInviteHash);
  j["GenericRefreshTransitionKind"] = enc(v.GenericRefreshTransitionKind);
  j["GenericRefreshTransitionFingerprint"] = enc(v.GenericRefreshTransitionFingerprint);
  j["GenericRefreshTransitionKeyFromVersion"] = enc(v.GenericRefreshTransitionKeyFromVersion);
  j["GenericRefreshTransitionMemberFromVersion"] = enc(v.GenericRefreshTransitionMemberFromVersion);
  j["GenericRefreshIssuedAt"] = enc(v.GenericRefreshIssuedAt);
  j["GenericRefreshDMQueuedAt"] = enc(v.GenericRefreshDMQueuedAt);
  j["LastSeenKeyVersion"] = enc(v.LastSeenKeyVersion);
  j["LastSeenMemberVersion"] = enc(v.LastSeenMemberVersion);
  j["LastSeenMemberHash"] = enc(v.LastSeenMemberHash);
  j["LastSeenTransitionKind"] = enc(v.LastSeenTransitionKind);
  j["LastSeenTransitionFingerprint"] = enc(v.LastSeenTransitionFingerprint);
  j["LastSeenTransitionKeyFromVersion"] = enc(v.LastSeenTransitionKeyFromVersion);
  j["LastSeenTransitionMemberFromVersion"] = enc(v.LastSeenTransitionMemberFromVersion);
  j["LastSeenTransitionObserved"] = enc(v.LastSeenTransitionObserved);
  j["LastSeenKeyVersionAt"] = enc(v.LastSeenKeyVersionAt);
  j["LastSeenMemberVersionAt"] = enc(v.LastSeenMemberVersionAt);
  return j;
}

// The first six keys match those of Member in name and order; from there on the record carries the
// stamp and time of the removal in place of the refresh groups.
nlohmann::ordered_json ToJSON(const RemovedMember& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ChannelID"] = enc(v.ChannelID);
  j["Fingerprint"] = enc(v.Fingerprint);
  j["Nickname"] = enc(v.Nickname);
  j["Role"] = enc(v.Role);
  j["IdentityPublicKey"] = enc(v.IdentityPublicKey);
  j["DevicePublicKey"] = enc(v.DevicePublicKey);
  j["RemovedKeyVersion"] = enc(v.RemovedKeyVersion);
  j["RemovedMemberVersion"] = enc(v.RemovedMemberVersion);
  j["RemovedMemberHash"] = enc(v.RemovedMemberHash);
  j["RemovedTransitionKind"] = enc(v.RemovedTransitionKind);
  j["RemovedTransitionFingerprint"] = enc(v.RemovedTransitionFingerprint);
  j["RemovedTransitionKeyFromVersion"] = enc(v.RemovedTransitionKeyFromVersion);
  j["RemovedTransitionMemberFromVersion"] = enc(v.RemovedTransitionMemberFromVersion);
  j["RemovedAt"] = enc(v.RemovedAt);
  return j;
}

nlohmann::ordered_json ToJSON(const PresenceEntry& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Kind"] = enc(v.Kind);
  j["Fingerprint"] = enc(v.Fingerprint);
  j["Nickname"] = enc(v.Nickname);
  j["Role"] = enc(v.Role);
  j["State"] = enc(v.State);
  j["RefreshState"] = enc(v.RefreshState);
  j["ReconcileState"] = enc(v.ReconcileState);
  // Both records are written whatever Kind holds, so a reader has to choose between them by the
  // other fields.
  j["Member"] = enc(v.Member);
  j["RemovedMember"] = enc(v.RemovedMember);
  return j;
}

nlohmann::ordered_json ToJSON(const RefreshAuditDetail& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["At"] = enc(v.At);
  j["Kind"] = enc(v.Kind);
  j["Label"] = enc(v.Label);
  j["KeyVersion"] = enc(v.KeyVersion);
  j["MemberVersion"] = enc(v.MemberVersion);
  return j;
}

nlohmann::ordered_json ToJSON(const RefreshAuditTargetSummary& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Label"] = enc(v.Label);
  j["Manual"] = enc(v.Manual);
  j["Auto"] = enc(v.Auto);
  return j;
}

nlohmann::ordered_json ToJSON(const RefreshAuditMetrics& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ManualIssued24h"] = enc(v.ManualIssued24h);
  j["Manual24h"] = enc(v.Manual24h);
  j["AutoIssued24h"] = enc(v.AutoIssued24h);
  j["Auto24h"] = enc(v.Auto24h);
  j["ManualStaleIssued24h"] = enc(v.ManualStaleIssued24h);
  j["ManualStale24h"] = enc(v.ManualStale24h);
  j["GenericIssued24h"] = enc(v.GenericIssued24h);
  j["Generic24h"] = enc(v.Generic24h);
  j["GenericStaleIssued24h"] = enc(v.GenericStaleIssued24h);
  j["GenericStale24h"] = enc(v.GenericStale24h);
  j["MixedIssued24h"] = enc(v.MixedIssued24h);
  j["MixedQueued24h"] = enc(v.MixedQueued24h);
  j["ExplicitCurrent24h"] = enc(v.ExplicitCurrent24h);
  j["Applied24h"] = enc(v.Applied24h);
  j["TransitionCurrent24h"] = enc(v.TransitionCurrent24h);
  j["LastManualIssued"] = enc(v.LastManualIssued);
  j["LastManual"] = enc(v.LastManual);
  j["LastAutoIssued"] = enc(v.LastAutoIssued);
  j["LastAuto"] = enc(v.LastAuto);
  j["LastManualStaleIssued"] = enc(v.LastManualStaleIssued);
  j["LastManualStale"] = enc(v.LastManualStale);
  j["LastGenericIssued"] = enc(v.LastGenericIssued);
  j["LastGeneric"] = enc(v.LastGeneric);
  // Spelled without the final d that LastManualStaleIssued has, because the key follows the field
  // name; a reader must ask for this spelling.
  j["LastGenericStaleIssue"] = enc(v.LastGenericStaleIssue);
  j["LastGenericStale"] = enc(v.LastGenericStale);
  j["LastMixedIssued"] = enc(v.LastMixedIssued);
  j["LastMixedQueued"] = enc(v.LastMixedQueued);
  j["LastApplied"] = enc(v.LastApplied);
  j["LastTransitionCurrent"] = enc(v.LastTransitionCurrent);
  j["LastExplicitCurrent"] = enc(v.LastExplicitCurrent);
  j["RepeatTargets"] = enc(v.RepeatTargets);
  return j;
}

nlohmann::ordered_json ToJSON(const RefreshRecoverySummary& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Label"] = enc(v.Label);
  j["At"] = enc(v.At);
  j["Mode"] = enc(v.Mode);
  j["Stage"] = enc(v.Stage);
  return j;
}

nlohmann::ordered_json ToJSON(const RefreshRecoveryLagSummary& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Label"] = enc(v.Label);
  j["Lag"] = enc(v.Lag);
  j["Mode"] = enc(v.Mode);
  j["Stage"] = enc(v.Stage);
  return j;
}

nlohmann::ordered_json ToJSON(const RefreshRecoveryMetrics& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Recoveries24h"] = enc(v.Recoveries24h);
  j["RecoveredNeedsIssue24h"] = enc(v.RecoveredNeedsIssue24h);
  j["RecoveredIssued24h"] = enc(v.RecoveredIssued24h);
  j["RecoveredQueued24h"] = enc(v.RecoveredQueued24h);
  j["RecoveredGeneric24h"] = enc(v.RecoveredGeneric24h);
  j["RecoveredRecipient24h"] = enc(v.RecoveredRecipient24h);
  j["LastRecovery"] = enc(v.LastRecovery);
  // Both lags are written even when there was no recovery to measure, so read Recoveries24h first
  // to tell a zero lag from no sample.
  j["AvgLag24h"] = enc(v.AvgLag24h);
  j["MaxLag24h"] = enc(v.MaxLag24h);
  j["Recent"] = enc(v.Recent);
  j["SlowestLags24h"] = enc(v.SlowestLags24h);
  return j;
}

nlohmann::ordered_json ToJSON(const ProgressionEntry& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Fingerprint"] = enc(v.Fingerprint);
  j["Targeted"] = enc(v.Targeted);
  j["Persisted"] = enc(v.Persisted);
  j["State"] = enc(v.State);
  j["Entry"] = enc(v.Entry);
  return j;
}

nlohmann::ordered_json ToJSON(const PresenceReport& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Channel"] = enc(v.Channel);
  j["TransitionEntry"] = enc(v.TransitionEntry);
  j["Entries"] = enc(v.Entries);
  j["RefreshAudit"] = enc(v.RefreshAudit);
  j["RefreshRecovery"] = enc(v.RefreshRecovery);
  // The counts are copied, not derived from Entries here, so list and totals agree only as far as
  // the builder of the report made them agree.
  j["TotalMembers"] = enc(v.TotalMembers);
  j["TrackedRefresh"] = enc(v.TrackedRefresh);
  j["NeedsIssueMembers"] = enc(v.NeedsIssueMembers);
  j["GenericIssuedMembers"] = enc(v.GenericIssuedMembers);
  j["GenericQueuedMembers"] = enc(v.GenericQueuedMembers);
  j["IssuedMembers"] = enc(v.IssuedMembers);
  j["QueuedMembers"] = enc(v.QueuedMembers);
  j["CurrentMembers"] = enc(v.CurrentMembers);
  j["DispatchGenericMembers"] = enc(v.DispatchGenericMembers);
  j["DispatchRecipientMembers"] = enc(v.DispatchRecipientMembers);
  j["StaleDispatchGeneric"] = enc(v.StaleDispatchGeneric);
  j["StaleDispatchRecipient"] = enc(v.StaleDispatchRecipient);
  j["PreferredGenericMembers"] = enc(v.PreferredGenericMembers);
  j["PreferredRecipientMembers"] = enc(v.PreferredRecipientMembers);
  j["AuthorityGeneric"] = enc(v.AuthorityGeneric);
  j["AuthorityRecipient"] = enc(v.AuthorityRecipient);
  j["RemovedCurrent"] = enc(v.RemovedCurrent);
  j["RemovedStale"] = enc(v.RemovedStale);
  return j;
}

// Has the Fingerprint beside the Label, so an item can be matched to a presence entry; the
// recovery summaries carry the label without it.
nlohmann::ordered_json ToJSON(const AutoResendEligibleSummary& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Fingerprint"] = enc(v.Fingerprint);
  j["Label"] = enc(v.Label);
  j["At"] = enc(v.At);
  j["Mode"] = enc(v.Mode);
  j["Authority"] = enc(v.Authority);
  j["Stage"] = enc(v.Stage);
  return j;
}

nlohmann::ordered_json ToJSON(const AutoResendMetrics& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Enabled"] = enc(v.Enabled);
  j["After"] = enc(v.After);
  j["EligibleNow"] = enc(v.EligibleNow);
  j["EligibleNeedsIssue"] = enc(v.EligibleNeedsIssue);
  j["EligibleIssued"] = enc(v.EligibleIssued);
  j["EligibleQueued"] = enc(v.EligibleQueued);
  j["EligibleNeverIssued"] = enc(v.EligibleNeverIssued);
  j["EligibleLT24h"] = enc(v.EligibleLT24h);
  j["Eligible1To7d"] = enc(v.Eligible1To7d);
  j["EligibleGT7d"] = enc(v.EligibleGT7d);
  j["EligibleGeneric"] = enc(v.EligibleGeneric);
  j["EligibleRecipient"] = enc(v.EligibleRecipient);
  j["OldestEligible"] = enc(v.OldestEligible);
  j["Eligible"] = enc(v.Eligible);
  return j;
}

// One call here unfolds both halves. A member's role is reached as Presence, Entries, 0, Member,
// Role: enc uses ToJSON for the report, the vector template for the list, ToJSON for entry and
// member, and the string overload for the role.
nlohmann::ordered_json ToJSON(const RefreshStatusReport& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Presence"] = enc(v.Presence);
  j["AutoResend"] = enc(v.AutoResend);
  return j;
}

nlohmann::ordered_json ToJSON(const RefreshOverviewItem& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ChannelName"] = enc(v.ChannelName);
  j["Status"] = enc(v.Status);
  j["StaleMembers"] = enc(v.StaleMembers);
  j["EligibleMembers"] = enc(v.EligibleMembers);
  j["IssuedPending"] = enc(v.IssuedPending);
  j["DispatchedPending"] = enc(v.DispatchedPending);
  j["NeedsIssue"] = enc(v.NeedsIssue);
  j["GenericIssued"] = enc(v.GenericIssued);
  j["GenericQueued"] = enc(v.GenericQueued);
  j["RecipientIssued"] = enc(v.RecipientIssued);
  j["RecipientQueued"] = enc(v.RecipientQueued);
  j["DispatchGeneric"] = enc(v.DispatchGeneric);
  j["DispatchRecipient"] = enc(v.DispatchRecipient);
  j["StaleDispatchGeneric"] = enc(v.StaleDispatchGeneric);
  j["StaleDispatchRecipient"] = enc(v.StaleDispatchRecipient);
  j["PreferredGeneric"] = enc(v.PreferredGeneric);
  j["PreferredRecipient"] = enc(v.PreferredRecipient);
  j["EligibleNeedsIssue"] = enc(v.EligibleNeedsIssue);
  j["EligibleIssued"] = enc(v.EligibleIssued);
  j["EligibleQueued"] = enc(v.EligibleQueued);
  j["EligibleGeneric"] = enc(v.EligibleGeneric);
  j["EligibleRecipient"] = enc(v.EligibleRecipient);
  j["AuthorityGeneric"] = enc(v.AuthorityGeneric);
  j["AuthorityRecipient"] = enc(v.AuthorityRecipient);
  j["Issued24h"] = enc(v.Issued24h);
  j["Dispatched24h"] = enc(v.Dispatched24h);
  j["ExplicitAcks24h"] = enc(v.ExplicitAcks24h);
  j["Recoveries24h"] = enc(v.Recoveries24h);
  j["RecoveredNeedsIssue24h"] = enc(v.RecoveredNeedsIssue24h);
  j["RecoveredIssued24h"] = enc(v.RecoveredIssued24h);
  j["RecoveredQueued24h"] = enc(v.RecoveredQueued24h);
  j["RecoveredGeneric24h"] = enc(v.RecoveredGeneric24h);
  j["RecoveredRecipient24h"] = enc(v.RecoveredRecipient24h);
  j["OldestEligibleAt"] = enc(v.OldestEligibleAt);
  return j;
}

nlohmann::ordered_json ToJSON(const RefreshOverviewReport& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["TotalChannels"] = enc(v.TotalChannels);
  j["PendingChannels"] = enc(v.PendingChannels);
  j["EligibleChannels"] = enc(v.EligibleChannels);
  j["StaleChannels"] = enc(v.StaleChannels);
  j["HealthyChannels"] = enc(v.HealthyChannels);
  j["StaleMembers"] = enc(v.StaleMembers);
  j["EligibleMembers"] = enc(v.EligibleMembers);
  // This key and the next two differ from the per-channel ones, which are IssuedPending,
  // DispatchedPending and NeedsIssue. The other counters from StaleMembers to
  // RecoveredRecipient24h have the same names in both records, so code that reads totals and rows
  // alike needs a mapping for just these three.
  j["IssuedPendingMembers"] = enc(v.IssuedPendingMembers);
  j["DispatchedPendingUsers"] = enc(v.DispatchedPendingUsers);
  j["NeedsIssueMembers"] = enc(v.NeedsIssueMembers);
  j["GenericIssued"] = enc(v.GenericIssued);
  j["GenericQueued"] = enc(v.GenericQueued);
  j["RecipientIssued"] = enc(v.RecipientIssued);
  j["RecipientQueued"] = enc(v.RecipientQueued);
  j["DispatchGeneric"] = enc(v.DispatchGeneric);
  j["DispatchRecipient"] = enc(v.DispatchRecipient);
  j["StaleDispatchGeneric"] = enc(v.StaleDispatchGeneric);
  j["StaleDispatchRecipient"] = enc(v.StaleDispatchRecipient);
  j["PreferredGeneric"] = enc(v.PreferredGeneric);
  j["PreferredRecipient"] = enc(v.PreferredRecipient);
  j["EligibleNeedsIssue"] = enc(v.EligibleNeedsIssue);
  j["EligibleIssued"] = enc(v.EligibleIssued);
  j["EligibleQueued"] = enc(v.EligibleQueued);
  j["EligibleGeneric"] = enc(v.EligibleGeneric);
  j["EligibleRecipient"] = enc(v.EligibleRecipient);
  j["AuthorityGeneric"] = enc(v.AuthorityGeneric);
  j["AuthorityRecipient"] = enc(v.AuthorityRecipient);
  j["Issued24h"] = enc(v.Issued24h);
  j["Dispatched24h"] = enc(v.Dispatched24h);
  j["ExplicitAcks24h"] = enc(v.ExplicitAcks24h);
  j["Recoveries24h"] = enc(v.Recoveries24h);
  j["RecoveredNeedsIssue24h"] = enc(v.RecoveredNeedsIssue24h);
  j["RecoveredIssued24h"] = enc(v.RecoveredIssued24h);
  j["RecoveredQueued24h"] = enc(v.RecoveredQueued24h);
  j["RecoveredGeneric24h"] = enc(v.RecoveredGeneric24h);
  j["RecoveredRecipient24h"] = enc(v.RecoveredRecipient24h);
  // Array order is the vector's order, so ranking has to be done before the call.
  j["TopUrgentChannels"] = enc(v.TopUrgentChannels);
  return j;
}

namespace {

// Defines the function declared at the top: the unnamed namespaces of one source file are the same
// namespace. Other files cannot call it, so a Channel is encoded here only as part of a report.
nlohmann::ordered_json ToJSON(const Channel& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ID"] = enc(v.ID);
  j["Name"] = enc(v.Name);
  j["PasswordHint"] = enc(v.PasswordHint);
  j["PasswordProtected"] = enc(v.PasswordProtected);
  j["Topic"] = enc(v.Topic);
  j["CreatedBy"] = enc(v.CreatedBy);
  j["Role"] = enc(v.Role);
  j["Joined"] = enc(v.Joined);
  j["CreatedAt"] = enc(v.CreatedAt);
  j["JoinedAt"] = enc(v.JoinedAt);
  j["KeyFingerprint"] = enc(v.KeyFingerprint);
  j["KeyVersion"] = enc(v.KeyVersion);
  j["MemberVersion"] = enc(v.MemberVersion);
  j["MemberHash"] = enc(v.MemberHash);
  j["PendingKeyHint"] = enc(v.PendingKeyHint);
  j["PendingKeyVersion"] = enc(v.PendingKeyVersion);
  j["PendingMemberVersion"] = enc(v.PendingMemberVersion);
  j["PendingMemberHash"] = enc(v.PendingMemberHash);
  j["PendingKeyAt"] = enc(v.PendingKeyAt);
  j["PendingMemberAt"] = enc(v.PendingMemberAt);
  // The same four transition values recur in Member and RemovedMember under their own prefixes; a
  // fifth would have to be added to each group for the stamps to stay comparable.
  j["LastTransitionKind"] = enc(v.LastTransitionKind);
  j["LastTransitionFingerprint"] = enc(v.LastTransitionFingerprint);
  j["LastTransitionKeyFromVersion"] = enc(v.LastTransitionKeyFromVersion);
  j["LastTransitionMemberFromVersion"] = enc(v.LastTransitionMemberFromVersion);
  return j;
}

}  // namespace

}  // namespace norvex::channels
