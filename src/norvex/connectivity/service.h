#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/base/task_group.h"
#include "norvex/base/time.h"
#include "norvex/config/config.h"
#include "norvex/connectivity/channel_delivery_ledger.h"
#include "norvex/connectivity/delivery_stats.h"
#include "norvex/connectivity/event.h"
#include "norvex/connectivity/hole_punch_ops.h"
#include "norvex/connectivity/hole_punch_policy.h"
#include "norvex/connectivity/holepunch/plan.h"
#include "norvex/connectivity/inbound_receivers.h"
#include "norvex/connectivity/ladder.h"
#include "norvex/connectivity/library_query_handler.h"
#include "norvex/connectivity/mailbox_client.h"
#include "norvex/connectivity/mailbox_service.h"
#include "norvex/connectivity/peer_hints_cache.h"
#include "norvex/connectivity/resolver.h"
#include "norvex/connectivity/retry_pass.h"
#include "norvex/connectivity/router.h"
#include "norvex/connectivity/state.h"
#include "norvex/connectivity/stream_sites.h"
#include "norvex/discovery/dht/state.h"
#include "norvex/logging/logging.h"
#include "norvex/protocol/channel_transport_message.h"
#include "norvex/protocol/hole_punch_coordination.h"
#include "norvex/protocol/transport_packet.h"
#include "norvex/records/contact.h"
#include "norvex/records/local_identity.h"
#include "norvex/storage/sqlite/store.h"
#include "norvex/storage/sqlite/tx.h"
#include "p2p/host/host.h"

namespace norvex::exchange {
struct Delivery;
}  // namespace norvex::exchange

namespace norvex::connectivity {

// A stream opened for one exchange, with the path label of its connection.
struct OpenedStream {
  p2p::host::Stream Stream;
  std::string Path;
};

// One envelope imported from a mailbox, as far as its receipt needs it.
struct MailboxImportedEnvelope {
  std::string EnvelopeType;
  std::string MessageID;
  // For a channel message: the channel and the stored channel message.
  std::string ChannelID;
  std::string ChannelMessageID;
  // Who signed it, as the owning service verified it (the contact of a direct message, the
  // sealing sender of a channel message).
  std::string SenderFingerprint;
  // Who the delegate says deposited it.
  std::string TransportSenderFingerprint;
  // When the delegate stored it; zero when not known.
  Time StoredAt;
};

// What the receipt queue keeps beside a receipt's envelope.
struct ReceiptQueueMetadata {
  std::string Kind;
  std::string TargetType;
  std::string TargetMessageID;
  std::string ChannelID;
  std::string ChannelMessageID;
};

// The network side of messaging. It registers the three stream protocols on a host that the DHT
// service owns, keeps one record of runtime counters and last attempts (State) and a list of
// events, and has no timers of its own: the host's handler threads serve inbound streams and the
// application's scheduler calls the outbound passes. Its one worker delivers queued channel
// messages (the sends and the owner's relay): at most four at once, the rest waiting in a bounded
// queue, and Close ends it.
//
// One lock guards every member that changes after Start; it is never held across the network,
// a provider call or a call into another service. The host, the store and the resolver are used
// without it. The peer hint cache's file has a writer lock of its own, taken before the service
// lock, so that its writes never overlap and an older snapshot never replaces a newer one.
class Service : public std::enable_shared_from_this<Service> {
 public:
  // The live local-network address hints of a peer, by fingerprint.
  using LocalPeerHintsProvider = std::function<std::vector<std::string>(std::string_view)>;
  // Told of every event as it is kept, on the thread that made it and outside the service's
  // lock.
  using EventSink = std::function<void(const Event&)>;

  // Starts over the given parts; store, mailbox, host and resolver may each be absent. Cannot
  // fail. Restores the persisted counters, installs the host's hole-punch operations and the
  // default policies, then registers the direct-message protocol, the mailbox protocol (only with
  // a mailbox service) and the file protocol.
  static std::shared_ptr<Service> Start(sqlite::Store* store, MailboxService* mailbox,
                                        p2p::host::Host* host, Resolver* resolver,
                                        const records::LocalIdentity& local,
                                        Clock& clock = SystemClock());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Removes the three protocols' handlers from the host, ends the hole punches this node answers
  // (waiting for them) and ends the channel worker: what it has queued runs on an ended context,
  // so those rows fail for the retry pass. The host stays open, running streams go on, and State
  // stays readable. Calling it again does nothing more.
  void Close();

  // A copy of the record, lists included.
  connectivity::State State() const;
  // The events kept, oldest first; the list is empty afterwards.
  std::vector<Event> DrainEvents();

