/*
 * Pins down how the packet codec cuts JSON values out of a byte stream and what the decoders and
 * builders accept and produce. Inputs are mostly compact JSON plus a newline, fed to a
 * PacketReader or framer in chunks of a chosen size, so the same bytes can arrive whole or in
 * pieces. The bound tests also count the bytes taken, since reading past a value or its bound
 * would eat into the next message. Error texts are compared exactly, so a reworded error fails
 * here.
 */
#include "norvex/connectivity/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "norvex/base/bytes.h"

namespace norvex::connectivity {
namespace {

using Json = nlohmann::ordered_json;

// A direct-message packet whose compact JSON is exactly size bytes long.
protocol::TransportPacket packetOfSize(size_t size) {
  protocol::TransportPacket p;
  p.Version = 1;
  p.Kind = "direct_message";
  p.DirectMessage.emplace();
  p.DirectMessage->Version = 1;
  p.DirectMessage->Type = "direct_message";
  // The size with an empty ciphertext. An 'A' needs no escaping and adds exactly one byte, so with
  // a base of 120 a size of 300 takes 180 of them. A size below the base would wrap the unsigned
  // subtraction.
  const size_t base = CanonicalJSON(ToJSON(p))->size();
  p.DirectMessage->Ciphertext = std::string(size - base, 'A');
  EXPECT_EQ(CanonicalJSON(ToJSON(p))->size(), size);
  return p;
}

std::string wire(const protocol::TransportPacket& p) { return *CanonicalJSON(ToJSON(p)) + "\n"; }

// A reader over text that counts the bytes it was asked for and handed out.
struct CountingInput {
  explicit CountingInput(std::string text, size_t chunk = 64 * 1024)
      : held(std::make_shared<std::string>(std::move(text))), chunk(chunk) {}
  // The returned reader captures this, so the CountingInput must stay alive and in place for as
  // long as the reader is used.
  PacketReader reader() {
    return PacketReader([this](std::span<uint8_t> buf) -> Result<size_t> {
      const size_t n = std::min({buf.size(), held->size() - handedOut, chunk});
      std::memcpy(buf.data(), held->data() + handedOut, n);
      handedOut += n;
      return n;
    });
  }
  std::shared_ptr<std::string> held;
  size_t chunk;
  size_t handedOut = 0;
};

TEST(DecodeBoundedJSON, ExactBoundIsReadAndOneByteMoreIsRefusedWithoutReadingPastTheBound) {
  {
    CountingInput in(wire(packetOfSize(kPacketReadBound)));
    auto reader = in.reader();
    auto p = decodeTransportPacket(reader, kPacketReadBound);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Kind, "direct_message");
    EXPECT_EQ(in.handedOut, size_t(kPacketReadBound));  // the newline stays unread
  }
  {
    // The closing brace is now byte kPacketReadBound + 1, so the object is still open when the
    // bound is reached. That gives unexpected EOF, and the count shows that the missing byte was
    // not fetched.
    CountingInput in(wire(packetOfSize(kPacketReadBound + 1)));
    auto reader = in.reader();
    auto p = decodeTransportPacket(reader, kPacketReadBound);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "unexpected EOF");
    EXPECT_TRUE(IsError(p.error(), ErrUnexpectedEOF));
    EXPECT_EQ(in.handedOut, size_t(kPacketReadBound));
  }
}

TEST(DecodeBoundedJSON, TwoMessagesInOneReadAreTakenOneByEachReader) {
  // 300 bytes of JSON and the newline make 301 bytes on the wire, the bound given to the first
  // decode below.
  protocol::TransportPacket first = packetOfSize(300);
  protocol::TransportPacket second;
  second.Version = 1;
  second.Kind = "direct_message_ack";
  second.DirectMessageAckMember = protocol::DirectMessageAck{"id", "accepted", 7, ""};
  const std::string both = wire(first) + wire(second);
  // One chunk with the whole text tests that bytes after the first value are not lost; chunks of 1
  // and 7 split tokens across reads.
  for (size_t chunk : {both.size(), size_t(1), size_t(7)}) {
    SCOPED_TRACE(chunk);
    auto reader = PacketReader::OverText(both, chunk);
    // The first reader's bound ends inside the second message: it takes only its own value.
    auto a = decodeTransportPacket(reader, 301);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Kind, "direct_message");
    // A bound of 0 does not mean zero bytes: a whole packet still decodes, starting where the
    // first one left off.
    auto b = decodeTransportPacket(reader, 0);
    ASSERT_TRUE(b) << b.error().Text();
    ASSERT_TRUE(b->DirectMessageAckMember);
    EXPECT_EQ(b->DirectMessageAckMember->ReceivedAtUnix, 7);
    // Only the last newline is left. Blanks with no value after them end in plain ErrEOF, which
    // tells a finished stream from a packet cut short.
    auto end = decodeTransportPacket(reader, 0);
    ASSERT_FALSE(end);
    EXPECT_TRUE(IsError(end.error(), ErrEOF));
  }
}

