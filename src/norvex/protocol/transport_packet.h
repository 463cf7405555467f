#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "norvex/base/error.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/protocol/mailbox_packets.h"

namespace norvex::protocol {

// The one version of the packet records of the stream protocols.
inline constexpr int kTransportPacketVersion = 1;

// The kinds of a transport packet; each names the one member that is present.
inline constexpr std::string_view kPacketKindDirectMessage = "direct_message";
inline constexpr std::string_view kPacketKindDirectMessageAck = "direct_message_ack";
inline constexpr std::string_view kPacketKindMailboxStore = "mailbox_store";
inline constexpr std::string_view kPacketKindMailboxStoreAck = "mailbox_store_ack";
inline constexpr std::string_view kPacketKindMailboxFetch = "mailbox_fetch";
inline constexpr std::string_view kPacketKindMailboxFetchResponse = "mailbox_fetch_response";
inline constexpr std::string_view kPacketKindMailboxFetchAck = "mailbox_fetch_ack";
inline constexpr std::string_view kPacketKindHolePunchCoordination = "hole_punch_coordination";
inline constexpr std::string_view kPacketKindHolePunchCoordinationAck =
    "hole_punch_coordination_ack";

// The statuses of a direct message's answer.
inline constexpr std::string_view kAckAccepted = "accepted";
inline constexpr std::string_view kAckDuplicate = "duplicate";
inline constexpr std::string_view kAckRejected = "rejected";

// The receiving peer's answer to a direct message.
struct DirectMessageAck {
  std::string MessageID;
  std::string Status;  // kAckAccepted, kAckDuplicate or kAckRejected
  int64_t ReceivedAtUnix = 0;
  std::string Error;  // optional
};

// The only record of the direct-message and mailbox protocols. The hole-punch members are held
// as the JSON they travel as; their records are typed where the hole punch is built.
struct TransportPacket {
  int Version = 0;
  std::string Kind;
  std::optional<DirectMessageEnvelope> DirectMessage;
  std::optional<DirectMessageAck> DirectMessageAckMember;
  std::optional<MailboxStore> MailboxStoreMember;
  std::optional<MailboxStoreAck> MailboxStoreAckMember;
  std::optional<MailboxFetch> MailboxFetchMember;
  std::optional<MailboxFetchResponse> MailboxFetchResponseMember;
  std::optional<MailboxFetchAck> MailboxFetchAckMember;
  std::optional<nlohmann::ordered_json> HolePunchCoordination;
  std::optional<nlohmann::ordered_json> HolePunchCoordinationAck;
};

nlohmann::ordered_json ToJSON(const DirectMessageAck& a);
Result<void> FromJSON(const nlohmann::ordered_json& j, DirectMessageAck& a);
nlohmann::ordered_json ToJSON(const TransportPacket& p);
Result<void> FromJSON(const nlohmann::ordered_json& j, TransportPacket& p);

}  // namespace norvex::protocol
