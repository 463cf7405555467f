#pragma once

// What changed in the store, as the window learns it: one typed event per change, produced by
// the modules' operations and by the connectivity service's inbound and delivery work, queued
// until the window drains them. The periodic refresh stays as the fallback; an event only
// spares the window a full re-read.
//
// Threads: any thread pushes; one consumer drains. A push never blocks on the consumer: the
// queue holds at most its capacity and drops the oldest event beyond it, counting the drop so
// that the consumer knows to re-read everything.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "norvex/channels/channel.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/contacts/contact.h"
#include "norvex/messages/messages.h"

namespace norvex::app {

// A direct message was stored: sent from here (Message.Direction outbound) or received.
// ConversationID is the peer's fingerprint; Contact is the peer as stored when it was known.
struct MessageStored {
  std::string ConversationID;
  messages::StoredMessage Message;
  contacts::Contact Contact;
};

// The delivery record of a stored direct message changed: an attempt, an acknowledgement or a
// receipt.
struct DeliveryChanged {
  std::string ConversationID;
  messages::StoredMessage Message;
};

// A contact request was stored, answered or resent. Contact is set when the change stored one
// (an accepted request); its fingerprint is empty otherwise.
struct ContactRequestChanged {
  contactrequests::Request Request;
  contacts::Contact Contact;
};

// A contact was stored, changed (its trust mark) or removed.
struct ContactChanged {
  contacts::Contact Contact;
  bool Removed = false;
};

// A file transfer was created or changed state. ConversationID is the peer's fingerprint.
struct TransferChanged {
  std::string ConversationID;
  std::string TransferID;
  std::string Direction;
  std::string State;
};

// A channel changed: a message arrived (Message set) or its record changed.
struct ChannelChanged {
  channels::Channel Channel;
  std::optional<channels::Message> Message;
};

// The delivery row of a channel message to one member changed.
struct ChannelDeliveryChanged {
  std::string ChannelID;
  std::string DeliveryID;
  std::string RecipientFingerprint;
  std::string State;
};

using AppEvent = std::variant<MessageStored, DeliveryChanged, ContactRequestChanged, ContactChanged,
                              TransferChanged, ChannelChanged, ChannelDeliveryChanged>;

// What one drain took: the events, oldest first, and how many were dropped for room since the
// drain before (then the window re-reads everything instead of trusting the events alone).
struct EventBatch {
  std::vector<AppEvent> Events;
  uint64_t Dropped = 0;
};

inline constexpr size_t kEventQueueCapacity = 1024;

class EventQueue {
 public:
  explicit EventQueue(size_t capacity = kEventQueueCapacity);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Called after a push finds nothing waiting since the last drain: once per burst, so the
  // consumer posts one drain to its own thread. It runs on the pushing thread, outside the
  // queue's lock, and must not push or set the wake. Once SetWake returns, the previous
  // callback runs no more; an empty function stops the calls. A new callback is called at once
  // when events are already waiting.
  void SetWake(std::function<void()> wake);

  // Appends the event, dropping the oldest one when the queue is full.
  void Push(AppEvent event);

  // Takes everything queued.
  EventBatch Drain();

  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<AppEvent> events_;
  uint64_t dropped_ = 0;
  // Set by the push that called the wake, cleared by the drain.
  bool wakePending_ = false;

  // Held while the wake runs, so that SetWake waits for a running call to end.
  std::mutex wakeMu_;
  std::function<void()> wake_;
};

}  // namespace norvex::app
