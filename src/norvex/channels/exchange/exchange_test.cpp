#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/body_sealing.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/channels/exchange/exchange_test_util.h"
#include "norvex/channels/exchange/inbound.h"
#include "norvex/channels/exchange/invite_test_util.h"
#include "norvex/channels/exchange/outbound.h"
#include "norvex/channels/members.h"
#include "norvex/contacts/contacts.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/messages/messages_test_util.h"

namespace norvex::exchange {
namespace {

using testing::flip;

using messages::testing::Profile;
using protocol::ChannelTransportMessage;
using protocol::DirectMessageEnvelope;

channels::Service channelsOf(const Profile& p) { return channels::Service(*p.Store, p.StorageKey); }
contacts::Service contactsOf(const Profile& p) { return contacts::New(*p.Store, p.StorageKey); }

// Owner O with members A and B, and C, a contact of everyone outside the channel: real stores,
// real identities. The members' copies of the channel are written as an accepted invite would.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [slot, name, seed] : {std::tuple{&o_, "Owner", 0x41},
                                    {&a_, "Ann", 0x42},
                                    {&b_, "Bob", 0x43},
                                    {&c_, "Cat", 0x44}}) {
      auto p = messages::testing::OpenProfile(name, static_cast<uint8_t>(seed));
      ASSERT_TRUE(p) << errorText(p);
      *slot = std::move(*p);
    }
    for (Profile* p : {a_.get(), b_.get(), c_.get()}) {
      ASSERT_TRUE(messages::testing::Introduce(*o_, *p));
    }
    ASSERT_TRUE(messages::testing::Introduce(*c_, *a_));
    auto created = channelsOf(*o_).Create(kCtx, "dev", "", o_->Identity);
    ASSERT_TRUE(created) << errorText(created);
    channelID_ = created->ID;
    for (Profile* p : {a_.get(), b_.get()}) {
      auto added = channelsOf(*o_).AddMember(kCtx, channelID_, o_->Identity,
                                             contact(*o_, p->Identity.Fingerprint));
      ASSERT_TRUE(added) << errorText(added);
    }
    for (Profile* p : {a_.get(), b_.get()}) copyChannelTo(*p);
  }

  records::Contact contact(const Profile& holder, const std::string& fingerprint) {
    auto c = contactsOf(holder).Lookup(kCtx, fingerprint);
    EXPECT_TRUE(c) << errorText(c);
    return c ? *c : records::Contact{};
  }

  void copyChannelTo(Profile& member) {
    auto owner = channelsOf(*o_).lookupWithMetadata(kCtx, channelID_);
    ASSERT_TRUE(owner) << errorText(owner);
    auto [channel, metadata] = *owner;
    channel.Role = metadata.Role = "member";
    ASSERT_TRUE(channelsOf(member).save(kCtx, channel, metadata));
    auto roster = channels::ListMembers(channelsOf(*o_), kCtx, channelID_);
    ASSERT_TRUE(roster) << errorText(roster);
    for (const channels::Member& m : roster->second) {
      ASSERT_TRUE(channels::upsertMember(channelsOf(member), kCtx, channelID_, m));
    }
  }

  // The user's message stored and prepared on from.
  PreparedTransport send(Profile& from, const std::string& text, const std::string& channel = "") {
    const std::string ref = channel.empty() ? channelID_ : channel;
    auto stored = channelsOf(from).SendMessage(kCtx, ref, text, from.Identity);
    EXPECT_TRUE(stored) << errorText(stored);
    auto prepared = PrepareTransportMessage(channelsOf(from), kCtx, ref, from.Identity,
                                            stored ? stored->first : channels::Message{});
    EXPECT_TRUE(prepared) << errorText(prepared);
    return prepared ? *prepared : PreparedTransport{};
  }

  DirectMessageEnvelope seal(const Profile& from, const Profile& to,
                             const ChannelTransportMessage& m) {
    auto e = SealTransportEnvelope(from.Identity, contact(from, to.Identity.Fingerprint), m);
    EXPECT_TRUE(e) << errorText(e);
    return e ? *e : DirectMessageEnvelope{};
  }

  Result<ReceivedTransport> receive(const Profile& at, const DirectMessageEnvelope& e) {
    return ReceiveEnvelope(channelsOf(at), contactsOf(at), kCtx, at.Identity, e);
  }

  std::vector<std::string> fingerprints(const std::vector<records::Contact>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.Fingerprint);
    return out;
  }

  int64_t count(const Profile& p, const std::string& sql) {
    auto row = p.Store->QueryRow(kCtx, sql);
    int64_t n = -1;
    if (row) {
      EXPECT_TRUE(row->Scan(n));
    }
    return n;
  }

  // Everything a refused receipt must leave alone.
  std::string channelState(const Profile& p) {
    std::string out;
    for (const char* sql :
         {"SELECT COUNT(*) FROM channel_messages", "SELECT COUNT(*) FROM channel_message_index"}) {
      out += std::to_string(count(p, sql)) + ",";
    }
    auto row =
        p.Store->QueryRow(kCtx, "SELECT group_concat(metadata_json, '|') FROM channel_state");
    std::string json;
    if (row) {
      EXPECT_TRUE(row->Scan(json));
    }
    return out + json;
  }

  std::unique_ptr<Profile> o_, a_, b_, c_;
  std::string channelID_;
};

