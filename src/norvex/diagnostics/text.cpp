// The plain-text report: "label: value" lines, section by section, each section only when its
// part of the snapshot is there.

#include "norvex/base/text.h"

#include <string>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/diagnostics/snapshot.h"

namespace norvex::diagnostics {

namespace {

// The one time format of the report, shared by whole-line values and by the times inside outcome,
// progress and channel lines.
std::string timeText(Time t) { return t.FormatRFC3339(); }

// An empty list gives an empty text, so a list written through always still shows its label with
// nothing after it.
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The lines of the report. Always writes a line whatever its value; set only a text that is
// not empty, a number that is not zero, a time that is not the zero time or a list with items.
class reportLines {
 public:
  // Takes finished text, for lines that hold several values or were built elsewhere. Lines come
  // out in the order of the calls, so the section functions alone decide the layout.
  void line(std::string text) { lines_.push_back(std::move(text)); }
  void always(std::string_view label, std::string_view v) { line(Sprintf("%s: %s", label, v)); }
  // An argument of a narrower integer type converts equally well to int64_t and to bool, which
  // makes the call ambiguous; callers therefore cast such values to int64_t first.
  void always(std::string_view label, int64_t v) { line(Sprintf("%s: %d", label, v)); }
  void always(std::string_view label, bool v) {
    // The explicit string_view is essential. A bare string literal pointer converts to bool in
    // preference to string_view, so without it this overload would call itself forever. For the
    // same reason a caller must not pass a literal as the value.
    always(label, std::string_view(v ? "true" : "false"));
  }
  void always(std::string_view label, Time v) { always(label, timeText(v)); }
  void always(std::string_view label, const std::vector<std::string>& v) {
    always(label, joined(v));
  }
  void set(std::string_view label, std::string_view v) {
    // Tests for emptiness only, without trimming, so a text of blanks still gets a line.
    if (!v.empty()) always(label, v);
  }
  void set(std::string_view label, int64_t v) {
    // Only zero is left out; a negative number would be written.
    if (v != 0) always(label, v);
  }
  void set(std::string_view label, Time v) {
    if (!v.IsZero()) always(label, v);
  }
  void set(std::string_view label, const std::vector<std::string>& v) {
    if (!v.empty()) always(label, v);
  }

