/*
 * Drives a running service over loopback streams and compares what a peer reads back with what the
 * service stored, counted, queued as events and logged. Tests seal envelopes with a profile or
 * assemble them by hand, wrap them in a transport packet and write them from a host that has no
 * profile. An accepted envelope is counted and turned into an event after its answer is written,
 * so checks that follow an answer poll. Refusals are recorded before the stream is reset and can
 * be read at once. Draining events removes them from the queue, so a test that polls must keep
 * what each drain returned.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/connectivity/delivery_test_util.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/invites/invites.h"
#include "norvex/logging/logging.h"

namespace norvex::connectivity {
namespace {

using fixtures::Node;
using fixtures::rawExchange;

// Bob receives on a clock of his own; Ann and Carol only seal envelopes, and a host of no
// profile writes them to Bob's direct-message protocol as any peer could.
struct InboundFixture : ::testing::Test {
  // Ann looks up her recipient's contact in her own store when she sends, so both pairs must be
  // introduced first. Bob and Carol stay strangers, which the contact-request test relies on.
  void SetUp() override {
    ASSERT_TRUE(messages::testing::Introduce(*ann.profile, *bob.profile));
    ASSERT_TRUE(messages::testing::Introduce(*ann.profile, *carol.profile));
  }
  // A failed count gives -1, which matches neither the 0 nor the 1 that tests compare with.
  int64_t stored() {
    auto n = messages::testing::CountRows(*bob.profile->Store, "messages");
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
  // Fails with the stream's error when Bob resets, or with the decoder's when the answer is not a
  // whole packet, so a test of a refusal can simply expect no value.
  Result<protocol::TransportPacket> send(std::string_view bytes) {
    auto answer = rawExchange(*sender, bob, bytes);
    if (!answer) return Fail(answer.error());
    PacketReader reader = PacketReader::OverText(*answer);
    return decodeTransportPacket(reader, kPacketReadBound);
  }

  // Declared before bob, whose node keeps a reference to it: members are destroyed in reverse
  // order, so the clock outlives the service that reads it.
  ManualClock clock{Time::Now()};
  Node ann{"ann", 0x11, nullptr};
  Node bob{"bob", 0x22, nullptr, clock};
  Node carol{"carol", 0x33, nullptr};
  // Its seed differs from those of the three profiles, so an envelope accepted from it shows that
  // a message is credited to the sender named in the envelope, not to the peer that opened the
  // stream.
  std::unique_ptr<p2p::host::Host> sender = p2p::host::fixtures::makeHost(0x44);
};

// Whichever step gives up, decoding or routing, the peer sees the same reset and no
// acknowledgement.
TEST_F(InboundFixture, BadInputIsResetWithoutAnAnswerAndLeavesNothing) {
  const auto message = ann.send(bob, "hi");
  auto packet = fixtures::directPacket(message.Envelope);
  // Works on a copy, so the valid packet stays as it is for the other cases. The versions tried, 0
  // and 2, lie on either side of the accepted 1.
  auto withVersion = [&](int v) {
    auto p = packet;
    p.Version = v;
    return fixtures::packetText(p);
  };
  // Only the envelope type differs from a message Bob would accept, so the reset comes from the
  // type alone.
  auto chunk = packet;
  chunk.DirectMessage->Type = "file_payload_chunk";
  protocol::TransportPacket ack;
  // Well formed and naming a real message: fine as an answer, but not as the packet that opens a
  // stream.
  ack.Version = 1;
  ack.Kind = "direct_message_ack";
  ack.DirectMessageAckMember = protocol::DirectMessageAck{message.MessageID, "accepted", 1, ""};
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"not JSON", "hello there\n"},
      {"version 0", withVersion(0)},
      {"version 2", withVersion(2)},
      {"an acknowledgement", fixtures::packetText(ack)},
      {"no envelope member", "{\"version\":1,\"kind\":\"direct_message\"}\n"},
      {"a payload chunk", fixtures::packetText(chunk)},
      {"nothing at all", ""},
  };
  // The cases run one after another against the same service, so each also shows that the reset
  // before it did not stop Bob from serving.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = rawExchange(*sender, bob, c.bytes);
    ASSERT_FALSE(answer) << *answer;
    // Asking for the reset error in particular keeps a failed connection or an expired deadline
    // from passing as a refusal.
    EXPECT_TRUE(IsError(answer.error(), p2p::host::ErrStreamReset)) << answer.error().Text();
  }
  EXPECT_EQ(stored(), 0);
  // No polling is needed: a handler counts and queues an event only after writing an answer, and
  // none of the cases got one.
  const auto state = bob.service->State();
  EXPECT_EQ(state.ReceivedMessages, 0);
  EXPECT_EQ(state.DuplicateMessages, 0);
  EXPECT_TRUE(bob.events().empty());
}

// The exchange blocks until Bob ends it, so it runs on its own thread while this one moves his
// clock. It leaves the sending side open, since closing it would end the input at once and never
// reach the wait.
TEST_F(InboundFixture, APeerThatSendsNothingIsResetWhenTheWaitEnds) {
  std::thread peer([&] {
    auto answer = rawExchange(*sender, bob, "", false);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(IsError(answer.error(), p2p::host::ErrStreamReset)) << answer.error().Text();
  });
  // The timer must be armed before time moves. If the clock advanced first, the wait would start
  // from the later time and 30 seconds in total would not end it.
  clock.WaitForTimers(1);
  clock.Advance(std::chrono::seconds(29));
  // At 29 seconds the timer is still pending; one more second fires it, which cancels the read and
  // makes the handler reset the stream.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(std::chrono::seconds(1));
  peer.join();
  EXPECT_EQ(stored(), 0);
}

// The same sealed bytes are sent twice. The first takes the full path of store, answer, event and
// receive count; the second is recognised by the domain and ends at the duplicate count.
TEST_F(InboundFixture, AcceptedOnceThenDuplicateWithOneEvent) {
  const auto message = ann.send(bob, "once");
  const std::string text = fixtures::packetText(fixtures::directPacket(message.Envelope));
  auto first = send(text);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->DirectMessageAckMember);
  EXPECT_EQ(first->DirectMessageAckMember->Status, "accepted");
  EXPECT_EQ(first->DirectMessageAckMember->MessageID, message.MessageID);
  // Exact equality holds because the time comes from Bob's manual clock, which this test never
  // moves.
  EXPECT_EQ(first->DirectMessageAckMember->ReceivedAtUnix, clock.Now().Unix());
  auto second = send(text);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->DirectMessageAckMember->Status, "duplicate");
  EXPECT_EQ(stored(), 1);
  // The handler appends the event before it counts the receive, so once both counters read 1 the
  // event is in the queue and the drain below can expect exactly one.
  ASSERT_TRUE(fixtures::eventually([&] {
    const auto s = bob.service->State();
    return s.ReceivedMessages == 1 && s.DuplicateMessages == 1;
  }));
  const auto state = bob.service->State();
  EXPECT_EQ(state.LastReceivedFrom, ann.fingerprint());
  const auto events = bob.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, kEventDirectMessageReceived);
  EXPECT_EQ(events[0].Message.BodyPlaintext, "once");
  EXPECT_EQ(events[0].Contact.Fingerprint, ann.fingerprint());
}

// The recipient check belongs to the message domain. Its error is neither a store failure nor a
// cancellation or deadline, so its text reaches the sender unchanged, and the acknowledgement
// still carries the id computed from the envelope.
TEST_F(InboundFixture, AMessageForSomebodyElseIsRejectedWithTheDomainsText) {
  const auto forCarol = ann.send(carol, "not for bob");
  auto answer = send(fixtures::packetText(fixtures::directPacket(forCarol.Envelope)));
  ASSERT_TRUE(answer) << answer.error().Text();
  const auto& ack = *answer->DirectMessageAckMember;
  EXPECT_EQ(ack.Status, "rejected");
  EXPECT_EQ(ack.MessageID, forCarol.MessageID);
  EXPECT_EQ(ack.Error,
            Sprintf("message recipient %s does not match local identity", carol.fingerprint()));
  EXPECT_EQ(bob.service->State().ReceivedMessages, 0);
  EXPECT_TRUE(bob.events().empty());
}

// Dropping a table makes Bob's receive fail inside the store, while Ann's own store still works.
// The peer reads a fixed sentence; the underlying error goes to Bob's log only.
TEST_F(InboundFixture, AStoreFailureIsAFixedTextForThePeer) {
  ASSERT_TRUE(bob.profile->Store->Exec(kCtx, "DROP TABLE message_delivery"));
  const auto message = ann.send(bob, "lost");
  auto answer = send(fixtures::packetText(fixtures::directPacket(message.Envelope)));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->DirectMessageAckMember->Status, "rejected");
  EXPECT_EQ(answer->DirectMessageAckMember->Error, "receiver failed to store envelope");
}

// Receiving runs under a background context, so the reset cannot undo the store step. The answer
// then cannot be written, and the handler returns before the event and the count.
TEST_F(InboundFixture, ASenderGoneBeforeTheAnswerLeavesTheMessageStoredAndUncounted) {
  const auto message = ann.send(bob, "in flight");
  const std::string text = fixtures::packetText(fixtures::directPacket(message.Envelope));
  ASSERT_TRUE(sender->Connect(kCtx, bob.host->ID(), bob.host->ListenAddrs()));
  {
    // Bob's store is busy, so his handler waits inside the domain while the sender leaves.
    auto busy = bob.profile->Store->Begin(kCtx);
    // This open transaction holds Bob's handler at the store until the rollback.
    ASSERT_TRUE(busy);
    auto stream = sender->NewStream(kCtx, bob.host->ID(), kProtocolDM);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->Write(AsBytes(text)));
    ASSERT_TRUE(stream->CloseWrite());
    // Gives Bob time to read the packet and enter the domain. A reset that came before the packet
    // was read would leave nothing to store.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(stream->Reset());
    // Gives the reset time to reach Bob while his handler is still held. Otherwise the answer
    // might be written after all and the message counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(busy->Rollback());
  }
  // The limit is in real time, because Bob's own clock is manual and stands still here.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (stored() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(stored(), 1);
  EXPECT_EQ(bob.service->State().ReceivedMessages, 0);
  EXPECT_TRUE(bob.events().empty());
  // The retry is how the sender learns that the message had arrived: the row is already there, so
  // the answer is "duplicate".
  auto resent = send(text);
  ASSERT_TRUE(resent) << resent.error().Text();
  EXPECT_EQ(resent->DirectMessageAckMember->Status, "duplicate");
}

// Stand-ins for the channel, file-offer and receipt services until those exist: each answers
// from a script and counts its calls.
struct FakeReceivers final : ChannelEnvelopeReceiver, FileOfferReceiver, ReceiptApplier {
  // Guards refusal and seen, since the service calls the fakes while serving streams and the test
  // thread sets the refusal.
  std::mutex mu;
  // While set, the three envelope entry points fail with it before they look at the nonce, so a
  // refused envelope is not remembered as seen.
  std::optional<Error> refusal;
  // One set serves all three receivers, so envelopes meant to count as new need nonces of their
  // own even when their types differ.
  std::set<std::string> seen;
  void Refuse(Error err) {
    std::lock_guard lock(mu);
    refusal = std::move(err);
  }
  std::optional<Error> refuse() {
    std::lock_guard lock(mu);
    return refusal;
  }
  // True the first time a nonce is seen. With nonce "file_offer", the first call inserts it and
  // gives Duplicate = false; the second finds it and gives Duplicate = true.
  bool once(const protocol::DirectMessageEnvelope& e) {
    std::lock_guard lock(mu);
    return seen.insert(e.Nonce).second;
  }
  Result<ReceivedChannelEnvelope> ReceiveEnvelope(
      const Context&, const records::LocalIdentity&,
      const protocol::DirectMessageEnvelope& e) override {
    if (auto err = refuse()) return Fail(*err);
    ReceivedChannelEnvelope r;
    r.Channel.ID = "ch1";
    r.Message.SenderFingerprint = e.SenderFingerprint;
    // One recipient is needed, because the service skips the relay when this list is empty.
    r.RebroadcastRecipients.resize(1);
    r.RebroadcastRecipients[0].Fingerprint = "member";
    r.Duplicate = !once(e);
    return r;
  }
  Result<ReceivedFileOffer> ReceiveOffer(const Context&, const records::LocalIdentity&,
                                         const protocol::DirectMessageEnvelope& e) override {
    if (auto err = refuse()) return Fail(*err);
    ReceivedFileOffer r;
    r.Transfer.TransferID = "t1";
    r.Contact.Fingerprint = e.SenderFingerprint;
    r.Duplicate = !once(e);
    return r;
  }
  // An unknown id is a success holding no record, not an error. The scripted refusal does not
  // apply here.
  Result<std::optional<FileTransferRecord>> LookupByOfferMessageID(const Context&,
                                                                   std::string_view id) override {
    if (id != "offer-1") return std::optional<FileTransferRecord>();
    FileTransferRecord t;
    t.TransferID = "t1";
    t.Direction = "inbound";
    // The same fingerprint that envelopeOf uses as sender; the test expects it as the contact of
    // the update event.
    t.SenderFingerprint = std::string(32, 'a');
    return std::optional<FileTransferRecord>(t);
  }
  Result<ReceivedReceipt> ApplyEnvelope(const Context&, const records::LocalIdentity&,
                                        const protocol::DirectMessageEnvelope& e) override {
    if (auto err = refuse()) return Fail(*err);
    ReceivedReceipt r;
    // This target type keeps the service from retrying channel copies, which it does only for the
    // channel refresh and channel transition targets.
    r.Applied.TargetType = "direct_message";
    r.Applied.Message.MessageID = "m1";
    r.Applied.Message.RecipientFingerprint = e.SenderFingerprint;
    r.Duplicate = !once(e);
    return r;
  }
};

// Nothing is sealed or signed: the fakes read only the sender and the nonce, and a refusal needs
// only the type.
protocol::DirectMessageEnvelope envelopeOf(std::string type, std::string nonce) {
  protocol::DirectMessageEnvelope e;
  e.Version = 1;
  e.Type = std::move(type);
  e.SenderFingerprint = std::string(32, 'a');
  e.RecipientFingerprint = std::string(32, 'b');
  e.CreatedAtUnix = 1;
  e.Nonce = std::move(nonce);
  e.Ciphertext = "c";
  e.Signature = "s";
  return e;
}

// Each type is sent twice to its fake owner: the first must give one event of the matching kind,
// the second only a "duplicate" answer.
TEST_F(InboundFixture, TheOtherEnvelopeTypesGoToTheirOwnersAndCountOnce) {
  FakeReceivers fakes;
  bob.service->ConfigureInboundReceivers({&fakes, &fakes, &fakes});
  std::promise<void> answered;
  std::shared_future<void> answeredFuture = answered.get_future().share();
  std::atomic<int> forwarded = 0;
  std::atomic<bool> forwardedAfterAnswer = false;
  bob.service->configureChannelForwarder([&](const Context&, const ReceivedChannelEnvelope& r) {
    ASSERT_EQ(r.RebroadcastRecipients.size(), 1u);
    EXPECT_EQ(r.RebroadcastRecipients[0].Fingerprint, "member");
    // Proves the order of answer and relay. The promise is fulfilled once the sender has read its
    // answer, so a service that relayed first would hold the answer back, and this wait would time
    // out and store false.
    forwardedAfterAnswer =
        answeredFuture.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    ++forwarded;
  });
  struct Case {
    std::string type;
    std::string_view event;
  };
  const std::vector<Case> cases = {
      {"channel_transport", kEventChannelMessageReceived},
      {"file_offer", kEventFileTransferReceived},
      {"delivery_receipt", kEventDirectMessageDeliveryUpdated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto e = envelopeOf(c.type, c.type);
    const std::string text = fixtures::packetText(fixtures::directPacket(e));
    auto first = send(text);
    // Only the channel type is relayed, and a promise may be fulfilled only once, hence the check
    // on the type.
    if (c.type == "channel_transport") answered.set_value();
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(first->DirectMessageAckMember->Status, "accepted");
    EXPECT_EQ(first->DirectMessageAckMember->MessageID, *messages::MessageID(e));
    auto second = send(text);
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_EQ(second->DirectMessageAckMember->Status, "duplicate");
    std::vector<Event> events;
    ASSERT_TRUE(fixtures::eventually([&] {
      // Each poll empties the queue, so the events are gathered across polls instead of being read
      // again afterwards.
      for (auto& e : bob.events()) events.push_back(std::move(e));
      return !events.empty();
    }));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, c.event);
  }
  // Two channel envelopes were sent but one is relayed, as the handler returns on a duplicate
  // before it reaches the forwarder.
  EXPECT_TRUE(fixtures::eventually([&] { return forwarded.load() == 1; }));
  EXPECT_TRUE(forwardedAfterAnswer.load());
  ASSERT_TRUE(
      fixtures::eventually([&] { return bob.service->State().ChannelDuplicateMessages == 1; }));
  const auto state = bob.service->State();
  EXPECT_EQ(state.ChannelReceivedMessages, 1);
  EXPECT_EQ(state.ChannelDuplicateMessages, 1);
  // Channel messages have counters of their own, and file offers and receipts leave the
  // direct-message count alone.
  EXPECT_EQ(state.ReceivedMessages, 0);

  // A refusal reaches the sender as the owner's text; a store failure as the fixed one.
  fakes.Refuse(NewError("not a member of this channel"));
  auto refused = send(fixtures::packetText(fixtures::directPacket(envelopeOf("file_offer", "x"))));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->DirectMessageAckMember->Status, "rejected");
  EXPECT_EQ(refused->DirectMessageAckMember->Error, "not a member of this channel");
  // The store error lies under another message, as a domain would wrap it; it must still be
  // recognised, or the peer would read the inner text.
  fakes.Refuse(Errorf("insert transfer: %w", WrapError("disk I/O error", {sqlite::ErrStore})));
  refused = send(fixtures::packetText(fixtures::directPacket(envelopeOf("delivery_receipt", "y"))));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->DirectMessageAckMember->Error, "receiver failed to store envelope");
  // The application's notice after a mailbox deposit of an offer.
  bob.service->NotifyFileTransferUpdateByOfferMessageID(kCtx, "unknown");
  EXPECT_TRUE(bob.events().empty());
  // Called directly and not through a stream, so the event is queued by the time the call returns
  // and no polling is needed.
  bob.service->NotifyFileTransferUpdateByOfferMessageID(kCtx, "offer-1");
  const auto notified = bob.events();
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].Type, kEventFileTransferUpdated);
  EXPECT_EQ(notified[0].Contact.Fingerprint, std::string(32, 'a'));
  // Shared-library envelopes wait for their handler: refused without an answer.
  auto library = rawExchange(
      *sender, bob, fixtures::packetText(fixtures::directPacket(envelopeOf("library_query", "z"))));
  EXPECT_FALSE(library);
}

// A raw stream of protocol from host to bob with text written and the sending side closed:
// what comes back, or the error that ended the read.
Result<std::string> exchangeOn(p2p::host::Host& from, const fixtures::Node& to,
                               std::string_view protocol, std::string_view text) {
  if (auto r = from.Connect(kCtx, to.host->ID(), to.host->ListenAddrs()); !r) {
    return Fail(r.error());
  }
  // Opening the stream and the reads and writes after it are each limited to five seconds, so a
  // silent service fails the test instead of hanging it.
  auto stream =
      from.NewStream(p2p::host::fixtures::within(std::chrono::seconds(5)), to.host->ID(), protocol);
  if (!stream) return Fail(stream.error());
  (void)stream->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (auto w = stream->Write(AsBytes(text)); !w) return Fail(w.error());
  (void)stream->CloseWrite();
  std::string out;
  std::vector<uint8_t> buf(4096);
  // A read of zero bytes is the orderly end and returns the text gathered so far; a reset arrives
  // as an error and discards it.
  for (;;) {
    auto n = stream->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// No receivers are configured in this test, so even channel_transport, a type the service has a
// handler for, has no route.
TEST_F(InboundFixture, WhatNothingIsRoutedForIsResetCountedAndLoggedOncePerPeer) {
  const std::string logPath =
      ::testing::TempDir() + "refusals-" + std::to_string(::getpid()) + ".log";
  // The log lines are counted exactly below, so a file left from an earlier run must not remain.
  std::filesystem::remove(logPath);
  auto opened = logging::New("info", logPath);
  ASSERT_TRUE(opened) << opened.error().Text();
  bob.service->ConfigureLogger(opened->logger);
  auto second = p2p::host::fixtures::makeHost(0x45);
  const std::string coordination =
      R"({"version":1,"kind":"hole_punch_coordination","hole_punch_coordination":{"version":1}})"
      "\n";
  // A type far longer than a name is shown, cut inside a two-byte character.
  const std::string longType = std::string(63, 't') + "\u00e9" + std::string(200, 'x');
  struct Case {
    std::string name;
    std::string_view protocol;
    std::string text;
    // The key expected in InboundRefused: the kind of route, a space and the shown name. For the
    // long type the cut starts at byte 64, the second byte of the accented character, and steps
    // back to 63, leaving just the 63 letters.
    std::string counted;
  };
  const std::vector<Case> cases = {
      {"a library query", kProtocolDM,
       fixtures::packetText(fixtures::directPacket(envelopeOf("library_query", "q"))),
       "envelope library_query"},
      {"a library result", kProtocolDM,
       fixtures::packetText(fixtures::directPacket(envelopeOf("library_result", "r"))),
       "envelope library_result"},
      {"a channel message without its owner", kProtocolDM,
       fixtures::packetText(fixtures::directPacket(envelopeOf("channel_transport", "c"))),
       "envelope channel_transport"},
      {"an unknown type, long", kProtocolDM,
       fixtures::packetText(fixtures::directPacket(envelopeOf(longType, "l"))),
       "envelope " + std::string(63, 't')},
      {"a hole-punch coordination", kProtocolDM, coordination, "packet hole_punch_coordination"},
      {"a file request", kProtocolFile, "{\"version\":1,\"kind\":\"file_request\"}\n",
       "protocol /norvex/file/1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first host sends twice and the second once, which separates the two records: three
    // refusals counted per name, but only two logged.
    for (p2p::host::Host* from : {sender.get(), sender.get(), second.get()}) {
      auto answer = exchangeOn(*from, bob, c.protocol, c.text);
      ASSERT_FALSE(answer) << *answer;
      EXPECT_TRUE(IsError(answer.error(), p2p::host::ErrStreamReset)) << answer.error().Text();
    }
  }
  const auto state = bob.service->State();
  // Six names stay well below the cap of 64, so none is folded into "(other)".
  ASSERT_EQ(state.InboundRefused.size(), cases.size());
  for (const auto& c : cases) EXPECT_EQ(state.InboundRefused.at(c.counted), 3) << c.counted;
  EXPECT_EQ(stored(), 0);
  EXPECT_TRUE(bob.events().empty());
  EXPECT_EQ(ToJSON(state)["inbound_refused"]["packet hole_punch_coordination"], 3);

  // One line per peer and name, with both.
  ASSERT_TRUE(opened->closer.Close());
  // Read only after the logger was closed, so that its lines are in the file.
  std::ifstream log(logPath);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(log, line);) {
    // With exceptions off, a line that is not JSON gives a discarded value, which is not an object
    // and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "").starts_with("inbound stream refused")) {
      lines.push_back(j);
    }
  }
  // Two peers times six names makes 12 lines; the first host's repeat adds none.
  ASSERT_EQ(lines.size(), 2 * cases.size());
  std::set<std::pair<std::string, std::string>> logged;
  for (const auto& j : lines) {
    logged.emplace(j.value("peer", ""), j.value("route", "") + " " + j.value("name", ""));
  }
  for (const auto& c : cases) {
    for (p2p::host::Host* from : {sender.get(), second.get()}) {
      EXPECT_TRUE(logged.contains({from->ID().String(), c.counted})) << c.counted;
    }
  }
  std::filesystem::remove(logPath);
}

// Routes can be added and removed while the service runs, and each change applies to the streams
// that follow.
TEST_F(InboundFixture, ALaterPackageRoutesItsEnvelopesAndProtocolsWithoutTheService) {
  // An envelope type routed from outside answers on the stream like the service's own.
  bob.service->Routes().RouteEnvelope(
      "library_query", [](p2p::host::Stream& stream, const protocol::DirectMessageEnvelope& e) {
        protocol::TransportPacket ack;
        // The nonce is returned as the message id, so the check below can tell this handler's
        // answer from one the service would compute.
        ack.Version = 1;
        ack.Kind = "direct_message_ack";
        ack.DirectMessageAckMember = protocol::DirectMessageAck{e.Nonce, "accepted", 1, ""};
        (void)writeJSONToStream(stream, ack, true);
      });
  const std::string query =
      fixtures::packetText(fixtures::directPacket(envelopeOf("library_query", "n1")));
  auto answered = send(query);
  ASSERT_TRUE(answered) << answered.error().Text();
  EXPECT_EQ(answered->DirectMessageAckMember->MessageID, "n1");
  // Routed away again, the type is refused.
  bob.service->Routes().RouteEnvelope("library_query", nullptr);
  EXPECT_FALSE(send(query));
  // The count is 1, not 2: the query answered while the route stood was never a refusal.
  EXPECT_EQ(bob.service->State().InboundRefused.at("envelope library_query"), 1);

  // A protocol of its own is served on the host, its first packet there when the route runs.
  constexpr std::string_view kOwn = "/norvex/test-exchange/1.0.0";
  // A protocol route owns its stream and must close or reset it itself. The envelope route above
  // only borrows one, which the service closes afterwards.
  bob.service->Routes().RouteProtocol(std::string(kOwn), [](p2p::host::Stream stream) {
    auto reader = PacketReader::OverStream(stream);
    auto packet = readBoundedJSON(reader, kPacketReadBound);
    if (!packet) {
      (void)stream.Reset();
      return;
    }
    (void)writeJSONToStream(stream, nlohmann::ordered_json{{"echo", *packet}}, true);
    (void)stream.Close();
  });
  auto echoed = exchangeOn(*sender, bob, kOwn, "{\"a\":1}\n");
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_EQ(*echoed, "{\"echo\":{\"a\":1}}\n");
  // The host keeps running, so the failure that follows shows that closing the service also ends
  // the protocols routed through it.
  bob.service->Close();
  EXPECT_FALSE(exchangeOn(*sender, bob, kOwn, "{}\n"));
}

TEST_F(InboundFixture, AContactRequestTwiceIsOneEventAndOneReceive) {
  auto invite =
      invites::GenerateDirectMessageStringWithBootstrap(Duration(0), {}, carol.profile->Identity);
  ASSERT_TRUE(invite);
  // Carol asks Bob, whom she knows and who does not know her yet.
  ASSERT_TRUE(messages::testing::AddContact(*carol.profile, *bob.profile));
  // Building the request needs Bob's contact from Carol's store, so AddContact has to come first.
  auto bobForCarol = messages::GetConversationContact(kCtx, *carol.profile->Store,
                                                      carol.profile->StorageKey, bob.fingerprint());
  ASSERT_TRUE(bobForCarol) << bobForCarol.error().Text();
  auto request = contactrequests::Service(*carol.profile->Store, carol.profile->StorageKey)
                     .CreateOutbound(kCtx, carol.profile->Identity, *bobForCarol, *invite, "hi");
  ASSERT_TRUE(request) << request.error().Text();
  const std::string text = fixtures::packetText(fixtures::directPacket(request->Envelope));
  auto first = send(text);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->DirectMessageAckMember->Status, "accepted")
      << first->DirectMessageAckMember->Error;
  auto second = send(text);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->DirectMessageAckMember->Status, "duplicate");
  // The event is appended before the receive is counted, so it can be drained as soon as the count
  // reads 1.
  ASSERT_TRUE(fixtures::eventually([&] { return bob.service->State().ReceivedMessages == 1; }));
  const auto events = bob.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, kEventContactRequestReceived);
  EXPECT_EQ(events[0].ContactRequest.PeerFingerprint, carol.fingerprint());
  const auto state = bob.service->State();
  EXPECT_EQ(state.ReceivedMessages, 1);
  // A repeated contact request is answered "duplicate" but not added to this counter, unlike a
  // repeated direct message.
  EXPECT_EQ(state.DuplicateMessages, 0);
  EXPECT_EQ(state.LastReceivedFrom, carol.fingerprint());
}

}  // namespace
}  // namespace norvex::connectivity