TEST_F(ExchangeTest, MemberMessageIsRelayedThroughTheOwner) {
  PreparedTransport sent = send(*a_, "hello from ann");
  EXPECT_EQ(fingerprints(sent.Recipients), std::vector<std::string>{o_->Identity.Fingerprint});
  EXPECT_EQ(sent.Message.BodyKeyBoxes.size(), 2u);  // the owner and Bob

  auto atOwner = receive(*o_, seal(*a_, *o_, sent.Message));
  ASSERT_TRUE(atOwner) << errorText(atOwner);
  EXPECT_FALSE(atOwner->Duplicate);
  EXPECT_EQ(atOwner->Message.BodyPlaintext, "hello from ann");
  EXPECT_EQ(atOwner->Payload, sent.Message);
  EXPECT_EQ(fingerprints(atOwner->RebroadcastRecipients),
            std::vector<std::string>{b_->Identity.Fingerprint});

  // The owner tracks, seals and marks each relay.
  const channels::Service owner = channelsOf(*o_);
  auto rows = TrackOutbound(owner, kCtx, atOwner->RebroadcastRecipients, atOwner->Payload);
  ASSERT_TRUE(rows) << errorText(rows);
  ASSERT_EQ(rows->size(), 1u);
  const std::string id = rows->front().DeliveryID;
  ASSERT_TRUE(RecordDeliveryAttempt(owner, kCtx, id, Time::Now()));
  DirectMessageEnvelope relay = seal(*o_, *b_, rows->front().Payload);
  ASSERT_TRUE(SetTransportMessageID(owner, kCtx, id, *crypto::MessageID(relay)));
  auto atBob = receive(*b_, relay);
  ASSERT_TRUE(atBob) << errorText(atBob);
  EXPECT_EQ(atBob->Payload, sent.Message);  // the very record Ann signed
  EXPECT_EQ(atBob->Message.BodyPlaintext, "hello from ann");
  EXPECT_EQ(atBob->Message.SenderFingerprint, a_->Identity.Fingerprint);
  EXPECT_TRUE(atBob->RebroadcastRecipients.empty());
  ASSERT_TRUE(MarkDeliveredVia(owner, kCtx, id, Time::Now(), kDeliveredViaDirectAck));
  EXPECT_EQ(LookupDelivery(owner, kCtx, id)->value().State, "delivered");

  // A second copy is a duplicate, and a member's copy relayed by another member is refused.
  auto again = receive(*b_, seal(*o_, *b_, sent.Message));
  ASSERT_TRUE(again) << errorText(again);
  EXPECT_TRUE(again->Duplicate);
  EXPECT_EQ(again->Message.ID, atBob->Message.ID);
  EXPECT_EQ(errorText(receive(*o_, seal(*b_, *o_, sent.Message))),
            "channel transport hop sender mismatch expected logical sender " +
                a_->Identity.Fingerprint + " got " + b_->Identity.Fingerprint);
}