  // Sets the data directory (trimmed) and loads the peer hint cache from it; a cache that does
  // not load is ignored.
  void ConfigureFileDataDir(std::string_view directory);
  // Replaces the hole-punch policies by the defaults with the network settings applied.
  void ConfigureHolePunchPolicies(const config::NetworkConfig& network);
  void ConfigureLocalPeerHintsProvider(LocalPeerHintsProvider provider);
  // Until one is installed, inbound shared-library queries cannot be answered.
  void ConfigureLibraryQueryHandler(LibraryQueryHandler handler);
  // The installed one, or an empty function.
  LibraryQueryHandler libraryQueryHandler() const;
  void UpdateLocalIdentity(const records::LocalIdentity& local);
  // Hands a peer's hints to the hint cache.
  void RememberPeerHints(std::string_view fingerprint, const std::vector<std::string>& hints);
  // The profile storage key, under which the contact book keeps the peers' invite texts; the
  // inbound messages, requests and decisions cannot be opened without it.
  void ConfigureStorageKey(SecretBytes storageKey);
  // Where inbound streams go. The service routes the direct-message protocol, its
  // "direct_message" packets and the direct-message, contact-request and decision envelopes
  // itself; the packages that own the other exchanges route theirs here at composition. A
  // protocol routed here is served on the host with its first packet read on the host's loop.
  Router& Routes() { return router_; }
  // Routes the channel, file-offer and receipt envelopes to these owners; a type whose owner
  // is absent loses its route and is refused.
  void ConfigureInboundReceivers(InboundReceivers receivers);
  // The channel store's delivery rows; until set, the channel delivery marks do nothing.
  void ConfigureChannelDeliveryLedger(ChannelDeliveryLedger* ledger);
  // The mailbox client the deposits go through; until set (or after an empty one), each deposit
  // fails with ErrMailboxClientNotConfigured. The client must outlive the service's use of it.
  void ConfigureMailboxClient(MailboxClient* client);
  // Where failures that peers are not told about are written.
  void ConfigureLogger(logging::Logger logger);
  // Replaces the receiver of the events; an empty one stops the calls.
  void ConfigureEventSink(EventSink sink);

  // Appends the update event of the transfer that the offer message started, if there is one;
  // the application calls it after it deposited an offer or payload with a mailbox.
  void NotifyFileTransferUpdateByOfferMessageID(const Context& ctx,
                                                std::string_view offerMessageID);