TEST(DecodeBoundedJSON, ScalarsAndStringsEndWhereTheirValueEnds) {
  // One reader serves all four values in turn, so a value that took a byte too many would spoil
  // the next. The quoted brace and bracket must not count as structure, and true is ended by the
  // end of input alone.
  auto reader = PacketReader::OverText("  42 \"a\\\"}\" [1,{\"x\":\"]\"}] true", 3);
  for (std::string_view want : {"42", "\"a\\\"}\"", "[1,{\"x\":\"]\"}]", "true"}) {
    auto v = readBoundedJSON(reader, 64);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*CanonicalJSON(*v), want);
  }
}

TEST(PacketFramer, WholeOnceTheValueEndsHoweverTheBytesArrive) {
  struct Case {
    std::string name;
    std::string text;
    bool whole;
  };
  // Another digit could still follow 123, so a bare number is whole only once a blank arrives,
  // while an object is whole at its last closing brace. In the object cut short two braces open
  // and one closes, which leaves the outer object open.
  const std::vector<Case> cases = {
      {"an object and its newline", "{\"kind\":\"direct_message\"}\n", true},
      {"an object without its newline", "{\"a\":[1,{\"b\":2}]}", true},
      {"brackets and an escaped quote inside strings", "{\"a\":\"}]\\\"{\"}", true},
      {"an object cut short", "{\"a\":{\"b\":1}", false},
      {"a string still open", "{\"a\":\"}", false},
      {"leading blanks only", "  \n\t", false},
      {"a bare number before its end", "123", false},
      {"a bare number and a blank", "123 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All at once, then a byte at a time: the framer keeps its place between runs.
    for (size_t chunk : {c.text.size(), size_t{1}}) {
      auto framer = newPacketFramer();
      bool whole = false;
      for (size_t i = 0; i < c.text.size() && !whole; i += std::max<size_t>(chunk, 1)) {
        whole = framer(AsBytes(std::string_view(c.text).substr(i, chunk)));
      }
      EXPECT_EQ(whole, c.whole) << "chunk " << chunk;
    }
  }
}

TEST(Decoders, RefuseBadInputWithTheirOwnTexts) {
  auto packet = [](Json j) { return *CanonicalJSON(j) + "\n"; };
  const Json fetchAck = {{"version", 1},
                         {"kind", "mailbox_fetch_ack"},
                         {"mailbox_fetch_ack", {{"owner_fingerprint", "  OwnerFP "}}}};
  struct Case {
    std::string name;
    std::string input;
    std::function<Result<void>(PacketReader&)> decode;
    std::string error;  // empty: decodes
  };
  // The decoders return different packet types; these wrappers drop the value and keep the error,
  // so that one table can hold them all.
  auto transport = [](PacketReader& r) -> Result<void> {
    auto p = decodeTransportPacket(r, 0);
    if (!p) return Fail(p.error());
    return {};
  };
  auto fetchResponse = [](PacketReader& r) -> Result<void> {
    auto p = decodeMailboxFetchResponse(r, kMailboxFetchResponseReadBound);
    if (!p) return Fail(p.error());
    return {};
  };
  // The inner lambda copies owner because it outlives this call: the table keeps it until the loop
  // runs.
  auto ackFor = [](std::string owner) {
    return [owner](PacketReader& r) -> Result<void> {
      auto p = decodeMailboxFetchAck(r, owner, kMailboxFetchAckReadBound);
      if (!p) return Fail(p.error());
      return {};
    };
  };
  auto fileRequest = [](PacketReader& r) -> Result<void> {
    auto p = decodeFileTransferRequest(r, 0);
    if (!p) return Fail(p.error());
    return {};
  };
  auto accept = [](PacketReader& r) -> Result<void> {
    auto p = decodeFileTransferAccept(r, "t1");
    if (!p) return Fail(p.error());
    return {};
  };
  const Json dm = {
      {"version", 1}, {"kind", "direct_message"}, {"direct_message", {{"version", 1}}}};
  Json v2 = dm;
  v2["version"] = 2;
  Json noVersion = dm;
  noVersion.erase("version");
  const Json request = {{"version", 1},
                        {"kind", "file_request"},
                        {"request", {{"version", 1}, {"transfer_id", "t1"}}}};
  Json requestV2 = request;
  requestV2["version"] = 2;
  const Json acceptOK = {{"version", 1},
                         {"kind", "file_accept"},
                         {"accept", {{"transfer_id", "t1"}, {"status", "accepted"}}}};
  Json acceptSpace = acceptOK;
  acceptSpace["accept"]["transfer_id"] = "t1 ";
  Json acceptV0 = acceptOK;
  acceptV0.erase("version");

  // In the row over its bound, the blanks use up the limit before a value starts, hence EOF and
  // not unexpected EOF; it also shows that the 0 passed by transport still sets a limit. A fetch
  // ack's owner is compared without regard to case or outer spaces, so "  OwnerFP " matches
  // ownerfp, while a file accept's transfer id must match exactly: "t1 " is refused for t1.
  const std::vector<Case> cases = {
      {"version 1", packet(dm), transport, ""},
      {"version 2", packet(v2), transport, "invalid transport packet version"},
      {"version absent", packet(noVersion), transport, "invalid transport packet version"},
      {"malformed JSON", "{\"version\":1,]\n", transport,
       "invalid character ']' looking for beginning of object key string"},
      {"wrong member type", "{\"version\":\"1\"}", transport,
       "json: cannot unmarshal string into Go struct field TransportPacket.version of type int"},
      {"over its bound", std::string(kPacketReadBound + 10, ' ') + packet(dm), transport, "EOF"},
      {"fetch response of another kind", packet(dm), fetchResponse,
       "invalid mailbox fetch response"},
      {"fetch response without member",
       packet({{"version", 1}, {"kind", "mailbox_fetch_response"}}), fetchResponse,
       "invalid mailbox fetch response"},
      {"fetch ack of another kind", packet(dm), ackFor("ownerfp"), "invalid mailbox fetch ack"},
      {"fetch ack owner in other case and spaces", packet(fetchAck), ackFor("ownerfp"), ""},
      {"fetch ack owner mismatch", packet(fetchAck), ackFor("otherfp"),
       "mailbox fetch ack owner mismatch"},
      {"file request", packet(request), fileRequest, ""},
      {"file request of version 2", packet(requestV2), fileRequest,
       "invalid file transfer request"},
      {"file request of another kind", packet(acceptOK), fileRequest,
       "invalid file transfer request"},
      {"file accept", packet(acceptOK), accept, ""},
      {"file accept of version 0", packet(acceptV0), accept,
       "invalid file transfer packet version"},
      {"file accept of another kind", packet(request), accept, "invalid file transfer accept"},
      {"file accept with a trailing space", packet(acceptSpace), accept,
       "file transfer accept mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = PacketReader::OverText(c.input);
    auto r = c.decode(reader);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(Builders, FetchAckCopiesWhatTheRequestCarries) {
  protocol::MailboxFetch bare;
  bare.OwnerFingerprint = "  owner  ";
  bare.Limit = 5;
  // Without ids and a lease the ack has no message_ids or lease_auth member at all, the owner
  // loses its outer spaces, and the request's Limit is not carried over.
  EXPECT_EQ(
      *CanonicalJSON(ToJSON(mailboxFetchAckPacket(bare, {}))),
      R"({"version":1,"kind":"mailbox_fetch_ack","mailbox_fetch_ack":{"owner_fingerprint":"owner"}})");

  protocol::MailboxFetch leased = bare;
  leased.LeaseAuth = protocol::MailboxLeaseAuth{"offer", "lease", "auth", "tok"};
  std::vector<std::string> ids = {"m1", "m2"};
  auto packet = mailboxFetchAckPacket(leased, ids);
  // Changing the sources after the build proves that the packet owns copies: m3 and the new token
  // must not show up in its JSON.
  ids.push_back("m3");
  leased.LeaseAuth->Token = "changed";
  EXPECT_EQ(
      *CanonicalJSON(ToJSON(packet)),
      R"({"version":1,"kind":"mailbox_fetch_ack","mailbox_fetch_ack":{"owner_fingerprint":"owner",)"
      R"("message_ids":["m1","m2"],"lease_auth":{"service_offer_id":"offer","lease_id":"lease",)"
      R"("authorization_id":"auth","token":"tok"}}})");
}

TEST(Builders, FilePacketsAreTrimmed) {
  EXPECT_EQ(
      *CanonicalJSON(ToJSON(fileTransferAcceptPacket(" t1 ", " accepted "))),
      R"({"version":1,"kind":"file_accept","accept":{"transfer_id":"t1","status":"accepted"}})");
  // A file_size of 0 is still written, but the last argument, blank once trimmed, leaves no member
  // behind.
  EXPECT_EQ(
      *CanonicalJSON(ToJSON(fileTransferCompletePacket(" t1 ", 0, " ab12 ", "  "))),
      R"({"version":1,"kind":"file_complete","complete":{"transfer_id":"t1","file_size":0,"sha256_hex":"ab12"}})");
}

}  // namespace
}  // namespace norvex::connectivity
