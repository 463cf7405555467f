/*
 * Turns the packet of the direct-message and mailbox protocols into ordered JSON and back. Writing
 * adds a member only when its optional is set. Reading takes two steps: the outer object is split
 * into version, kind and raw member values, then the typed members are decoded one after another,
 * while the hole-punch members stay raw.
 */
#include "norvex/protocol/transport_packet.h"

#include "norvex/base/json.h"
#include "norvex/protocol/optional_member_internal.h"

namespace norvex::protocol {

using Json = nlohmann::ordered_json;

Json ToJSON(const DirectMessageAck& a) {
  Json j = Json::object();
  j["message_id"] = a.MessageID;
  j["status"] = a.Status;
  // Written even when zero, unlike the error below it.
  j["received_at_unix"] = a.ReceivedAtUnix;
  SetOptional(j, "error", a.Error);
  return j;
}

Result<void> FromJSON(const Json& j, DirectMessageAck& a) {
  JSONObjectReader r(j, "protocol.DirectMessageAck");
  r.Read("message_id", a.MessageID)
      .Read("status", a.Status)
      .Read("received_at_unix", a.ReceivedAtUnix)
      .Read("error", a.Error);
  return r.Finish();
}

Json ToJSON(const TransportPacket& p) {
  Json j = Json::object();
  j["version"] = p.Version;
  j["kind"] = p.Kind;
  // Kind is not compared with the members that are set, so whoever builds the packet must keep the
  // two in step.
  if (p.DirectMessage) j["direct_message"] = ToJSON(*p.DirectMessage);
  if (p.DirectMessageAckMember) j["direct_message_ack"] = ToJSON(*p.DirectMessageAckMember);
  if (p.MailboxStoreMember) j["mailbox_store"] = ToJSON(*p.MailboxStoreMember);
  if (p.MailboxStoreAckMember) j["mailbox_store_ack"] = ToJSON(*p.MailboxStoreAckMember);
  if (p.MailboxFetchMember) j["mailbox_fetch"] = ToJSON(*p.MailboxFetchMember);
  if (p.MailboxFetchResponseMember) {
    j["mailbox_fetch_response"] = ToJSON(*p.MailboxFetchResponseMember);
  }
  if (p.MailboxFetchAckMember) j["mailbox_fetch_ack"] = ToJSON(*p.MailboxFetchAckMember);
  if (p.HolePunchCoordination) j["hole_punch_coordination"] = *p.HolePunchCoordination;
  if (p.HolePunchCoordinationAck) j["hole_punch_coordination_ack"] = *p.HolePunchCoordinationAck;
  return j;
}

Result<void> FromJSON(const Json& j, TransportPacket& p) {
  // These start as null and stay null for a missing key, which the helpers below treat as absent.
  Json dm, dmAck, store, storeAck, fetch, fetchResponse, fetchAck, coordination, coordinationAck;
  JSONObjectReader r(j, "protocol.TransportPacket");
  r.Read("version", p.Version)
      .Read("kind", p.Kind)
      .Read("direct_message", dm)
      .Read("direct_message_ack", dmAck)
      .Read("mailbox_store", store)
      .Read("mailbox_store_ack", storeAck)
      .Read("mailbox_fetch", fetch)
      .Read("mailbox_fetch_response", fetchResponse)
      .Read("mailbox_fetch_ack", fetchAck)
      .Read("hole_punch_coordination", coordination)
      .Read("hole_punch_coordination_ack", coordinationAck);
  // The outer object must have been read before its members are decoded. If a later member fails,
  // p keeps those decoded before it, so its contents count only on success.
  if (auto done = r.Finish(); !done) return done;
  if (auto d = DecodeOptionalMember(dm, p.DirectMessage); !d) return d;
  if (auto d = DecodeOptionalMember(dmAck, p.DirectMessageAckMember); !d) return d;
  if (auto d = DecodeOptionalMember(store, p.MailboxStoreMember); !d) return d;
  if (auto d = DecodeOptionalMember(storeAck, p.MailboxStoreAckMember); !d) return d;
  if (auto d = DecodeOptionalMember(fetch, p.MailboxFetchMember); !d) return d;
  if (auto d = DecodeOptionalMember(fetchResponse, p.MailboxFetchResponseMember); !d) return d;
  if (auto d = DecodeOptionalMember(fetchAck, p.MailboxFetchAckMember); !d) return d;
  // Any non-null value is accepted here, and its keys survive being written out again.
  KeepRawMember(std::move(coordination), p.HolePunchCoordination);
  KeepRawMember(std::move(coordinationAck), p.HolePunchCoordinationAck);
  return {};
}

}  // namespace norvex::protocol
