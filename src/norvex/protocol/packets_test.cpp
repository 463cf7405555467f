/*
 * Pins the JSON text of the mailbox, direct-message, file-transfer and hole-punch records. The
 * helpers build minimal packets and turn records into text; the tests then compare that text with
 * literals, or decode it and encode it again. Comparing whole strings checks key order and
 * left-out members along with the values. The last tests feed in hand-written JSON to fix how raw,
 * null, unknown and wrongly typed members are read.
 */
#include <gtest/gtest.h>

#include "norvex/base/json.h"
#include "norvex/protocol/file_transfer_packet.h"
#include "norvex/protocol/hole_punch_coordination.h"
#include "norvex/protocol/mailbox_packets.h"
#include "norvex/protocol/transport_packet.h"

namespace norvex::protocol {
namespace {

// The result is dereferenced unchecked, so this is only for records that are sure to encode.
template <class T>
std::string wire(const T& record) {
  return *CanonicalJSON(ToJSON(record));
}

// Sets just the two members a packet writes unconditionally, leaving each test to fill in the one
// it needs. filePacket does the same for file transfers.
TransportPacket transport(std::string kind) {
  TransportPacket p;
  p.Version = 1;
  p.Kind = std::move(kind);
  return p;
}

FileTransferPacket filePacket(std::string kind) {
  FileTransferPacket p;
  p.Version = 1;
  p.Kind = std::move(kind);
  return p;
}

// Compares encoded texts, so the records need no equality operator. A member that ToJSON forgot
// would be missing from both texts and go unnoticed, which is why callers also look at a field of
// the returned copy. The expectations do not stop the test, so a copy comes back even after a
// failed decode.
template <class T>
T roundTrip(const T& record) {
  T back;
  auto r = DecodeJSON(wire(record), back);
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_EQ(wire(back), wire(record));
  return back;
}

TEST(Packets, HolePunchCoordinationRecordsKeepTheirOrderAndLeaveEmptiesOut) {
  HolePunchCoordination request;
  request.Version = 1;
  request.Strategy = "coordinated";
  request.SenderFingerprint = "fp";
  request.TargetPeerID = "12D3";
  request.RequestedAtUnix = 7;
  // Candidates, hints and the timing members are still empty or zero here, so none of their keys
  // may appear.
  EXPECT_EQ(ToJSON(request).dump(),
            R"({"version":1,"strategy":"coordinated","sender_fingerprint":"fp",)"
            R"("target_peer_id":"12D3","requested_at_unix":7})");
  // The empty middle value is the candidate's transport, which the expected text leaves out; the
  // ack further down sets it to "udp_quic" and gets the key.
  request.Candidates = {{"listen", "", "/ip4/10.0.0.1/tcp/1/p2p/12D3"}};
  request.CandidateHints = {"/ip4/10.0.0.1/tcp/1/p2p/12D3"};
  request.StartAtUnixMs = 1000;
  request.WaitTimeoutMs = 3000;
  request.PrimingAttempts = 4;
  request.PrimingIntervalMs = 250;
  // requested_at_unix comes last although it was set before the candidates: the order is fixed by
  // ToJSON, not by the order of assignment.
  EXPECT_EQ(ToJSON(request).dump(),
            R"({"version":1,"strategy":"coordinated","sender_fingerprint":"fp",)"
            R"("target_peer_id":"12D3","candidates":[{"class":"listen",)"
            R"("address":"/ip4/10.0.0.1/tcp/1/p2p/12D3"}],)"
            R"("candidate_hints":["/ip4/10.0.0.1/tcp/1/p2p/12D3"],"start_at_unix_ms":1000,)"
            R"("wait_timeout_ms":3000,"priming_attempts":4,"priming_interval_ms":250,)"
            R"("requested_at_unix":7})");
  HolePunchCoordination back;
  ASSERT_TRUE(FromJSON(ToJSON(request), back));
  EXPECT_EQ(ToJSON(back).dump(), ToJSON(request).dump());

  HolePunchCoordinationAck ack;
  ack.TargetPeerID = "12D3";
  ack.Status = "rejected";
  EXPECT_EQ(ToJSON(ack).dump(), R"({"target_peer_id":"12D3","status":"rejected"})");
  ack.AcceptedAtUnix = 9;
  ack.StartAtUnixMs = 1000;
  ack.Candidates = {{"stun", "udp_quic", "/ip4/203.0.113.1/udp/1/quic-v1/p2p/12D3"}};
  ack.Error = "no";
  EXPECT_EQ(ToJSON(ack).dump(),
            R"({"target_peer_id":"12D3","status":"rejected","accepted_at_unix":9,)"
            R"("start_at_unix_ms":1000,"candidates":[{"class":"stun","transport":"udp_quic",)"
            R"("address":"/ip4/203.0.113.1/udp/1/quic-v1/p2p/12D3"}],"error":"no"})");
  // A member of the wrong type fails the record.
  EXPECT_FALSE(FromJSON(nlohmann::ordered_json::parse(R"({"candidates":"x"})"), back));
}

TEST(Packets, EmptyMembersAreLeftOut) {
  struct Case {
    std::string name;
    std::string got, want;
  };
  // Each row pairs a nearly empty record with its exact text. Zero is not treated alike
  // everywhere: a store ack drops a zero time, while a direct-message ack keeps received_at_unix
  // and a completed file keeps file_size. The "all always" rows hold default records whose keys
  // must still be written.
  const std::vector<Case> cases = {
      {"store ack", wire(MailboxStoreAck{"m", "duplicate", 0, ""}),
       R"({"message_id":"m","status":"duplicate"})"},
      {"fetch", wire(MailboxFetch{"owner", 0, {}}), R"({"owner_fingerprint":"owner"})"},
      {"fetch response", wire(MailboxFetchResponse{"owner", {}, ""}),
       R"({"owner_fingerprint":"owner"})"},
      {"stored message", wire(MailboxStoredMessage{"m", "s", "r", 0, {}}),
       R"({"message_id":"m","sender_fingerprint":"s","recipient_fingerprint":"r"})"},
      {"fetch ack", wire(MailboxFetchAck{"owner", {}, {}}), R"({"owner_fingerprint":"owner"})"},
      {"lease auth, all always", wire(MailboxLeaseAuth{}),
       R"({"service_offer_id":"","lease_id":"","authorization_id":"","token":""})"},
      {"store", wire(MailboxStore{}), R"({})"},
      {"dm ack keeps its time", wire(DirectMessageAck{"m", "accepted", 0, ""}),
       R"({"message_id":"m","status":"accepted","received_at_unix":0})"},
      {"packet", wire(transport("direct_message")), R"({"version":1,"kind":"direct_message"})"},
      {"file accept", wire(FileTransferAccept{"t", "rejected", "", 0, 0, "no"}),
       R"({"transfer_id":"t","status":"rejected","error":"no"})"},
      {"file complete", wire(FileTransferComplete{"t", 0, "", ""}),
       R"({"transfer_id":"t","file_size":0,"sha256_hex":""})"},
      {"file request, all always", wire(FileTransferRequest{}),
       R"({"version":0,"transfer_id":"","requester_fingerprint":"","requested_offset":0,)"
       R"("requested_at_unix":0,"proof_mac":""})"},
      {"file chunk, all always", wire(FileTransferChunk{}),
       R"({"transfer_id":"","index":0,"offset":0,"plaintext_size":0,"nonce":"","ciphertext":""})"},
      {"file packet", wire(filePacket("file_chunk")), R"({"version":1,"kind":"file_chunk"})"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the loop reports the same source line for each
    // case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Packets, FullRecordsRoundTrip) {
  DirectMessageEnvelope envelope;
  envelope.Version = 1;
  envelope.Type = "direct_message";
  envelope.SenderFingerprint = "<s>";
  TransportPacket fetchResponse = transport("mailbox_fetch_response");
  fetchResponse.MailboxFetchResponseMember =
      MailboxFetchResponse{"owner", {MailboxStoredMessage{"m", "s", "r", 9, envelope}}, "e"};
  auto back = roundTrip(fetchResponse);
  // Stops the test here if the member is absent, because the lines below dereference it.
  ASSERT_TRUE(back.MailboxFetchResponseMember);
  ASSERT_EQ(back.MailboxFetchResponseMember->Messages.size(), 1u);
  EXPECT_EQ(back.MailboxFetchResponseMember->Messages[0].DirectMessage->SenderFingerprint, "<s>");
  EXPECT_NE(wire(fetchResponse).find(R"("sender_fingerprint":"\u003cs\u003e")"), std::string::npos);

  TransportPacket fetch = transport("mailbox_fetch");
  fetch.MailboxFetchMember = MailboxFetch{"owner", 32, MailboxLeaseAuth{"o", "l", "a", "t"}};
  EXPECT_EQ(roundTrip(fetch).MailboxFetchMember->LeaseAuth->Token, "t");

  TransportPacket store = transport("mailbox_store");
  store.MailboxStoreMember = MailboxStore{envelope};
  EXPECT_TRUE(roundTrip(store).MailboxStoreMember->DirectMessage);

  FileTransferPacket chunk = filePacket("file_chunk");
  // The numbers agree with each other: index 3 times a chunk size of 65536 gives the offset
  // 196608.
  chunk.Chunk = FileTransferChunk{"t", 3, 196608, 65536, "bm9uY2U", "Y2lwaGVy"};
  EXPECT_EQ(roundTrip(chunk).Chunk->Offset, 196608);
}

TEST(Packets, HolePunchMembersStayAsTheyTravel) {
  // later_key stands for a key the typed record does not know. Decoding through that record would
  // lose it, so an unchanged text shows that the packet keeps the member as raw JSON.
  const std::string text =
      R"({"version":1,"kind":"hole_punch_coordination","hole_punch_coordination":{"version":1,"strategy":"udp","later_key":[1,2]}})";
  TransportPacket p;
  ASSERT_TRUE(DecodeJSON(text, p));
  ASSERT_TRUE(p.HolePunchCoordination);
  EXPECT_FALSE(p.HolePunchCoordinationAck);
  EXPECT_EQ(wire(p), text);
}

TEST(Packets, NullMembersAreAbsentAndWrongTypesFail) {
  TransportPacket p;
  // A null member reads as absent rather than as an empty record, and an unknown key does not fail
  // the packet.
  ASSERT_TRUE(DecodeJSON(R"({"version":1,"kind":"x","mailbox_fetch":null,"unknown":5})", p));
  EXPECT_FALSE(p.MailboxFetchMember);
  TransportPacket bad;
  // The outer object reads well, since the member is first taken as raw JSON; the failure comes
  // from decoding the fetch record, whose limit must be a number, and has to reach the caller.
  auto r = DecodeJSON(R"({"version":1,"kind":"x","mailbox_fetch":{"limit":"many"}})", bad);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace norvex::protocol