  // Delivers one sealed envelope to the peer with that fingerprint over the first path that
  // works and records the outcome on the message's delivery row, in State and as an event.
  Result<void> DeliverDirect(const Context& ctx, std::string_view recipientFingerprint,
                             const protocol::DirectMessageEnvelope& envelope);
  // The deposits of the installed mailbox client (mailbox_client.h).
  Result<void> DepositEnvelopeViaMailbox(const Context& ctx, std::string_view recipientFingerprint,
                                         std::string_view mailboxFingerprint,
                                         const std::vector<std::string>& endpointHints,
                                         const protocol::DirectMessageEnvelope& envelope);
  FilePayloadDeposit DepositFilePayloadViaMailbox(const Context& ctx,
                                                  const files::Transfer& transfer,
                                                  std::string_view mailboxFingerprint,
                                                  const std::vector<std::string>& endpointHints);
  DepositCount DepositUndeliveredChannelViaMailbox(const Context& ctx, Time dueAt,
                                                   int maxMailboxAttempts, int limit);
  // Delivers again, oldest first, at most batchSize (32 when not positive) outbound messages
  // not delivered yet, attempted fewer than maxAttempts times and not after cutoff. Fails with
  // "direct delivery transport is not configured" without a resolver or a host; does nothing
  // without a store.
  RetryPass RetryUndelivered(const Context& ctx, Time cutoff, int maxAttempts, int batchSize);
  // The same, and then the messages attempted after cutoff whose recipient is reachable now
  // (peerReachableNow): a contact that came back is tried at this pass, whatever spacing its
  // failures on stale addresses earned.
  RetryPass RetryUndeliveredReachable(const Context& ctx, Time cutoff, int maxAttempts,
                                      int batchSize);
  // Whether the peer can be dialled at once: a live local-network hint names it, or the host
  // holds a connection to it that is not limited.
  bool peerReachableNow(std::string_view fingerprint);
  // peerReachableNow asked once per peer for the life of the returned call, so that a pass over
  // many rows of one peer looks it up once.
  std::function<bool(const std::string&)> reachableOncePerPeer();
  // Sends the "mailbox_imported" receipt for one envelope imported from a mailbox to its
  // verified sender: directly, else through the sender's mailbox, else into the receipt queue.
  // Only direct and channel messages get one, and none goes to this peer itself or when the
  // delegate's transport sender is not the verified sender. A queued receipt counts as sent.
  Result<void> sendMailboxImportReceipt(const Context& ctx,
                                        const MailboxImportedEnvelope& imported);
  // Sends the "file_downloaded" receipt for a completed download to the contact that offered it.
  Result<void> sendFileDownloadedReceipt(const Context& ctx, const FileTransferRecord& transfer,
                                         const records::Contact& contact);
  // Delivers a receipt (deliverReceiptEnvelope) and queues it for retry when that fails; a
  // queued receipt is success.
  Result<void> deliverOrQueueReceiptEnvelope(const Context& ctx,
                                             std::string_view recipientFingerprint,
                                             const protocol::DirectMessageEnvelope& envelope,
                                             const ReceiptQueueMetadata& metadata);
  // Directly, else deposited in the recipient's own mailbox.
  Result<void> deliverReceiptEnvelope(const Context& ctx, std::string_view recipientFingerprint,
                                      const protocol::DirectMessageEnvelope& envelope);
  // The recipient's mailboxes a receipt is deposited in, in order: the one the DHT gives for
  // its signed routes, then the recipient's delegates the mailbox client reaches without the
  // DHT; the DHT's error when there is none.
  Result<std::vector<MailboxRoad>> receiptMailboxRoads(const Context& ctx,
                                                       std::string_view recipient);
  // Over the ladder (kind "receipt"); the peer's acknowledgement time.
  Result<Time> deliverReceiptDirect(const Context& ctx, std::string_view recipientFingerprint,
                                    const protocol::DirectMessageEnvelope& envelope);
  // Delivers the queued receipts due by now and tried fewer than maxAttempts times (at most
  // batchSize, 32 when not positive), deleting each one delivered; a failed one is due again
  // after the queue's back-off from retryInterval. Fails with "receipt transport is not
  // configured" without a resolver or a host; does nothing without a store.
  RetryPass RetryQueuedReceipts(const Context& ctx, Time now, Duration retryInterval,
                                int maxAttempts, int batchSize);
  // Delivers one sealed copy of a channel message to a member over the same ladder (kind
  // "channel"). The tracked form records the attempt, the envelope's id, the outcome and its
  // event on the ledger row deliveryID and in the channel fields of State; the other only sends.
  Result<void> DeliverChannel(const Context& ctx, std::string_view recipientFingerprint,
                              const protocol::DirectMessageEnvelope& envelope);
  Result<void> DeliverChannelTracked(const Context& ctx, std::string_view deliveryID,
                                     std::string_view recipientFingerprint,
                                     const protocol::DirectMessageEnvelope& envelope);
  // Records one ledger row per recipient (when that fails, each is still served, untracked),
  // seals the message for each and delivers the copies one after another. Every recipient is
  // tried; the first error met is returned.
  Result<void> DeliverChannelPayload(const Context& ctx,
                                     const std::vector<records::Contact>& recipients,
                                     const protocol::ChannelTransportMessage& message);
  // Records the rows now and hands the delivery to the channel worker; returns once queued.
  // With the worker's queue full the rows are only recorded and the retry pass delivers them.
  // Fails with the rows' error (the copies still go out, untracked) or after Close.
  Result<void> QueueChannelPayload(const Context& ctx,
                                   const std::vector<records::Contact>& recipients,
                                   const protocol::ChannelTransportMessage& message);
  // Delivers again, oldest first, at most batchSize (32 when not positive) channel rows not
  // delivered, not in the mailbox fallback and not held, attempted fewer than maxAttempts times
  // and not after cutoff (a row never tried counts from its creation), each sealed anew for its
  // recipient's contact record. A row whose
  // recipient is no longer a contact, or cannot be sealed to, is marked failed with the reason.
  // Fails with "channel delivery transport is not configured" without a resolver or a host;
  // does nothing without a store.
  RetryPass RetryUndeliveredChannel(const Context& ctx, Time cutoff, int maxAttempts,
                                    int batchSize);
  // The same for the failed rows to one recipient, whatever their spacing: for a member that
  // has just acknowledged a refresh, so that what it refused while behind goes now.
  RetryPass RetryFailedChannelTo(const Context& ctx, std::string_view recipientFingerprint,
                                 int maxAttempts, int batchSize);
  // Delivers the rows now, each sealed anew: rows whose copy was just made again, which the
  // retry pass would take for ones still with the worker that recorded them.
  RetryPass DeliverChannelRows(const Context& ctx, const std::vector<exchange::Delivery>& rows);
  // The members whose refresh acknowledgement was applied since the last call, for the retry
  // job to take their failed rows first; taking them empties the list.
  std::vector<std::string> TakeRefreshedChannelMembers();
  // Called (outside the service's lock) whenever a member is added to that list: the program
  // asks for the pass with it.
  void ConfigureChannelMemberRefreshed(std::function<void()> notify);

  // --- Used by the package's delivery, dispatch and hole-punch code. ---

