#pragma once

#include <functional>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/connectivity/inbound_receivers.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/records/local_identity.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::app {

// The owner of inbound "channel_transport" envelopes: the channel exchange opens, checks and
// stores each one once. On the channel's owner the answer names the members the message goes on
// to, by fingerprint, with the signed record as it came. A record refused as ahead of the local
// channel calls onAhead, whose refresh may be here already.
class InboundChannels final : public connectivity::ChannelEnvelopeReceiver {
 public:
  InboundChannels(sqlite::Store& store, SecretBytes storageKey, Clock& clock,
                  std::function<void()> onAhead = {})
      : store_(store),
        storageKey_(std::move(storageKey)),
        clock_(clock),
        onAhead_(std::move(onAhead)) {}

  Result<connectivity::ReceivedChannelEnvelope> ReceiveEnvelope(
      const Context& ctx, const records::LocalIdentity& local,
      const protocol::DirectMessageEnvelope& envelope) override;

 private:
  sqlite::Store& store_;
  const SecretBytes storageKey_;
  Clock& clock_;
  const std::function<void()> onAhead_;
};

}  // namespace norvex::app