TEST_F(ExchangeTest, OwnerMessagesBlankBodiesAndSoloChannels) {
  for (const std::string& text : {std::string("from the owner"), std::string(" \t ")}) {
    SCOPED_TRACE(text);
    PreparedTransport sent = send(*o_, text);
    EXPECT_EQ(fingerprints(sent.Recipients).size(), 2u);
    EXPECT_EQ(sent.Message.BodyCiphertext.empty(), TrimSpace(text).empty());
    for (Profile* member : {a_.get(), b_.get()}) {
      auto got = receive(*member, seal(*o_, *member, sent.Message));
      ASSERT_TRUE(got) << errorText(got);
      EXPECT_EQ(got->Message.BodyPlaintext, text);
    }
  }
  auto solo = channelsOf(*o_).Create(kCtx, "solo", "", o_->Identity);
  ASSERT_TRUE(solo) << errorText(solo);
  PreparedTransport alone = send(*o_, "just me", solo->ID);
  EXPECT_TRUE(alone.Recipients.empty());
  EXPECT_FALSE(alone.Message.BodyCiphertext.empty());
  EXPECT_TRUE(alone.Message.BodyKeyBoxes.empty());
}

// Cat, outside the channel, forges a newer generation: nobody's channel changes.
TEST_F(ExchangeTest, OutsiderCannotAnnounceGenerations) {
  auto meta = channelsOf(*a_).lookupWithMetadata(kCtx, channelID_);
  ASSERT_TRUE(meta);
  ChannelTransportMessage forged;
  forged.Version = 1;
  forged.Kind = "channel_message";
  forged.MessageID = "f0f0";
  forged.ChannelID = channelID_;
  forged.ChannelName = "dev";
  forged.ChannelKeyHint = "ffffffffffffffff";
  forged.ChannelKeyVersion = meta->first.KeyVersion + 1000;
  forged.ChannelMemberVersion = meta->first.MemberVersion + 1000;
  forged.ChannelMemberHash = std::string(64, 'f');
  forged.OwnerFingerprint = o_->Identity.Fingerprint;
  forged.SenderFingerprint = c_->Identity.Fingerprint;
  forged.SenderLabel = "Cat";
  forged.BodyPlaintext = "";
  forged.CreatedAtUnix = 1;
  forged.SenderSignature = *signTransportPayload(c_->Identity, forged);
  for (Profile* target : {a_.get(), o_.get()}) {
    const std::string before = channelState(*target);
    auto r = receive(*target, seal(*c_, *target, forged));
    EXPECT_NE(errorText(r).find("channel transport key version mismatch"), std::string::npos)
        << errorText(r);
    EXPECT_EQ(channelState(*target), before);
  }
  // The owner's own announcement is recorded once, with one note.
  ChannelTransportMessage fromOwner = forged;
  fromOwner.SenderFingerprint = o_->Identity.Fingerprint;
  const int64_t notes = count(*a_, "SELECT COUNT(*) FROM channel_messages WHERE kind = 'system'");
  for (int i = 0; i < 2; ++i) {
    auto r = receive(*a_, seal(*o_, *a_, fromOwner));
    EXPECT_NE(errorText(r).find("accept a fresh channel invite"), std::string::npos);
  }
  auto after = channelsOf(*a_).lookupWithMetadata(kCtx, channelID_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->first.PendingKeyVersion, forged.ChannelKeyVersion);
  EXPECT_EQ(after->first.PendingMemberVersion, forged.ChannelMemberVersion);
  EXPECT_EQ(count(*a_, "SELECT COUNT(*) FROM channel_messages WHERE kind = 'system'"), notes + 1);
}