  records::LocalIdentity localIdentity() const;
  logging::Logger logger() const;
  // Whether the service has a host and a resolver to reach peers with.
  bool transportConfigured() const { return host_ != nullptr && resolver_ != nullptr; }
  std::string fileDataDir() const;
  void appendEvent(Event event);
  // Writes the direct-message acknowledgement on the stream (reset when that fails); true when
  // it was written.
  bool writeDirectMessageAck(p2p::host::Stream* stream, std::string_view messageID,
                             std::string_view status, std::string_view errorText);
  // Counts one answered shared-library query, notes it as the last one and in the recent
  // activity, and appends its event: all in one hold of the lock, so that State never shows
  // the counters without their activity record.
  void noteSharedLibraryQueryHandled(const records::Contact& contact,
                                     const protocol::SharedLibraryQuery& query,
                                     const protocol::SharedLibraryResult& result);
  // The live hints of the peer, remembered in the cache when there are any.
  std::vector<std::string> livePeerHints(std::string_view fingerprint);
  // A new stream to the peer for protocol, over a limited connection too (for reason), with a
  // read and write deadline of now plus deadline when it is positive. The host's error is
  // returned unchanged.
  Result<OpenedStream> openLimitedStream(const Context& ctx, const p2p::host::PeerID& peer,
                                         std::string_view protocol, std::string_view reason,
                                         Duration deadline);
  // The built-in policy of the strategy with the positive fields of the configured one.
  holePunchPolicy holePunchPolicyForStrategy(std::string_view strategy) const;
  holePunchOps& holeOps() const { return *holeOps_; }
  // Replaces the host's hole-punch operations (a test double); before any delivery runs.
  void configureHolePunchOps(std::unique_ptr<holePunchOps> ops) { holeOps_ = std::move(ops); }

  // The relay-assisted hole punch of a delivery: the kind, the packet and the plan. Until the
  // punch is installed, a stand-in fails at once and the ladder goes on to the relays.
  using holePunchDeliveryFn = std::function<Result<attemptResult>(
      const Context&, std::string_view kind, const protocol::TransportPacket&,
      const holepunch::Plan&)>;
  void configureHolePunchDelivery(holePunchDeliveryFn fn);
  // The answer to a peer's hole-punch coordination, routed at composition for the packet kind
  // "hole_punch_coordination": a malformed request is reset, any other is answered.
  void handleHolePunchCoordinationPacket(p2p::host::Stream& stream,
                                         const protocol::TransportPacket& packet);

  // The coordinated hole punch (hole_punch_coordination.cpp, hole_punch_candidates.cpp).
  // This node's direct candidates: from DHT discovery's state when the resolver offers it, else
  // the host's own addresses.
  std::vector<protocol::HolePunchCandidate> selfPunchCandidates() const;
  // The initiator's exchange over a relayed stream; a zero result when there is nothing to offer.
  Result<holePunchCoordinateResult> coordinateHolePunch(const Context& ctx,
                                                        const p2p::host::PeerID& responder,
                                                        std::string_view strategy,
                                                        const holePunchPolicy& policy);
  // The responder: checks the request, answers it and, when accepted, starts its punch task.
  void handleHolePunchCoordination(p2p::host::Stream& stream,
                                   const protocol::HolePunchCoordination& request);
  // The responder's punch: at the start time, primes or dials the initiator's candidates.
  void performCoordinatedPunch(const Context& ctx, const p2p::host::PeerID& peer,
                               const protocol::HolePunchCoordination& request, bool allowLoopback);
  // The hole-punch rung of a delivery: the run, then the packet over the punched path.
  Result<attemptResult> deliverEnvelopeViaHolePunch(const Context& ctx, std::string_view kind,
                                                    const protocol::TransportPacket& packet,
                                                    const holepunch::Plan& plan);

  // The relay-assisted run (hole_punch_run.cpp).
  Result<holePunchRunResult> runHolePunch(const Context& ctx, holePunchOps& ops,
                                          const holepunch::Plan& plan);
  // The hole-punch rung of a connection set-up (a file download): the run with the service's
  // operations; a failure comes marked by holePunchAttemptError.
  Result<p2p::host::PeerID> establishPeerViaHolePunch(const Context& ctx,
                                                      const holepunch::Plan& plan);
  std::vector<holepunch::AddrInfo> preferredRelayCandidates(
      const std::vector<holepunch::AddrInfo>& relays) const;
  relayPathPreferenceMap relayPathPreferences() const;

  // Replaces the relay of a channel message this peer owns (by default QueueChannelPayload to
  // the members the receiver named); a test seam. Runs on the inbound handler's task after the
  // answer.
  using channelForwardFn = std::function<void(const Context&, const ReceivedChannelEnvelope&)>;
  void configureChannelForwarder(channelForwardFn fn);

  // The delivery steps (delivery.cpp).
  Result<std::vector<holepunch::AddrInfo>> resolvePeerAddrInfos(const Context& ctx,
                                                                std::string_view fingerprint);
  // The candidates of a peer this host holds a direct connection to, from the hints it was last
  // reached at (and the local ones), without a DHT lookup; else resolvePeerAddrInfos. A channel
  // message goes to its members one after another, and the lookup of each member's
  // advertisement cost more than its copy.
  Result<std::vector<holepunch::AddrInfo>> connectedPeerAddrInfos(const Context& ctx,
                                                                  std::string_view fingerprint);
  Result<attemptResult> deliverEnvelope(const Context& ctx, std::string_view fingerprint,
                                        std::string_view kind,
                                        const protocol::TransportPacket& packet,
                                        const std::vector<holepunch::AddrInfo>& candidates);
  Result<attemptResult> deliverEnvelopeToAddrInfos(
      const Context& ctx, const std::vector<holepunch::AddrInfo>& candidates,
      const protocol::TransportPacket& packet);
  Result<holePunchDelivery> deliverEnvelopeToPeer(const Context& ctx, const p2p::host::PeerID& peer,
                                                  const protocol::TransportPacket& packet);
  struct exchangeAnswer {
    std::string Path;
    protocol::TransportPacket Packet;
  };
  Result<exchangeAnswer> exchangeTransportPacket(const Context& ctx, const p2p::host::PeerID& peer,
                                                 const StreamSite& site,
                                                 const protocol::TransportPacket& packet,
                                                 int64_t readBound);

