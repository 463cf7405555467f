/*
 * Passes an inbound channel envelope to the channel exchange and reshapes the outcome for the
 * connectivity layer, with both services built anew for each call over the same store, key and
 * clock.
 */
#include "norvex/app/inbound_channels.h"

#include <utility>

#include "norvex/channels/exchange/inbound.h"
#include "norvex/channels/service.h"
#include "norvex/contacts/contacts.h"
#include "norvex/protocol/channel_transport_message.h"

namespace norvex::app {

Result<connectivity::ReceivedChannelEnvelope> InboundChannels::ReceiveEnvelope(
    const Context& ctx, const records::LocalIdentity& local,
    const protocol::DirectMessageEnvelope& envelope) {
  auto received = exchange::ReceiveEnvelope(channels::Service(store_, storageKey_, clock_),
                                            contacts::Service(store_, storageKey_, clock_), ctx,
                                            local, envelope);
  if (!received) {
    // An empty hook cannot be called, hence the test. The refresh is an extra: the caller gets the
    // same error back whether or not it ran.
    if (onAhead_ && IsError(received.error(), exchange::ErrTransportAheadOfLocal)) onAhead_();
    return Fail(received.error());
  }
  connectivity::ReceivedChannelEnvelope out;
  out.Channel = std::move(received->Channel);
  out.Message = std::move(received->Message);
  // The relay passes on the record the sender signed, signature included, to the members with
  // the keys the roster holds now.
  out.Payload = std::move(received->Payload);
  out.RebroadcastRecipients = std::move(received->RebroadcastRecipients);
  // A repeat arrives here as a success with this flag set, not as an error.
  out.Duplicate = received->Duplicate;
  return out;
}

}  // namespace norvex::app