// Each row changes one field of the owner's valid record to Bob, re-proved and re-signed by the
// owner, so that only the named check fails; nothing is stored.
TEST_F(ExchangeTest, ReceivingRefusesEachBadField) {
  const PreparedTransport sent = send(*o_, "checked");
  auto meta = channelsOf(*o_).lookupWithMetadata(kCtx, channelID_);
  ASSERT_TRUE(meta);
  const std::string seed(meta->second.KeySeed.data(), meta->second.KeySeed.size());
  const std::string ownerFp = o_->Identity.Fingerprint, annFp = a_->Identity.Fingerprint;
  const records::Contact fromOwner = contact(*b_, ownerFp);
  using Edit = std::function<void(ChannelTransportMessage&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string error;    // a prefix of the refusal
    bool resign = true;   // the owner signs the changed record again
    bool reprove = true;  // and proves it again, when it still can be
  };
  const int64_t key = meta->first.KeyVersion, members = meta->first.MemberVersion;
  const std::vector<Case> cases = {
      {"version", [](auto& m) { m.Version = 2; },
       "unsupported channel transport payload version 2"},
      {"kind", [](auto& m) { m.Kind = "x"; }, "unsupported channel transport kind \"x\""},
      {"channel", [](auto& m) { m.ChannelID = "nope"; }, "unknown channel nope"},
      {"name", [](auto& m) { m.ChannelName = "other"; }, "channel transport name mismatch"},
      {"key version zero", [](auto& m) { m.ChannelKeyVersion = 0; },
       "channel transport key version is required"},
      {"member version older", [](auto& m) { m.ChannelMemberVersion -= 1; },
       "channel transport member version mismatch local="},
      {"key version same hint", [](auto& m) { m.ChannelKeyVersion += 1; },
       Sprintf("channel transport key version %d advanced without a key change from local "
               "generation %d",
               key + 1, key)},
      {"member version same hash", [](auto& m) { m.ChannelMemberVersion += 1; },
       Sprintf("channel transport member version %d advanced without a roster change from local "
               "generation %d",
               members + 1, members)},
      {"transition conflict", [&](auto& m) { m.ChannelTransitionFingerprint = annFp; },
       "channel transport signed transition metadata conflicts with current accepted "
       "transition"},
      {"member version zero", [](auto& m) { m.ChannelMemberVersion = 0; },
       "channel transport member version is required"},
      {"member hash empty", [](auto& m) { m.ChannelMemberHash = " "; },
       "channel transport member hash is required"},
      {"member hash other", [](auto& m) { m.ChannelMemberHash = std::string(64, 'e'); },
       "channel transport member hash mismatch; accept a fresh channel invite"},
      {"key hint", [](auto& m) { m.ChannelKeyHint = "0000000000000000"; },
       "channel transport key hint mismatch"},
      {"owner", [&](auto& m) { m.OwnerFingerprint = annFp; }, "channel transport owner mismatch"},
      {"transition dropped",
       [](auto& m) {
         m.ChannelTransitionKind = "";
         m.ChannelTransitionFingerprint = "";
         m.ChannelTransitionKeyFromVersion = 0;
         m.ChannelTransitionMemberFromVersion = 0;
       },
       "channel transport is missing signed transition metadata for transition-aware channel #dev"},
      {"transition invalid", [](auto& m) { m.ChannelTransitionKind = "bogus"; },
       "channel transport signed transition metadata is invalid: "},
      {"message id", [](auto& m) { m.MessageID = ""; }, "channel transport message id is required"},
      {"plaintext fallback",
       [](auto& m) {
         m.BodyCiphertext = m.BodyNonce = "";
         m.BodyKeyBoxes.clear();
         m.BodyPlaintext = "clear";
       },
       "channel transport plaintext body fallback is not allowed"},
      {"ambiguous body", [](auto& m) { m.BodyPlaintext = "also"; },
       "channel transport body encoding is ambiguous"},
      {"no boxes", [](auto& m) { m.BodyKeyBoxes.clear(); },
       "channel transport recipient boxes are required"},
      {"no nonce", [](auto& m) { m.BodyNonce = ""; },
       "channel transport encrypted body is incomplete"},
      {"short box nonce", [](auto& m) { m.BodyKeyBoxes[0].Nonce = Base64URLEncode(Bytes(23, 1)); },
       "channel transport recipient box is malformed"},
      {"unsigned", [](auto& m) { m.SenderSignature = ""; },
       "channel transport sender signature is required", false},
      {"no proof", [](auto& m) { m.ChannelMembershipProof = ""; },
       "channel transport membership proof is required"},
      {"sender unknown", [](auto& m) { m.SenderFingerprint = "00ff"; },
       "channel #dev has no member 00ff"},
      {"label", [](auto& m) { m.SenderLabel = "Someone"; },
       "channel transport sender label mismatch"},
      {"signature", [](auto& m) { flip(m.SenderSignature, 3); },
       "channel sender signature verification failed", false},
      {"proof", [](auto& m) { flip(m.ChannelMembershipProof, 3); },
       "channel transport membership proof verification failed", true, false},
      {"padded proof", [](auto& m) { m.ChannelMembershipProof += "="; },
       "channel transport membership proof must be canonical base64url sha256", true, false},
      {"box unexpected", [&](auto& m) { m.BodyKeyBoxes[0].RecipientFingerprint = "77"; },
       "channel transport recipient set contains unexpected 77"},
      {"box duplicate", [](auto& m) { m.BodyKeyBoxes[1] = m.BodyKeyBoxes[0]; },
       "channel transport recipient set contains duplicate "},
      {"box missing", [](auto& m) { m.BodyKeyBoxes.pop_back(); },
       "channel transport recipient set is missing "},
      {"box order", [](auto& m) { std::swap(m.BodyKeyBoxes[0], m.BodyKeyBoxes[1]); },
       "channel transport recipient set order is non-canonical"},
      {"body", [](auto& m) { flip(m.BodyCiphertext, 4); }, "open channel body: "},
  };
  const std::string before = channelState(*b_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelTransportMessage m = sent.Message;
    c.edit(m);
    if (c.resign) {
      auto proof = buildTransportMembershipProof(seed, m);
      if (proof && c.reprove && !m.ChannelMembershipProof.empty()) {
        m.ChannelMembershipProof = *proof;
      }
      if (!m.SenderSignature.empty()) m.SenderSignature = *signTransportPayload(o_->Identity, m);
    }
    auto r = receiveTransportMessage(channelsOf(*b_), kCtx, b_->Identity, fromOwner, m);
    ASSERT_FALSE(r) << "accepted";
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << r.error().Text();
    EXPECT_EQ(channelState(*b_), before);
  }
  // The delivering contact's keys must be the ones its roster row pins.
  records::Contact otherDevice = fromOwner, otherIdentity = fromOwner;
  otherDevice.DevicePublicKey = b_->Identity.Device.PublicKey;
  otherIdentity.IdentityPublicKey = b_->Identity.IdentityPublicKey;
  EXPECT_EQ(errorText(receiveTransportMessage(channelsOf(*b_), kCtx, b_->Identity, otherDevice,
                                              sent.Message)),
            "channel transport sender device key does not match current roster");
  EXPECT_EQ(errorText(receiveTransportMessage(channelsOf(*b_), kCtx, b_->Identity, otherIdentity,
                                              sent.Message)),
            "channel transport sender identity key does not match current roster");
  const records::Contact cat = contact(*o_, c_->Identity.Fingerprint);
  EXPECT_EQ(
      errorText(receiveTransportMessage(channelsOf(*b_), kCtx, b_->Identity, cat, sent.Message)),
      "channel transport hop sender mismatch expected owner " + ownerFp + " got " +
          cat.Fingerprint);
  EXPECT_EQ(channelState(*b_), before);
  auto ok = receiveTransportMessage(channelsOf(*b_), kCtx, b_->Identity, fromOwner, sent.Message);
  EXPECT_TRUE(ok) << errorText(ok);

  // The envelope's own checks.
  DirectMessageEnvelope e = seal(*o_, *b_, sent.Message);
  DirectMessageEnvelope v = e;
  v.Version = 2;
  EXPECT_EQ(errorText(receive(*b_, v)), "unsupported channel transport version 2");
  v = e;
  v.Type = "direct_message";
  EXPECT_EQ(errorText(receive(*b_, v)), "unexpected channel transport type \"direct_message\"");
  v = e;
  v.SenderFingerprint = "abcd";
  EXPECT_EQ(errorText(receive(*b_, v)), "unknown contact abcd");
  auto garbage = crypto::SealToContact(o_->Identity, contact(*o_, b_->Identity.Fingerprint),
                                       protocol::kEnvelopeTypeChannelTransport, AsBytes("[1]"));
  ASSERT_TRUE(garbage);
  EXPECT_EQ(errorText(receive(*b_, *garbage)).rfind("decode channel transport payload: ", 0), 0u);
}