  // The channel copies (channel_delivery.cpp). Rows by trimmed, lower-cased fingerprint.
  using channelRows = std::map<std::string, std::string, std::less<>>;
  Result<channelRows> trackChannelRecipients(const Context& ctx,
                                             const std::vector<records::Contact>& recipients,
                                             const protocol::ChannelTransportMessage& message);
  Result<void> deliverChannelCopies(const Context& ctx,
                                    const std::vector<records::Contact>& recipients,
                                    const protocol::ChannelTransportMessage& message,
                                    const channelRows& rowOf);
  // keepTransportID: the row's id stays that of the copy deposited at the recipient's mailbox,
  // whose receipt is then still the one that closes the row if this copy gets no ack.
  Result<void> deliverChannel(const Context& ctx, std::string_view deliveryID,
                              std::string_view recipientFingerprint, bool tracked,
                              const protocol::DirectMessageEnvelope& envelope,
                              bool keepTransportID = false);
  // Each row sealed anew and delivered, one after another; with a cutoff, a row never tried and
  // recorded after it is left to the worker that recorded it.
  RetryPass retryChannelRows(const Context& ctx, const std::vector<exchange::Delivery>& due,
                             std::optional<Time> cutoff);

  // The delivery rows (delivery_records.cpp); a missing row or store is no error.
  Result<void> recordDeliveryAttempt(const Context& ctx, std::string_view messageID, Time at);
  Result<void> markDelivered(const Context& ctx, std::string_view messageID, Time ackedAt);
  Result<void> markDeliveryFailed(const Context& ctx, std::string_view messageID,
                                  std::string_view errorText);

  // The channel delivery rows (delivery_records.cpp): nothing without a store or a ledger, or
  // for a blank delivery id; a missing row is no error.
  Result<void> recordChannelDeliveryAttempt(const Context& ctx, std::string_view deliveryID,
                                            Time at);
  Result<void> markChannelDelivered(const Context& ctx, std::string_view deliveryID, Time ackedAt);
  Result<void> setChannelTransportMessageID(const Context& ctx, std::string_view deliveryID,
                                            std::string_view transportMessageID);
  Result<void> markChannelDeliveryFailed(const Context& ctx, std::string_view deliveryID,
                                         std::string_view errorText);
  Result<void> markChannelMailboxWaitingDiscovery(const Context& ctx, std::string_view deliveryID,
                                                  std::string_view errorText, Time at);
  Result<void> markChannelMailboxDeposited(const Context& ctx, std::string_view deliveryID,
                                           std::string_view mailboxFingerprint, Time at);
  Result<void> markChannelMailboxFailed(const Context& ctx, std::string_view deliveryID,
                                        std::string_view mailboxFingerprint,
                                        std::string_view errorText, Time at);

  // Events (events.cpp).
  void emitDeliveryUpdate(const Context& ctx, std::string_view fingerprint,
                          std::string_view messageID);
  void emitChannelDeliveryUpdate(const Context& ctx, std::string_view deliveryID);
  void emitFileTransferUpdate(const Context& ctx, const records::Contact& contact,
                              const FileTransferRecord& transfer);
  void emitReceiptAppliedEvent(const AppliedReceipt& applied, const records::Contact& contact);
  // After a member's refresh acknowledgement was applied: the member is listed for the retry
  // job, and the program told, so that its failed channel rows go at the next pass, at once.
  void retryChannelAfterRefresh(std::string_view memberFingerprint);

