#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/service.h"
#include "norvex/contacts/contacts.h"
#include "norvex/identity/local_identity.h"
#include "norvex/protocol/channel_transport_message.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/records/contact.h"

// The receiving side of a channel message: the envelope opened, the transport record checked
// against the local channel in a fixed order, the body opened and the message stored once. On
// the owner an accepted member message comes back with the members to relay it to.
namespace norvex::exchange {

struct ReceivedTransport {
  channels::Channel Channel;  // as looked up at the start of the receipt
  channels::Message Message;  // as stored; for a duplicate, the copy stored earlier
  protocol::ChannelTransportMessage Payload;
  // On the owner: every member but the owner and the delivering contact.
  std::vector<records::Contact> RebroadcastRecipients;
  // A copy of a message already stored: nothing was written and nothing is to be relayed.
  bool Duplicate = false;
};

// What a generation refusal says of the record, carried under the refusal's own text. Ahead: the
// owner moved on and this member noted the newer generation as pending; the fresh invite will let
// it read the record, so the copy is worth keeping. Behind: the record was made for a generation
// this channel has left (a stale or removed sender); that copy can never be read here.
// How every generation refusal's text ends: what the receiver needs to read the record.
inline constexpr std::string_view kFreshInviteAdvice = "accept a fresh channel invite";
inline const Error ErrTransportAheadOfLocal =
    NewError("channel transport generation is ahead of the local channel");
inline const Error ErrTransportBehindLocal =
    NewError("channel transport generation is behind the local channel");

// Opens a "channel_transport" envelope from a contact and receives its record.
Result<ReceivedTransport> ReceiveEnvelope(const channels::Service& s,
                                          const contacts::Service& contacts, const Context& ctx,
                                          const identity::LocalIdentity& local,
                                          const protocol::DirectMessageEnvelope& envelope);
// Checks and stores a record that the contact from delivered.
Result<ReceivedTransport> receiveTransportMessage(const channels::Service& s, const Context& ctx,
                                                  const identity::LocalIdentity& local,
                                                  const records::Contact& from,
                                                  const protocol::ChannelTransportMessage& m);

// The stored message of that id in any channel; nullopt when there is none.
Result<std::optional<channels::Message>> lookupMessageByID(const channels::Service& s,
                                                           const Context& ctx,
                                                           std::string_view messageID);

// Records the newer generations the owner announced as pending, with a note asking for a fresh
// invite, when they are news. The channel is read again in the transaction, so an invite
// accepted meanwhile is never overwritten.
Result<void> notePendingInviteUpdate(const channels::Service& s, const Context& ctx,
                                     const channels::Channel& channel,
                                     const protocol::ChannelTransportMessage& m,
                                     const records::Contact& from);

Result<void> validateTransportTransition(const channels::Channel& channel,
                                         const protocol::ChannelTransportMessage& m);
Result<void> validateTransportBodyEncoding(const channels::Channel& channel,
                                           const protocol::ChannelTransportMessage& m);
Result<void> validateTransportSignatureRequirement(const channels::Channel& channel,
                                                   const protocol::ChannelTransportMessage& m);
Result<void> validateTransportMembershipProofRequirement(
    const channels::Channel& channel, const protocol::ChannelTransportMessage& m);
Result<void> validateTransportHopSender(const identity::LocalIdentity& local,
                                        const channels::Channel& channel,
                                        const records::Contact& from,
                                        const protocol::ChannelTransportMessage& m);
Result<void> validateTransportRecipientSet(const channels::Service& s, const Context& ctx,
                                           const channels::Channel& channel,
                                           const protocol::ChannelTransportMessage& m);

}  // namespace norvex::exchange