// Each row breaks one precondition of Ann's send; nothing is written and only the error returns.
TEST_F(ExchangeTest, PreparingRefusesUnreadyChannels) {
  auto found = channelsOf(*a_).lookupWithMetadata(kCtx, channelID_);
  ASSERT_TRUE(found);
  const auto [channel, metadata] = *found;
  channels::Message stored;
  stored.MessageID = "00112233445566778899aabbccddeeff";
  stored.ChannelID = channelID_;
  stored.Kind = "message";
  stored.SenderFingerprint = a_->Identity.Fingerprint;
  stored.BodyPlaintext = "hi";
  stored.CreatedAt = Time::FromUnix(1'767'225'600);
  const identity::LocalIdentity dan = invites::testing::MakeIdentity("Dan", 0x45);
  const std::string k = std::to_string(metadata.KeyVersion),
                    mv = std::to_string(metadata.MemberVersion);
  using Setup =
      std::function<void(channels::Channel&, channels::channelMetadata&, channels::Message&)>;
  struct Case {
    std::string name;
    Setup setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not joined", [](auto& c, auto& md, auto&) { c.Joined = md.Joined = false; },
       "channel #dev is not joined"},
      {"pending key", [](auto&, auto& md, auto&) { md.PendingKeyVersion = md.KeyVersion + 1; },
       "channel #dev requires a fresh invite before sending (local generation " + k + ", pending " +
           std::to_string(metadata.KeyVersion + 1) + ")"},
      {"pending member",
       [](auto&, auto& md, auto&) { md.PendingMemberVersion = md.MemberVersion + 2; },
       "channel #dev requires a fresh invite before sending (local member generation " + mv +
           ", pending " + std::to_string(metadata.MemberVersion + 2) + ")"},
      {"pending both",
       [](auto&, auto& md, auto&) {
         md.PendingKeyVersion = md.KeyVersion + 1;
         md.PendingMemberVersion = md.MemberVersion + 1;
       },
       "channel #dev requires a fresh invite before sending (local key generation " + k},
      {"no message id", [](auto&, auto&, auto& m) { m.MessageID = " "; },
       "channel message is missing a message id"},
      {"member without device key",
       [&](auto&, auto&, auto&) {
         channels::Member m;
         m.Fingerprint = dan.Fingerprint;
         m.Nickname = "Dan";
         m.Role = "member";
         m.IdentityPublicKey = dan.IdentityPublicKey;
         ASSERT_TRUE(channels::upsertMember(channelsOf(*a_), kCtx, channelID_, m));
       },
       "channel member " + dan.Fingerprint + " is missing the device public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channels::Channel ch = channel;
    channels::channelMetadata md = metadata;
    channels::Message m = stored;
    c.setup(ch, md, m);
    ASSERT_TRUE(channelsOf(*a_).save(kCtx, ch, md));
    const std::string changed = channelState(*a_);
    auto r = PrepareTransportMessage(channelsOf(*a_), kCtx, channelID_, a_->Identity, m);
    EXPECT_EQ(errorText(r).rfind(c.error, 0), 0u) << errorText(r);
    EXPECT_EQ(channelState(*a_), changed);
    ASSERT_TRUE(channelsOf(*a_).save(kCtx, channel, metadata));
    (void)channels::deleteMember(channelsOf(*a_), kCtx, channelID_, dan.Fingerprint);
  }
  auto ok = PrepareTransportMessage(channelsOf(*a_), kCtx, channelID_, a_->Identity, stored);
  EXPECT_TRUE(ok) << errorText(ok);
}

// A peer's clock dates nothing into the future or before 1970; the label is kept as received.
TEST_F(ExchangeTest, StoredTimesAreClampedAndLabelsKept) {
  auto meta = channelsOf(*o_).lookupWithMetadata(kCtx, channelID_);
  ASSERT_TRUE(meta);
  const std::string seed(meta->second.KeySeed.data(), meta->second.KeySeed.size());
  for (int64_t offset : {int64_t{3600}, int64_t{-2'000'000'000}}) {
    ChannelTransportMessage m = send(*o_, " ").Message;
    m.CreatedAtUnix = offset < 0 ? -5 : Time::Now().Unix() + offset;
    m.SenderLabel = " " + m.SenderLabel + " ";
    m.ChannelMembershipProof = *buildTransportMembershipProof(seed, m);
    m.SenderSignature = *signTransportPayload(o_->Identity, m);
    const Time before = Time::Now();
    auto got = receive(*b_, seal(*o_, *b_, m));
    ASSERT_TRUE(got) << errorText(got);
    EXPECT_GE(got->Message.CreatedAt.Unix(), before.Unix());
    EXPECT_LE(got->Message.CreatedAt.Unix(), Time::Now().Unix());
    EXPECT_EQ(got->Message.SenderLabel, m.SenderLabel);
  }
}

// One envelope fed from two threads at once, again and again: one row, one duplicate.
TEST_F(ExchangeTest, ConcurrentCopiesStoreOnce) {
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    PreparedTransport sent = send(*a_, "race " + std::to_string(round));
    DirectMessageEnvelope e = seal(*a_, *o_, sent.Message);
    std::atomic<int> stored = 0, duplicates = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        auto r = receive(*o_, e);
        ASSERT_TRUE(r) << errorText(r);
        (r->Duplicate ? duplicates : stored)++;
        if (r->Duplicate) {
          EXPECT_TRUE(r->RebroadcastRecipients.empty());
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(duplicates.load(), 1);
    EXPECT_EQ(count(*o_, "SELECT COUNT(*) FROM channel_message_index WHERE message_id = '" +
                             sent.Message.MessageID + "'"),
              1);
  }
}

// On the owner the sender's seen state, the message and its relay list are one unit: a write
// that fails leaves none of them, and the resent copy is then stored and relayed as new.
TEST_F(ExchangeTest, AFailedStoreOnTheOwnerLeavesNoPartOfTheMessage) {
  PreparedTransport sent = send(*a_, "all or nothing");
  DirectMessageEnvelope e = seal(*a_, *o_, sent.Message);
  auto dump = [&] {
    auto d = testing::DumpTables(*o_->Store, {"channel_members", "channel_messages",
                                              "channel_message_index", "channel_state"});
    EXPECT_TRUE(d) << errorText(d);
    return d ? *d : "";
  };
  const std::string before = dump();
  ASSERT_TRUE(o_->Store->Exec(kCtx,
                              "CREATE TRIGGER fail_history BEFORE INSERT ON channel_messages "
                              "BEGIN SELECT RAISE(ABORT, 'history refused'); END"));
  auto refused = receive(*o_, e);
  ASSERT_FALSE(refused);
  EXPECT_NE(errorText(refused).find("history refused"), std::string::npos) << errorText(refused);
  ASSERT_TRUE(o_->Store->Exec(kCtx, "DROP TRIGGER fail_history"));
  EXPECT_EQ(dump(), before);

  auto stored = receive(*o_, e);
  ASSERT_TRUE(stored) << errorText(stored);
  EXPECT_FALSE(stored->Duplicate);
  EXPECT_EQ(fingerprints(stored->RebroadcastRecipients),
            std::vector<std::string>{b_->Identity.Fingerprint});
  EXPECT_NE(dump(), before);
}

}  // namespace
}  // namespace norvex::exchange