  // The runtime account (notes.cpp): each takes the lock for its whole update.
  void noteDeliveryAttempt(std::string_view target);
  void noteDeliverySuccessAt(const p2p::host::PeerID& peer, std::string_view via, Time ackAt);
  void noteDeliveryFailure(const Error& err);
  void noteDeliveryFailureWithHolePunch(const Error& err, bool holePunch);
  void noteReceive(std::string_view sender, Time at);
  void noteDuplicate(std::string_view sender);
  void noteChannelDeliveryAttempt(std::string_view target);
  void noteChannelDeliverySuccessAt(const p2p::host::PeerID& peer, std::string_view via,
                                    Time ackAt);
  void noteChannelDeliveryFailure(const Error& err);
  void noteChannelDeliveryFailureWithHolePunch(const Error& err, bool holePunch);
  void noteChannelReceive(std::string_view sender, Time at);
  void noteChannelDuplicate(std::string_view sender);
  void noteReceiptAttempt(std::string_view target);
  void noteReceiptPeerAt(const p2p::host::PeerID& peer, std::string_view via, Time ackAt);
  void noteReceiptSuccessAt(std::string_view target, Time ackAt);
  void noteReceiptMailboxSuccess(std::string_view target);
  void noteReceiptFailure(std::string_view target, const Error& err);
  void noteReceiptFailureWithHolePunch(std::string_view target, const Error& err, bool holePunch);
  void noteHolePunchAttempt(const p2p::host::PeerID& peer, std::string_view strategy);
  void noteHolePunchAttemptWithPolicy(const p2p::host::PeerID& peer, std::string_view strategy,
                                      Duration waitTimeout, int primingAttempts,
                                      Duration primingInterval);
  void noteHolePunchPhaseWithPolicy(const p2p::host::PeerID& peer, std::string_view strategy,
                                    std::string_view relayPath, Duration waitTimeout,
                                    int primingAttempts, Duration primingInterval);
  void noteHolePunchPriming(size_t connects);
  void noteHolePunchCoordinationAck(const holePunchCoordinateResult& result);
  void noteHolePunchSuccessAt(const p2p::host::PeerID& peer, std::string_view strategy,
                              std::string_view relayPath, Time at);
  void noteHolePunchFailureAt(const p2p::host::PeerID& peer, std::string_view strategy,
                              std::string_view relayPath, const Error& err, Time at);
  void rewriteRecentOutcomeForKind(std::string_view kind, std::string_view result,
                                   std::string_view strategy, std::string_view relayPath,
                                   std::string_view errorText);

  // Adds one file progress record to State (the newest 24 are kept) and to the database.
  void appendFileProgress(FileProgressEvent event);

  // The file transfer account of both sides of the file stream (file_notes.cpp): each takes
  // the lock for its whole update, appends at most one progress record and one outcome, and
  // writes the counters row.
  void noteFileTransferAttempt(std::string_view transferID);
  void noteFileTransferDownloadAttempt(std::string_view path, const files::Transfer& transfer);
  void noteFileTransferDownloadContext(const p2p::host::PeerID& peer, std::string_view path);
  void noteFileTransferServeAttempt(const p2p::host::PeerID& peer, int64_t requestedOffset,
                                    const files::Transfer& transfer);
  void noteFileTransferProgress(std::string_view transferID, std::string_view stage,
                                std::string_view direction, int64_t bytes, int64_t fileSize,
                                std::string_view path, int64_t chunkIndex, int64_t resumeOffset,
                                std::string_view errorText);
  // One chunk's progress of a run noted together.
  struct FileProgressStep {
    int64_t bytes = 0;
    int64_t chunkIndex = 0;
  };
  // Notes each step in order, as noteFileTransferProgress would one by one (each its record and
  // its counters write), in one commit to the store: a download notes every chunk on both
  // sides, and a commit per chunk costs more than the chunk's other work together.
  void noteFileTransferProgressRun(std::string_view transferID, std::string_view stage,
                                   std::string_view direction,
                                   std::span<const FileProgressStep> steps, int64_t fileSize,
                                   std::string_view path, int64_t resumeOffset);
  void noteFileTransferSuccess(std::string_view transferID, int64_t bytes, std::string_view via);
  void noteFileTransferMailboxSuccess(const files::Transfer& transfer);
  void noteFileTransferServed(const p2p::host::PeerID& peer, int64_t requestedOffset,
                              const files::Transfer& transfer);
  void noteFileTransferFailureWithHolePunch(std::string_view transferID, const Error& err,
                                            bool holePunch);

  // The connect-only ladder of a file download (establish.cpp): the direct candidates, the
  // hole punch for a peer with relay candidates, then the relays; the peer reached and the via
  // ("direct" for the direct and relay rungs, "holepunched" for the punch).
  struct establishedPeer {
    p2p::host::PeerID Peer;
    std::string Via;
  };
  Result<establishedPeer> establishPeer(const Context& ctx, std::string_view target,
                                        const std::vector<holepunch::AddrInfo>& candidates);
  // The candidates in order until one connects: "connect to %s: %w" for the last that failed,
  // "no dialable peer candidates" for none.
  Result<p2p::host::PeerID> establishPeerFromAddrInfos(
      const Context& ctx, const std::vector<holepunch::AddrInfo>& candidates);

  // The restore of the persisted counters and recent history (runtime_history.cpp), run once by
  // Start before the service is visible to any other task, so without the lock. A failure stops
  // the restore: what was read stays in State, the rest keeps its initial value.
  Result<void> loadPersistedHistory(const Context& ctx);
  Result<void> loadPersistedCounters(const Context& ctx);
  // Oldest first, at most limit.
  Result<std::vector<AttemptOutcome>> listPersistedOutcomes(const Context& ctx, int limit);
  Result<std::vector<FileProgressEvent>> listPersistedFileProgress(const Context& ctx, int limit);
  // Fills the last-attempt fields the counter row left empty from the restored lists.
  void restoreStateFromHistory();
  void applyLastFileTransferStateFromProgressEvent(const FileProgressEvent& event);

