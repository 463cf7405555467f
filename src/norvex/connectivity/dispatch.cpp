#include <chrono>
#include <utility>

#include "norvex/base/text.h"
#include "norvex/connectivity/codec.h"
#include "norvex/connectivity/service.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/identity/identity.h"
#include "norvex/messages/messages.h"
#include "norvex/receipts/receipt_message.h"

namespace norvex::connectivity {
namespace {

// What a peer reads when this side failed to store its envelope.
constexpr std::string_view kStoreFailedText = "receiver failed to store envelope";

// Distinct refusal names counted in State, and (peer, name) pairs logged; past these a peer
// inventing names is counted under one name and no longer logged.
constexpr size_t kRefusalNamesCap = 64;
constexpr size_t kRefusalsLoggedCap = 1024;
// A peer's name is counted and logged by at most this many bytes of it.
constexpr size_t kRefusalNameBytes = 64;

// At most kRefusalNameBytes of a peer's name, cut before a character, not inside one: the text
// goes into JSON, which takes whole UTF-8 only. An empty name reads "(none)".
std::string refusalName(std::string_view name) {
  if (name.empty()) return "(none)";
  if (name.size() <= kRefusalNameBytes) return std::string(name);
  size_t end = kRefusalNameBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

// A message id that cannot be computed is sent empty.
std::string messageIDOf(const protocol::DirectMessageEnvelope& envelope) {
  auto id = messages::MessageID(envelope);
  return id ? *id : std::string();
}

}  // namespace

void Service::ConfigureStorageKey(SecretBytes storageKey) {
  std::lock_guard lock(mu_);
  storageKey_ = std::move(storageKey);
}

void Service::ConfigureInboundReceivers(InboundReceivers receivers) {
  {
    std::lock_guard lock(mu_);
    receivers_ = receivers;
  }
  auto route =
      [this](bool present, std::string_view type,
             void (Service::*handle)(p2p::host::Stream&, const protocol::DirectMessageEnvelope&)) {
        EnvelopeRoute r;
        if (present) {
          r = [this, handle](p2p::host::Stream& stream,
                             const protocol::DirectMessageEnvelope& envelope) {
            (this->*handle)(stream, envelope);
          };
        }
        router_.RouteEnvelope(std::string(type), std::move(r));
      };
  route(receivers.Channels != nullptr, protocol::kEnvelopeTypeChannelTransport,
        &Service::handleChannelTransportEnvelope);
  route(receivers.Files != nullptr, protocol::kEnvelopeTypeFileOffer,
        &Service::handleFileOfferEnvelope);
  route(receivers.Receipts != nullptr, protocol::kEnvelopeTypeDeliveryReceipt,
        &Service::handleDeliveryReceiptEnvelope);
}

void Service::ConfigureLogger(logging::Logger logger) {
  std::lock_guard lock(mu_);
  logger_ = std::move(logger);
}

void Service::configureHolePunchDelivery(holePunchDeliveryFn fn) {
  std::lock_guard lock(mu_);
  holePunchDelivery_ = std::move(fn);
}

void Service::configureChannelForwarder(channelForwardFn fn) {
  std::lock_guard lock(mu_);
  channelForward_ = std::move(fn);
}

SecretBytes Service::storageKey() const {
  std::lock_guard lock(mu_);
  return storageKey_;
}

p2p::host::HandlerOptions Service::inboundStreamOptions() {
  return {.firstMessage = p2p::host::FirstMessage{
              .newFramer = newPacketFramer,
              .limit = static_cast<size_t>(kPacketReadBound),
              .wait = kInboundPacketWait,
              .clock = &clock_,
          }};
}

void Service::serveProtocol(p2p::host::Stream stream) {
  auto route = router_.ProtocolFor(stream.Protocol());
  if (!route) {
    refuseInbound(stream, RouteKind::kProtocol, stream.Protocol());
    return;
  }
  (*route)(std::move(stream));
}

void Service::handleDirectStream(p2p::host::Stream stream) {
  // The host hands the stream over once its packet is there. The wait stays, for a packet that
  // ended early or ran into the bound, on the service's clock; the answer is not bound by it.
  auto [waitCtx, endWait] = WithCancel(Context::Background());
  Result<protocol::TransportPacket> packet = [&] {
    Timer waitTimer = clock_.AfterFunc(kInboundPacketWait, endWait);
    PacketReader reader(
        [&stream, &waitCtx](std::span<uint8_t> buf) { return stream.Read(waitCtx, buf); });
    return decodeTransportPacket(reader, kPacketReadBound);
  }();
  endWait();
  if (!packet) {
    (void)stream.Reset();
    return;
  }
  if (auto route = router_.PacketFor(packet->Kind)) {
    (*route)(stream, *packet);
  } else {
    refuseInbound(stream, RouteKind::kPacket, packet->Kind);
  }
  (void)stream.Close();
}

void Service::handleDirectMessagePacket(p2p::host::Stream& stream,
                                        const protocol::TransportPacket& packet) {
  if (!packet.DirectMessage) {
    (void)stream.Reset();
    return;
  }
  const protocol::DirectMessageEnvelope& envelope = *packet.DirectMessage;
  if (auto route = router_.EnvelopeFor(envelope.Type)) {
    (*route)(stream, envelope);
  } else {
    refuseInbound(stream, RouteKind::kEnvelope, envelope.Type);
  }
}

void Service::refuseInbound(p2p::host::Stream& stream, RouteKind kind, std::string_view name) {
  // Counted and logged before the reset, so that a peer that saw the reset finds the refusal
  // already in the record.
  const std::string shown = refusalName(name);
  std::string what = std::string(RouteKindText(kind)) + " " + shown;
  const std::string peer = stream.RemotePeer().String();
  bool log = false;
  logging::Logger logger;
  {
    std::lock_guard lock(mu_);
    auto& refused = state_.InboundRefused;
    if (!refused.contains(what) && refused.size() >= kRefusalNamesCap) {
      what = std::string(RouteKindText(kind)) + " (other)";
    }
    ++refused[what];
    if (refusalsLogged_.size() < kRefusalsLoggedCap) {
      log = refusalsLogged_.emplace(peer, what).second;
    }
    logger = logger_;
  }
  if (log) {
    logger.Warn("inbound stream refused: nothing is routed for it",
                {{"peer", peer}, {"route", RouteKindText(kind)}, {"name", shown}});
  }
  (void)stream.Reset();
}

std::string Service::rejectionText(const Error& err) const {
  if (IsError(err, sqlite::ErrStore) || IsError(err, ErrCanceled) ||
      IsError(err, ErrDeadlineExceeded)) {
    logging::Logger logger;
    {
      std::lock_guard lock(mu_);
      logger = logger_;
    }
    logger.Warn("inbound envelope not stored", {{"error", err}});
    return std::string(kStoreFailedText);
  }
  return err.Text();
}

bool Service::writeDirectMessageAck(p2p::host::Stream* stream, std::string_view messageID,
                                    std::string_view status, std::string_view errorText) {
  if (stream == nullptr) return false;
  protocol::TransportPacket packet;
  packet.Version = protocol::kTransportPacketVersion;
  packet.Kind = std::string(protocol::kPacketKindDirectMessageAck);
  protocol::DirectMessageAck ack;
  ack.MessageID = std::string(TrimSpace(messageID));
  ack.Status = std::string(TrimSpace(status));
  if (ack.Status.empty()) ack.Status = std::string(protocol::kAckRejected);
  ack.ReceivedAtUnix = clock_.Now().Unix();
  ack.Error = std::string(TrimSpace(errorText));
  packet.DirectMessageAckMember = std::move(ack);
  if (!writeJSONToStream(*stream, packet, true)) {
    (void)stream->Reset();
    return false;
  }
  return true;
}

// Each handler: the domain stores the envelope (with a context without deadline, so that a
// sender giving up does not undo it), then the answer; the account and the event only once the
// answer was written.
void Service::handleDirectMessageEnvelope(p2p::host::Stream& stream,
                                          const protocol::DirectMessageEnvelope& envelope) {
  const std::string id = messageIDOf(envelope);
  if (store_ == nullptr) {
    (void)writeDirectMessageAck(&stream, id, protocol::kAckRejected, kStoreFailedText);
    return;
  }
  auto received = messages::Service(*store_, storageKey(), clock_)
                      .ReceiveDirect(Context::Background(), localIdentity(), envelope);
  if (!answerOutcome(stream, id, received)) return;
  if (received->Duplicate) {
    noteDuplicate(received->Peer.Fingerprint);
    return;
  }
  Event event;
  event.Type = std::string(kEventDirectMessageReceived);
  event.Contact = received->Peer;
  event.Message = received->Message;
  appendEvent(std::move(event));
  noteReceive(received->Peer.Fingerprint, received->Message.CreatedAt);
}

void Service::handleContactRequestEnvelope(p2p::host::Stream& stream,
                                           const protocol::DirectMessageEnvelope& envelope) {
  const std::string id = messageIDOf(envelope);
  if (store_ == nullptr) {
    (void)writeDirectMessageAck(&stream, id, protocol::kAckRejected, kStoreFailedText);
    return;
  }
  auto received = contactrequests::Service(*store_, storageKey(), clock_)
                      .ReceiveInbound(Context::Background(), localIdentity(), envelope);
  if (!answerOutcome(stream, id, received)) return;
  if (received->Duplicate) return;
  Event event;
  event.Type = std::string(kEventContactRequestReceived);
  event.ContactRequest = received->Stored;
  appendEvent(event);
  noteReceive(received->Stored.PeerFingerprint, received->Stored.CreatedAt);
}

void Service::handleContactRequestDecisionEnvelope(
    p2p::host::Stream& stream, const protocol::DirectMessageEnvelope& envelope) {
  const std::string id = messageIDOf(envelope);
  if (store_ == nullptr) {
    (void)writeDirectMessageAck(&stream, id, protocol::kAckRejected, kStoreFailedText);
    return;
  }
  auto applied = contactrequests::Service(*store_, storageKey(), clock_)
                     .ApplyDecisionEnvelope(Context::Background(), localIdentity(), envelope);
  if (!answerOutcome(stream, id, applied)) return;
  if (applied->Duplicate) return;
  Event event;
  event.Type = std::string(kEventContactRequestUpdated);
  event.Contact = applied->Sender;
  event.ContactRequest = applied->Stored;
  appendEvent(event);
  noteReceive(applied->Sender.Fingerprint, applied->Stored.UpdatedAt);
}

void Service::handleChannelTransportEnvelope(p2p::host::Stream& stream,
                                             const protocol::DirectMessageEnvelope& envelope) {
  const std::string id = messageIDOf(envelope);
  ChannelEnvelopeReceiver* receiver = nullptr;
  channelForwardFn forward;
  {
    std::lock_guard lock(mu_);
    receiver = receivers_.Channels;
    forward = channelForward_;
  }
  if (receiver == nullptr) {
    (void)stream.Reset();
    return;
  }
  auto received = receiver->ReceiveEnvelope(Context::Background(), localIdentity(), envelope);
  if (!answerOutcome(stream, id, received)) return;
  if (received->Duplicate) {
    noteChannelDuplicate(received->Message.SenderFingerprint);
    return;
  }
  Event event;
  event.Type = std::string(kEventChannelMessageReceived);
  event.Channel = received->Channel;
  event.ChannelMessage = received->Message;
  appendEvent(event);
  noteChannelReceive(received->Message.SenderFingerprint, received->Message.CreatedAt);
  // The sender has its answer already; the relay to the other members is this peer's task.
  if (received->RebroadcastRecipients.empty()) return;
  if (forward) {
    forward(Context::Background(), *received);
    return;
  }
  if (auto queued = QueueChannelPayload(Context::Background(), received->RebroadcastRecipients,
                                        received->Payload);
      !queued) {
    logger().Warn("relay channel message", {{"channel_id", received->Channel.ID},
                                            {"message_id", received->Message.MessageID},
                                            {"error", queued.error()}});
  }
}

void Service::handleFileOfferEnvelope(p2p::host::Stream& stream,
                                      const protocol::DirectMessageEnvelope& envelope) {
  const std::string id = messageIDOf(envelope);
  FileOfferReceiver* receiver = nullptr;
  {
    std::lock_guard lock(mu_);
    receiver = receivers_.Files;
  }
  if (receiver == nullptr) {
    (void)stream.Reset();
    return;
  }
  auto received = receiver->ReceiveOffer(Context::Background(), localIdentity(), envelope);
  if (!answerOutcome(stream, id, received)) return;
  if (received->Duplicate) return;
  Event event;
  event.Type = std::string(kEventFileTransferReceived);
  event.Contact = received->Contact;
  event.FileTransfer = received->Transfer;
  appendEvent(event);
}

void Service::handleDeliveryReceiptEnvelope(p2p::host::Stream& stream,
                                            const protocol::DirectMessageEnvelope& envelope) {
  const std::string id = messageIDOf(envelope);
  ReceiptApplier* receiver = nullptr;
  {
    std::lock_guard lock(mu_);
    receiver = receivers_.Receipts;
  }
  if (receiver == nullptr) {
    (void)stream.Reset();
    return;
  }
  auto received = receiver->ApplyEnvelope(Context::Background(), localIdentity(), envelope);
  if (!answerOutcome(stream, id, received)) return;
  if (received->Duplicate) return;
  emitReceiptAppliedEvent(received->Applied, received->Contact);
  const std::string_view target = received->Applied.TargetType;
  if (target == receipts::kTargetChannelRefresh || target == receipts::kTargetChannelTransition) {
    retryChannelAfterRefresh(received->Contact.Fingerprint);
  }
}

void Service::retryChannelAfterRefresh(std::string_view memberFingerprint) {
  const std::string member = identity::NormalizeFingerprint(memberFingerprint);
  if (member.empty()) return;
  // The copies it refused while behind go at once, not after their retry spacing. They go from
  // the scheduler's task, as its deposit job does: two deliveries of one row at the same time
  // would each name the row's envelope, and the mailbox's copy could lose its name.
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    refreshedChannelMembers_.insert(member);
    notify = channelMemberRefreshed_;
  }
  if (notify) notify();
}

}  // namespace norvex::connectivity
