#pragma once

#include <string_view>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/exchange/body_sealing.h"
#include "norvex/channels/members.h"
#include "norvex/channels/service.h"
#include "norvex/identity/local_identity.h"
#include "norvex/protocol/channel_transport_message.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/records/contact.h"

// The sending side of a channel message: one signed transport record built from the locally
// stored message, then sealed into a fresh direct-message envelope for every next hop. A member's
// one next hop is the owner; the owner's are all other members. Nothing here writes.
namespace norvex::exchange {

// A prepared send: the record, the channel as looked up, and the next hops.
struct PreparedTransport {
  ChannelTransportMessage Message;
  channels::Channel Channel;
  std::vector<records::Contact> Recipients;
};

// Builds, seals, proves and signs the transport record of the local user's stored message. A
// failure returns only the error.
Result<PreparedTransport> PrepareTransportMessage(
    const channels::Service& s, const Context& ctx, std::string_view ref,
    const identity::LocalIdentity& local, const channels::Message& stored,
    const RandomSource& random = systemRandomSource());

// Every member but the sender with its device key, sorted by lower-cased fingerprint.
Result<std::vector<transportRecipientKey>> transportBodyRecipients(
    const channels::Service& s, const Context& ctx, std::string_view channelID,
    std::string_view senderFingerprint);

// The roster record of the fingerprint when it may send in the channel.
Result<channels::Member> payloadSenderMember(const channels::Service& s, const Context& ctx,
                                             std::string_view fingerprint,
                                             const channels::Channel& channel);

// The record's canonical JSON sealed for one next hop as a "channel_transport" envelope, without
// the sender's keys: every hop already knows the sender.
Result<protocol::DirectMessageEnvelope> SealTransportEnvelope(
    const identity::LocalIdentity& local, const records::Contact& recipient,
    const ChannelTransportMessage& message, Clock& clock = SystemClock());

// Whether the local user owns the channel: its role is owner and it is the creator.
bool localOwnsChannel(const identity::LocalIdentity& local, const channels::Channel& channel);

}  // namespace norvex::exchange