  // The peer hint cache (peer_hints_cache.cpp).
  Result<void> loadPersistedPeerHints();
  // With seedPeerstore off the peerstore is left as it is: for a peer connected directly,
  // whose addresses are the connection's.
  void rememberPeerHints(std::string_view fingerprint, const std::vector<std::string>& hints,
                         bool seedPeerstore = true);
  std::vector<std::string> cachedPeerHints(std::string_view fingerprint);
  // The dial outcome of one hint (an address and its /p2p/ id). Counted in memory only: a hint
  // that failed kHintFailureLimit times in a row is left out of its entry at the next remember.
  void noteHintDial(const std::string& hint, bool ok);
  static constexpr int kHintFailureLimit = 3;
  std::string peerHintsCachePath() const;
  void seedPeerstoreFromHints(const std::vector<std::string>& hints);

 private:
  Service(sqlite::Store* store, MailboxService* mailbox, p2p::host::Host* host, Resolver* resolver,
          const records::LocalIdentity& local, Clock& clock);

  // Serves the direct-message protocol, the mailbox protocol (only with a mailbox service) and
  // the file protocol on the host, and routes the service's own exchanges.
  void registerHandlers();
  // Has the host hand the protocol's streams to the router once their first packet is there.
  void serveOnHost(const std::string& protocol);
  p2p::host::HandlerOptions inboundStreamOptions();

  // The inbound dispatch (dispatch.cpp): by protocol, then on the direct-message protocol by
  // packet kind and envelope type.
  void serveProtocol(p2p::host::Stream stream);
  void handleDirectStream(p2p::host::Stream stream);
  void handleDirectMessagePacket(p2p::host::Stream& stream,
                                 const protocol::TransportPacket& packet);
  // Resets a stream nothing is routed for, counts it in State and logs it once per peer and name.
  void refuseInbound(p2p::host::Stream& stream, RouteKind kind, std::string_view name);

  // The writers of the persisted counters and recent history (runtime_history.cpp), run with
  // mu_ held so that the tables change in the order State did. Nothing without a store; a
  // failure leaves State as it was changed, and the callers drop it.
  Result<void> persistCountersLocked();
  Result<void> persistOutcomeLocked(const AttemptOutcome& outcome);
  // Rewrites the newest stored outcome of kind and target not older than since.
  Result<void> persistMatchingOutcomeRewriteLocked(std::string_view kind, std::string_view target,
                                                   Time since, const AttemptOutcome& outcome);
  Result<void> persistFileProgressLocked(const FileProgressEvent& event);
  // While one lives (mu_ held), the writers above run in one transaction, committed when it
  // ends: a note's record and the counters row are one write to the store's journal, which
  // matters for the notes a download makes every chunk on both sides.
  class persistBatch {
   public:
    explicit persistBatch(Service& service);
    ~persistBatch();
    persistBatch(const persistBatch&) = delete;
    persistBatch& operator=(const persistBatch&) = delete;

   private:
    Service& service_;
    bool owns_ = false;
  };
  // With mu_ held (file_notes.cpp): appends and persists one progress record; the newest
  // record of the transfer (an empty one for none or a blank id).
  void appendFileProgressLocked(FileProgressEvent event);
  FileProgressEvent lastFileProgressContextLocked(std::string_view transferID) const;

  // The inbound dispatch (dispatch.cpp).
  void handleDirectMessageEnvelope(p2p::host::Stream& stream,
                                   const protocol::DirectMessageEnvelope& envelope);
  void handleContactRequestEnvelope(p2p::host::Stream& stream,
                                    const protocol::DirectMessageEnvelope& envelope);
  void handleContactRequestDecisionEnvelope(p2p::host::Stream& stream,
                                            const protocol::DirectMessageEnvelope& envelope);
  void handleChannelTransportEnvelope(p2p::host::Stream& stream,
                                      const protocol::DirectMessageEnvelope& envelope);
  void handleFileOfferEnvelope(p2p::host::Stream& stream,
                               const protocol::DirectMessageEnvelope& envelope);
  void handleDeliveryReceiptEnvelope(p2p::host::Stream& stream,
                                     const protocol::DirectMessageEnvelope& envelope);
  // Answers an envelope with its owner's outcome: "rejected" with the refusal, else "duplicate"
  // or "accepted". True when the owner took the envelope and the answer was written.
  template <class Received>
  bool answerOutcome(p2p::host::Stream& stream, std::string_view messageID,
                     const Result<Received>& received) {
    if (!received) {
      (void)writeDirectMessageAck(&stream, messageID, protocol::kAckRejected,
                                  rejectionText(received.error()));
      return false;
    }
    return writeDirectMessageAck(
        &stream, messageID, received->Duplicate ? protocol::kAckDuplicate : protocol::kAckAccepted,
        "");
  }
  // The text a refused envelope's sender reads: the domain's refusal as is, a fixed text for a
  // failure of this side's store or of its context (its full text goes to the local log).
  std::string rejectionText(const Error& err) const;
  SecretBytes storageKey() const;
  ChannelDeliveryLedger* channelLedgerFor(std::string_view deliveryID) const;