  std::string Text() const {
    std::string out;
    for (const auto& l : lines_) {
      // The newline goes between lines and not after the last one. The golden test checks this,
      // and whoever prints the report adds the final newline.
      if (!out.empty()) out += '\n';
      out += l;
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

// " key=value" when the value is set.
void part(std::string& out, std::string_view key, std::string_view v) {
  // The leading space means out must already hold the start of a line. Values are not quoted, so
  // one with spaces, such as error=punch failed, runs on without a mark; both callers put the
  // error last for that reason to stay readable.
  if (!v.empty()) out += Sprintf(" %s=%s", key, v);
}
void part(std::string& out, std::string_view key, int64_t v) {
  // Zero is treated as unset here too, so chunk index 0 and resume offset 0 leave no trace in the
  // line.
  if (v != 0) out += Sprintf(" %s=%d", key, v);
}

// Counts and lists are written even when zero or empty, so a reader can tell a service that found
// nothing from one that is absent, whose section is missing altogether. The two errors appear only
// when there is one.
void mdnsSection(reportLines& r, const mdns::State& s) {
  r.always("mdns service", s.ServiceName);
  r.always("mdns instance", s.Instance);
  // The cast picks the number overload of always, whatever integer type the port has.
  r.always("mdns port", static_cast<int64_t>(s.AdvertisedPort));
  r.always("mdns interfaces", s.InterfaceNames);
  r.always("mdns peers", s.PeersSeen);
  r.always("mdns entries", s.EntriesSeen);
  r.set("mdns browse error", s.LastBrowseError);
  r.set("mdns parse error", s.LastParseError);
}

// Writes the addresses, peers and counters first and without condition, then the settings, times
// and errors that may be unset. A state with nothing but defaults therefore still yields the full
// first block, with empty values and zeros.
void dhtSection(reportLines& r, const dht::State& s) {
  r.always("dht namespace", s.Namespace);
  r.always("dht peer id", s.PeerID);
  r.always("dht listen addrs", s.ListenAddresses);
  r.always("dht advertised hints", s.AdvertisedAddressHints);
  r.always("dht reachable addrs", s.ReachableAddresses);
  r.always("dht stun observed ips", s.STUNObservedIPs);
  r.always("dht stun candidate hints", s.STUNCandidateHints);
  r.always("dht relay addrs", s.RelayAddresses);
  r.always("dht relay candidates", s.RelayCandidates);
  r.always("dht reachability", s.Reachability);
  // Lists the peer IDs themselves, whereas the routing peers on the next line are only a number.
  r.always("dht connected peers", s.ConnectedPeers);
  r.always("dht routing peers", s.RoutingPeers);
  r.always("dht publish count", s.PublishCount);
  r.always("dht resolve count", s.ResolveCount);
  r.always("dht mailbox publish count", s.MailboxPublishCount);
  r.always("dht mailbox resolve count", s.MailboxResolveCount);
  r.always("dht mailbox index publish count", s.MailboxIndexPublishCount);
  r.always("dht mailbox index resolve count", s.MailboxIndexResolveCount);
  r.always("dht stun gather attempts", s.STUNGatherAttempts);
  r.always("dht stun gather successes", s.STUNGatherSuccesses);
  // Goes through the bool overload and reads true or false. There is no bool form of set, so a
  // flag can't be made optional without adding one.
  r.always("dht suppress stun hints", s.SuppressSTUNHints);
  r.always("dht auto republish triggers", s.AutoRepublishTriggers);
  r.always("dht auto republish deferred", s.AutoRepublishDeferred);
  r.always("dht relay reservation attempts", s.RelayReservationAttempts);
  r.always("dht relay reservation successes", s.RelayReservationSuccesses);
  r.always("dht relay reservation failures", s.RelayReservationFailures);
  // From here on a line appears only when its value is set, so the length of the section varies
  // from one snapshot to the next.
  r.set("dht stun servers", s.STUNServers);
  r.set("dht stun timeout", s.STUNTimeout);
  r.set("dht republish min interval", s.RepublishMinInterval);
  // These times start out as the zero time until the event has happened; set drops them, so the
  // report shows no meaningless date.
  r.set("dht reachability updated", s.ReachabilityUpdatedAt);
  r.set("dht last stun gathered", s.LastSTUNGatheredAt);
  r.set("dht stun hint policy updated", s.LastSTUNHintPolicyUpdatedAt);
  r.set("dht last relay reserved", s.LastRelayReservedAt);
  r.set("dht relay reservation expires", s.LastRelayReservationExpiresAt);
  r.set("dht next auto republish", s.NextAutoRepublishAt);
  r.set("dht nat tcp", s.NATDeviceTCP);
  r.set("dht nat udp", s.NATDeviceUDP);
  r.set("dht force reachability", s.ForceReachability);
  r.set("dht error", s.LastError);
  r.set("dht stun error", s.LastSTUNError);
  r.set("dht relay reservation error", s.LastRelayReservationError);
  r.set("dht stun hint policy reason", s.LastSTUNHintPolicyReason);
  r.set("dht last auto republish reason", s.LastAutoRepublishReason);
}

// Time, kind and result are written for every attempt, the other fields only when set. The golden
// snapshot's failed receipt begins 2025-12-31T23:59:00Z kind=receipt result=failed target=fp-b and
// then goes straight to strategy=udp, since peer, via and duration are empty.
std::string outcomeLine(const connectivity::AttemptOutcome& o) {
  std::string out =
      Sprintf("connectivity outcome: %s kind=%s result=%s", timeText(o.At), o.Kind, o.Result);
  part(out, "target", o.Target);
  part(out, "peer", o.PeerID);
  part(out, "via", o.Via);
  part(out, "duration", o.Duration);
  part(out, "strategy", o.Strategy);
  part(out, "wait", o.WaitTimeout);
  part(out, "attempts", o.PrimingAttempts);
  part(out, "interval", o.PrimingInterval);
  part(out, "ack_candidates", o.AckCandidates);
  // part looks only at the text it is given, so the zero time has to be stopped here, before it is
  // formatted into something that is not empty.
  if (!o.AckAt.IsZero()) part(out, "ack_at", timeText(o.AckAt));
  // A path of blanks counts as unset, a stricter test than the one in part. The path itself is
  // written as it stands, without trimming.
  if (!TrimSpace(o.RelayPath).empty()) part(out, "relay", o.RelayPath);
  part(out, "error", o.Error);
  return out;
}

// Builds one line for a step of a file transfer. The time, transfer, stage and byte count are
// written even when empty or zero, so bytes=0 is visible at the start of a transfer.
std::string fileProgressLine(const connectivity::FileProgressEvent& e) {
  std::string out = Sprintf("connectivity file progress: %s transfer=%s stage=%s bytes=%d",
                            timeText(e.At), e.TransferID, e.Stage, e.Bytes);
  // Leaves out negative sizes as well as zero, which part would not do. Placed directly after the
  // byte count so the two read together, as in bytes=100 size=400.
  if (e.FileSize >= 1) out += Sprintf(" size=%d", e.FileSize);
  part(out, "direction", e.Direction);
  part(out, "peer", e.PeerID);
  part(out, "path", e.Path);
  part(out, "chunk", e.ChunkIndex);
  part(out, "resume", e.ResumeOffset);
  part(out, "error", e.Error);
  return out;
}

// Writes the running counters in full, then the details of the latest event of each kind where
// known, then one line per recent outcome and file step. The counters stay even at zero, so that
// two reports can be compared line by line.
void connectivitySection(reportLines& r, const connectivity::State& s) {
  r.always("connectivity dm attempts", s.DeliveryAttempts);
  r.always("connectivity dm successes", s.DeliverySuccesses);
  r.always("connectivity dm failures", s.DeliveryFailures);
  r.always("connectivity dm received", s.ReceivedMessages);
  r.always("connectivity dm duplicates", s.DuplicateMessages);
  r.always("connectivity channel attempts", s.ChannelDeliveryAttempts);
  r.always("connectivity channel successes", s.ChannelDeliverySuccesses);
  r.always("connectivity channel failures", s.ChannelDeliveryFailures);
  r.always("connectivity channel received", s.ChannelReceivedMessages);
  r.always("connectivity channel duplicates", s.ChannelDuplicateMessages);
  r.always("connectivity file attempts", s.FileTransferAttempts);
  r.always("connectivity file successes", s.FileTransferSuccesses);
  r.always("connectivity file failures", s.FileTransferFailures);
  r.always("connectivity file served", s.FileTransfersServed);
  r.always("connectivity file bytes sent", s.FileBytesSent);
  r.always("connectivity file bytes received", s.FileBytesReceived);
  r.always("connectivity receipt attempts", s.ReceiptAttempts);
  r.always("connectivity receipt successes", s.ReceiptSuccesses);
  r.always("connectivity receipt failures", s.ReceiptFailures);
  r.always("connectivity hole punch attempts", s.HolePunchAttempts);
  r.always("connectivity hole punch successes", s.HolePunchSuccesses);
  r.always("connectivity hole punch failures", s.HolePunchFailures);
  r.always("connectivity hole punch priming runs", s.HolePunchPrimingRuns);
  r.always("connectivity hole punch priming connects", s.HolePunchPrimingConnects);
  // The details of the latest events start here and depend on what has happened so far: a node
  // that never received a message has no last received lines.
  r.set("connectivity last delivery to", s.LastDeliveryTo);
  r.set("connectivity last delivery peer id", s.LastDeliveryPeerID);
  r.set("connectivity last delivery via", s.LastDeliveryVia);
  r.set("connectivity last delivery at", s.LastDeliveryAt);
  r.set("connectivity last delivery error", s.LastDeliveryError);
  r.set("connectivity last received from", s.LastReceivedFrom);
  r.set("connectivity last received at", s.LastReceivedAt);
  r.set("connectivity last channel delivery to", s.LastChannelDeliveryTo);
  r.set("connectivity last channel delivery peer id", s.LastChannelDeliveryPeerID);
  r.set("connectivity last channel delivery via", s.LastChannelDeliveryVia);
  r.set("connectivity last channel delivery at", s.LastChannelDeliveryAt);
  r.set("connectivity last channel delivery error", s.LastChannelDeliveryError);
  r.set("connectivity last channel received from", s.LastChannelReceivedFrom);
  r.set("connectivity last channel received at", s.LastChannelReceivedAt);
  r.set("connectivity last file transfer id", s.LastFileTransferID);
  r.set("connectivity last file transfer peer id", s.LastFileTransferPeerID);
  r.set("connectivity last file transfer at", s.LastFileTransferAt);
  r.set("connectivity last file transfer stage", s.LastFileTransferStage);
  r.set("connectivity last file transfer progress", s.LastFileTransferProgress);
  r.set("connectivity last file transfer path", s.LastFileTransferPath);
  // Index 0 is dropped like any zero, so the line first appears with chunk index 1.
  r.set("connectivity last file transfer chunk index", s.LastFileTransferChunkIndex);
  r.set("connectivity last file transfer resume offset", s.LastFileTransferResumeOffset);
  r.set("connectivity last file transfer error", s.LastFileTransferError);
  r.set("connectivity last receipt target", s.LastReceiptTarget);
  r.set("connectivity last receipt peer id", s.LastReceiptPeerID);
  r.set("connectivity last receipt via", s.LastReceiptVia);
  r.set("connectivity last receipt at", s.LastReceiptAt);
  r.set("connectivity last receipt error", s.LastReceiptError);
  r.set("connectivity last hole punch peer id", s.LastHolePunchPeerID);
  r.set("connectivity last hole punch strategy", s.LastHolePunchStrategy);
  r.set("connectivity last hole punch wait timeout", s.LastHolePunchWaitTimeout);
  r.set("connectivity last hole punch priming attempts", s.LastHolePunchPrimingAttempts);
  r.set("connectivity last hole punch priming interval", s.LastHolePunchPrimingInterval);
  r.set("connectivity last hole punch ack candidates", s.LastHolePunchAckCandidates);
  r.set("connectivity last hole punch ack at", s.LastHolePunchAckAt);
  r.set("connectivity last hole punch relay path", s.LastHolePunchRelayPath);
  r.set("connectivity last hole punch at", s.LastHolePunchAt);
  r.set("connectivity last hole punch error", s.LastHolePunchError);
  // Both lists are written in the order the state holds them, without sorting or a limit. The
  // builders already include the label, hence line instead of always.
  for (const auto& o : s.RecentOutcomes) r.line(outcomeLine(o));
  for (const auto& e : s.RecentFileProgress) r.line(fileProgressLine(e));
}

// Writes channel and member totals, then lines that pack related counts as key=value, then one
// line for each urgent channel. Unlike part, the packed lines keep their zeros, so their keys are
// the same in every report.
void refreshOverviewSection(reportLines& r, const channels::RefreshOverviewReport& o) {
  r.always("refresh overview channels", o.TotalChannels);
  r.always("refresh overview pending channels", o.PendingChannels);
  r.always("refresh overview eligible channels", o.EligibleChannels);
  r.always("refresh overview stale channels", o.StaleChannels);
  r.always("refresh overview healthy channels", o.HealthyChannels);
  r.always("refresh overview stale members", o.StaleMembers);
  r.always("refresh overview eligible members", o.EligibleMembers);
  // In this and the following Sprintf calls the values are matched to the keys by position alone.
  // A key added, removed or moved in the format needs the same change in the arguments, or counts
  // end up under the wrong name.
  r.line(Sprintf(
      "refresh overview progression: issued_pending=%d dispatched_pending=%d needs_issue=%d "
      "generic_issued=%d generic_queued=%d recipient_issued=%d recipient_queued=%d",
      o.IssuedPendingMembers, o.DispatchedPendingUsers, o.NeedsIssueMembers, o.GenericIssued,
      o.GenericQueued, o.RecipientIssued, o.RecipientQueued));
  r.line(Sprintf(
      "refresh overview dispatch: generic=%d recipient_bound=%d stale_generic=%d "
      "stale_recipient_bound=%d",
      o.DispatchGeneric, o.DispatchRecipient, o.StaleDispatchGeneric, o.StaleDispatchRecipient));
  r.line(Sprintf("refresh overview preferred recovery: generic=%d recipient_bound=%d",
                 o.PreferredGeneric, o.PreferredRecipient));
  // The keys here differ from the field names: EligibleIssued is written as issued_pending and
  // EligibleQueued as dispatched_pending. The recovery line below does the same with its queued
  // count.
  r.line(Sprintf(
      "refresh overview eligible stages: needs_issue=%d issued_pending=%d dispatched_pending=%d",
      o.EligibleNeedsIssue, o.EligibleIssued, o.EligibleQueued));
  r.line(Sprintf("refresh overview eligible recovery: generic=%d recipient_bound=%d",
                 o.EligibleGeneric, o.EligibleRecipient));
  r.line(Sprintf("refresh overview authority: generic=%d recipient_bound=%d", o.AuthorityGeneric,
                 o.AuthorityRecipient));
  r.line(
      Sprintf("refresh overview recovery: recoveries_24h=%d needs_issue=%d issued_pending=%d "
              "dispatched_pending=%d generic=%d recipient_bound=%d",
              o.Recoveries24h, o.RecoveredNeedsIssue24h, o.RecoveredIssued24h, o.RecoveredQueued24h,
              o.RecoveredGeneric24h, o.RecoveredRecipient24h));
  r.line(Sprintf("refresh overview audit: issued_24h=%d dispatched_24h=%d explicit_acks_24h=%d",
                 o.Issued24h, o.Dispatched24h, o.ExplicitAcks24h));
  // Gives the rank shown in each channel line. It is raised before use, so the first channel is
  // top 1, and the list is taken in the order it arrives.
  int64_t n = 0;
  for (const auto& c : o.TopUrgentChannels) {
    // n changes once within the argument list and is read nowhere else in it, so the unspecified
    // order in which arguments are evaluated does no harm.
    std::string l = Sprintf(
        "refresh overview top %d: #%s status=%s stale=%d issued_pending=%d dispatched_pending=%d "
        "needs_issue=%d generic_issued=%d generic_queued=%d recipient_issued=%d "
        "recipient_queued=%d dispatch_generic=%d dispatch_recipient=%d stale_dispatch_generic=%d "
        "stale_dispatch_recipient=%d preferred_generic=%d preferred_recipient=%d "
        "authority_generic=%d authority_recipient=%d eligible=%d eligible_needs_issue=%d "
        "eligible_issued=%d eligible_dispatched=%d eligible_generic=%d eligible_recipient=%d "
        "refresh_issue_24h=%d refresh_dispatch_24h=%d explicit_acks_24h=%d",
        ++n, c.ChannelName, c.Status, c.StaleMembers, c.IssuedPending, c.DispatchedPending,
        c.NeedsIssue, c.GenericIssued, c.GenericQueued, c.RecipientIssued, c.RecipientQueued,
        c.DispatchGeneric, c.DispatchRecipient, c.StaleDispatchGeneric, c.StaleDispatchRecipient,
        c.PreferredGeneric, c.PreferredRecipient, c.AuthorityGeneric, c.AuthorityRecipient,
        c.EligibleMembers, c.EligibleNeedsIssue, c.EligibleIssued, c.EligibleQueued,
        c.EligibleGeneric, c.EligibleRecipient, c.Issued24h, c.Dispatched24h, c.ExplicitAcks24h);
    // Added at the very end, so the fixed keys keep their places whether or not the time is known.
    // In the golden snapshot only the first channel, ops, has it.
    if (!c.OldestEligibleAt.IsZero()) l += " oldest_eligible=" + timeText(c.OldestEligibleAt);
    r.line(std::move(l));
  }
}

// Follows the same plan as the other sections: identity and counters without condition, then times
// and errors when set. The canonical fingerprint is written even when empty.
void mailboxSection(reportLines& r, const mailbox::State& s) {
  r.always("mailbox owner", s.OwnerFingerprint);
  r.always("mailbox canonical", s.CanonicalMailboxFingerprint);
  r.always("mailbox queued", s.QueuedMessages);
  r.always("mailbox waiting discovery", s.WaitingDiscoveryMessages);
  r.always("mailbox ready", s.ReadyMessages);
  r.always("mailbox deposited", s.DepositedMessages);
  r.always("mailbox stored", s.StoredMessages);
  r.always("mailbox served owners", s.ServedOwners);
  r.always("mailbox delegate publish attempts", s.DelegatePublishAttempts);
  r.always("mailbox delegate publish failures", s.DelegatePublishFailures);
  r.always("mailbox resolve attempts", s.ResolveAttempts);
  r.always("mailbox resolve successes", s.ResolveSuccesses);
  r.always("mailbox accepted", s.AcceptedMessages);
  r.always("mailbox duplicates", s.DuplicateMessages);
  r.always("mailbox processed", s.ProcessedMessages);
  r.always("mailbox fetch attempts", s.FetchAttempts);
  r.always("mailbox fetch failures", s.FetchFailures);
  r.always("mailbox fetch successes", s.FetchSuccesses);
  r.always("mailbox fetch skipped", s.FetchSkipped);
  r.always("mailbox fetched messages", s.FetchedMessages);
  r.always("mailbox deleted messages", s.DeletedMessages);
  r.set("mailbox last published at", s.LastPublishedAt);
  r.set("mailbox last resolved at", s.LastResolvedAt);
  r.set("mailbox last delegate publish error", s.LastDelegatePublishError);
  r.set("mailbox last fetch error", s.LastFetchError);
  r.set("mailbox last fetch skipped delegate", s.LastFetchSkippedDelegate);
  // May name a moment later than the generated line at the top; the golden snapshot has 00:05:00Z
  // in a report generated at 00:00:00Z.
  r.set("mailbox last fetch skipped until", s.LastFetchSkippedUntil);
  r.set("mailbox last error", s.LastError);
}

}  // namespace

// Writes the header from the snapshot's own fields, then hands the same line collector to each
// section in turn, so the lines end up in call order. Nothing is changed in the snapshot, and
// repeated calls on the same one give the same text.
std::string Snapshot::Text() const {
  reportLines r;
  r.always("generated", GeneratedAt);
  r.always("profile", Profile);
  r.always("display name", DisplayName);
  r.always("fingerprint", Fingerprint);
  // Put together by hand because the line holds two values, as in dev-1 (laptop). The brackets
  // stay even when the label is empty.
  r.line(Sprintf("device: %s (%s)", DeviceID, DeviceLabel));
  r.always("data dir", DataDir);
  r.always("config", ConfigPath);
  r.always("database", DBPath);
  r.always("log", LogPath);
  r.always("log level", LogLevel);
  r.always("protocol version", static_cast<int64_t>(ProtocolVersion));
  // Each state is optional and must be tested before it is dereferenced. The refresh overview
  // comes before the mailbox here, while the JSON has them the other way round; the golden file
  // fixes this order.
  if (MDNS) mdnsSection(r, *MDNS);
  if (DHT) dhtSection(r, *DHT);
  if (Connectivity) connectivitySection(r, *Connectivity);
  if (RefreshOverview) refreshOverviewSection(r, *RefreshOverview);
  if (Mailbox) mailboxSection(r, *Mailbox);
  return r.Text();
}

}  // namespace norvex::diagnostics
