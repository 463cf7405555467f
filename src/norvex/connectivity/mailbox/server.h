#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/protocol/mailbox_packets.h"
#include "p2p/host/host.h"
#include "p2p/host/stream.h"

namespace norvex::mailbox {

class Service;

// The delegate's side of "/norvex/mailbox/1.0.0": deposits for the owners this peer serves
// (itself included) and the owners' fetches, authenticated by the key of their connection. It
// keeps no state: each stream is served from its request to its close, on the host's handler
// thread, and everything that lasts is in the mailbox service.
class Server {
 public:
  // How long a peer may take for its request, and a fetcher for its acknowledgement.
  static constexpr Duration kRequestWait = std::chrono::seconds(10);
  static constexpr Duration kAckWait = std::chrono::seconds(15);

  // The service and the host must outlive the server.
  Server(mailbox::Service& mailbox, p2p::host::Host* host, Clock& clock = SystemClock());

  // The protocol's handler: reads the one request, serves it, closes the stream. A request that
  // cannot be read, of another kind or without its body is answered by a reset.
  void handleMailboxStream(p2p::host::Stream stream);
  void handleMailboxStore(p2p::host::Stream& stream, const protocol::DirectMessageEnvelope& e);
  void handleMailboxFetch(p2p::host::Stream& stream, std::string_view ownerFingerprint, int limit,
                          const std::optional<protocol::MailboxLeaseAuth>& leaseAuth);
  // The fingerprint of the identity behind a connected peer, from its transport key.
  Result<std::string> remotePeerFingerprint(const p2p::host::PeerID& peer) const;
  // Deletes what the owner acknowledged of the ids sent, and moves the ones it sent back
  // unacknowledged behind the owner's others. Nothing without an acknowledgement, or when the
  // owner's lease credential does not hold.
  void applyMailboxFetchAck(const Context& ctx, std::string_view ownerFingerprint,
                            const std::optional<protocol::MailboxFetchAck>& ack,
                            const std::vector<std::string>& sent);

 private:
  // The refusal of a lease-backed owner's credential, none when the owner needs none or it holds.
  std::optional<std::string> leaseRefusal(const Context& ctx, std::string_view owner,
                                          const std::optional<protocol::MailboxLeaseAuth>& auth);

  mailbox::Service& mailbox_;
  p2p::host::Host* const host_;
  Clock& clock_;
};

}  // namespace norvex::mailbox