  // The responder's punch tasks (hole_punch_coordination.cpp). The text of a refused requester,
  // none for a known contact whose key the stream's peer holds.
  std::optional<std::string> holePunchRequesterRefusal(
      const p2p::host::PeerID& remote, const protocol::HolePunchCoordination& request);
  // Reserves the peer's task (superseding its running one) within the bounds, or fails with the
  // refusal's text.
  Result<uint64_t> admitPunchTask(const p2p::host::PeerID& peer);
  void startPunchTask(const p2p::host::PeerID& peer, uint64_t id,
                      const protocol::HolePunchCoordination& request, bool allowLoopback);
  // Drops the peer's task when it is still this one, and ends its context.
  void endPunchTask(const p2p::host::PeerID& peer, uint64_t id);

  // The account of each delivery kind (notes.cpp).
  struct kindStats {
    kindStats();
    // Null for a kind not listed.
    deliveryStats* of(std::string_view kind);
    deliveryStats dm, channel, receipt, file;
  };
  // Runs note(state, now) under the lock, then persists the counters.
  template <class Note>
  void noteLocked(Note note) {
    std::lock_guard lock(mu_);
    const persistBatch batch(*this);
    note(state_, clock_.Now());
    (void)persistCountersLocked();
  }

  // With mu_ held (notes.cpp).
  void appendOutcomeLocked(AttemptOutcome outcome);
  void setHolePunchPhaseStateLocked(const p2p::host::PeerID& peer, std::string_view strategy,
                                    std::string_view relayPath, Duration waitTimeout,
                                    int primingAttempts, Duration primingInterval, Time now);

  // With mu_ held.
  void trimPersistedPeerHintsLocked();
  std::vector<persistedPeerHintEntry> persistedPeerHintsEntriesLocked() const;
  std::string peerHintsCachePathLocked() const;

  sqlite::Store* const store_;
  MailboxService* const mailbox_;
  p2p::host::Host* const host_;
  Resolver* const resolver_;
  Clock& clock_;
  std::unique_ptr<holePunchOps> holeOps_;

  mutable std::mutex mu_;
  // Under mu_: the transaction of the persistBatch alive, if any.
  std::optional<sqlite::Tx> persistTx_;
  records::LocalIdentity local_;
  LocalPeerHintsProvider localHints_;
  LibraryQueryHandler libraryQueryHandler_;
  SecretBytes storageKey_;
  logging::Logger logger_;
  InboundReceivers receivers_;
  Router router_;
  // The protocols whose handlers this service set on the host.
  std::set<std::string, std::less<>> servedProtocols_;
  // The (peer, refusal) pairs logged already; bounded, so that a peer inventing names cannot
  // grow it.
  std::set<std::pair<std::string, std::string>> refusalsLogged_;
  ChannelDeliveryLedger* channelLedger_ = nullptr;
  MailboxClient* mailboxClient_ = nullptr;
  holePunchDeliveryFn holePunchDelivery_;
  channelForwardFn channelForward_;
  std::set<std::string, std::less<>> refreshedChannelMembers_;
  std::function<void()> channelMemberRefreshed_;
  std::string dataDir_;
  std::map<std::string, persistedPeerHintEntry, std::less<>> persistedPeerHints_;
  // Failures in a row of each hint dialled (noteHintDial), under mu_.
  std::map<std::string, int, std::less<>> hintFailures_;
  std::deque<Event> events_;
  EventSink eventSink_;
  connectivity::State state_;
  holePunchPolicyMap holePunchPolicies_;
  kindStats stats_;  // under mu_

  // The responder's running punch per peer, and each peer's accepted requests of the last
  // minute (under mu_).
  struct punchTask {
    uint64_t id = 0;
    Context ctx;
    CancelFunc cancel;
  };
  std::map<std::string, punchTask, std::less<>> punchTasks_;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>, std::less<>>
      punchAccepted_;
  uint64_t punchTaskSeq_ = 0;

  // The candidates last built from DHT discovery's addresses, and those addresses: every request
  // reads them, and the same lists build the same candidates. Its own lock, never held with
  // another.
  struct builtPunchCandidates {
    dht::OwnAddresses from;
    std::vector<protocol::HolePunchCandidate> candidates;
  };
  mutable std::mutex ownCandidatesMu_;
  mutable std::optional<builtPunchCandidates> ownCandidates_;

  // Serialises the cache file's writes, from the snapshot to the rename; taken before mu_.
  std::mutex peerHintsWriteMu_;
  // The last good write of the cache file, and where (under peerHintsWriteMu_).
  Time peerHintsWrittenAt_;
  std::string peerHintsWrittenPath_;

  // Runs the responder's punches; last, so that its threads are joined before anything they use
  // goes.
  TaskGroup punchGroup_{TaskGroupOptions{.MaxThreads = 8, .IdleTimeout = std::chrono::seconds(2)}};
  // The queued channel deliveries; last, so that its tasks are joined before anything they use
  // is destroyed.
  TaskGroup channelWorker_{{.MaxThreads = 4, .MaxQueued = 1024}};
};

}  // namespace norvex::connectivity
