/*
 * Measures the costly steps of the channel exchange: sealing a body for many devices, opening it
 * as one of them, receiving a message on a channel's owner, and writing the ledger rows of one
 * message. Each benchmark prepares its peers, profiles and messages before the loop, and where an
 * iteration needs fresh input the timer is paused while it is made. Setup failures are reported
 * through SkipWithError. The two that use a store open their own profile, and the rows they add
 * stay there while the loop runs.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/random.h"
#include "norvex/base/test_util.h"
#include "norvex/channels/exchange/body_sealing.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/channels/exchange/inbound.h"
#include "norvex/channels/exchange/outbound.h"
#include "norvex/channels/members.h"
#include "norvex/contacts/contacts.h"
#include "norvex/crypto/test_peers.h"
#include "norvex/invites/invites_test_util.h"
#include "norvex/messages/messages_test_util.h"

namespace norvex::exchange {
namespace {

// A message with its header filled in and no body: the callers add the nonce, ciphertext and key
// boxes after sealing. Each call takes a new message id.
ChannelTransportMessage benchMessage(const identity::LocalIdentity& sender) {
  ChannelTransportMessage m;
  m.Version = 1;
  m.Kind = "channel_message";
  m.MessageID = NewTransferID();
  m.ChannelID = "bench";
  m.ChannelName = "bench";
  m.ChannelKeyVersion = 1;
  m.ChannelMemberVersion = 1;
  m.ChannelMemberHash = std::string(64, 'a');
  m.OwnerFingerprint = sender.Fingerprint;
  m.SenderFingerprint = sender.Fingerprint;
  m.SenderLabel = "sender";
  m.CreatedAtUnix = 1'767'225'600;
  return m;
}

// One sender and n random peers. keys[i] belongs to peers[i], so a reader picked from peers has
// its entry at the same place in the list the body is sealed for.
struct Recipients {
  crypto::testing::TestPeer sender = crypto::testing::RandomTestPeer("sender");
  std::vector<crypto::testing::TestPeer> peers;
  std::vector<transportRecipientKey> keys;
  explicit Recipients(int n) {
    for (int i = 0; i < n; ++i) {
      peers.push_back(crypto::testing::RandomTestPeer(Sprintf("r%d", i)));
      keys.push_back({peers.back().local.Fingerprint, peers.back().local.Device.PublicKey});
    }
  }
};

// A 4 KiB body sealed once, its content key wrapped for 256 member devices.
void BM_SealBody4KiB256(benchmark::State& state) {
  // Peers are made outside the loop, so the time shown is for sealing alone.
  Recipients r(256);
  const std::string body(4096, 'x');
  const ChannelTransportMessage m = benchMessage(r.sender.local);
  for (auto _ : state) {
    auto sealed = encryptTransportBody(body, r.keys, r.sender.local, m);
    if (!sealed) state.SkipWithError(sealed.error().Text().c_str());
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_SealBody4KiB256)->Unit(benchmark::kMillisecond);

// One of the 256 opening that body: find its box, unwrap, open.
void BM_OpenBody4KiB256(benchmark::State& state) {
  Recipients r(256);
  ChannelTransportMessage m = benchMessage(r.sender.local);
  auto sealed = encryptTransportBody(std::string(4096, 'x'), r.keys, r.sender.local, m);
  if (!sealed) {
    state.SkipWithError(sealed.error().Text().c_str());
    return;
  }
  // The body was sealed against this same m, and only the sealed fields are added to it before it
  // is opened.
  m.BodyNonce = sealed->Nonce;
  m.BodyCiphertext = sealed->Ciphertext;
  m.BodyKeyBoxes = sealed->KeyBoxes;
  // The reader gets the sender's fingerprint and device key and nothing else about the member.
  channels::Member sender;
  sender.Fingerprint = r.sender.local.Fingerprint;
  sender.DevicePublicKey = r.sender.local.Device.PublicKey;
  // Peer 128 sits halfway along the list of 256 keys, so neither end of the list is favoured in
  // the time to find a box.
  const identity::LocalIdentity& reader = r.peers[128].local;
  for (auto _ : state) {
    auto body = decryptTransportBody(reader, sender, m);
    if (!body) state.SkipWithError(body.error().Text().c_str());
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_OpenBody4KiB256)->Unit(benchmark::kMicrosecond);

// The owner of a channel with 50 members and 10,000 stored messages receiving a member's new
// message: every check, the body, the seen note, the store and the relay list.
void BM_ReceiveOnOwner50Members10000Rows(benchmark::State& state) {
  auto o = messages::testing::OpenProfile("owner", 0x51);
  auto a = messages::testing::OpenProfile("ann", 0x52);
  if (!o || !a || !messages::testing::Introduce(**o, **a)) {
    state.SkipWithError("profiles");
    return;
  }
  const channels::Service owner(*(*o)->Store, (*o)->StorageKey);
  const contacts::Service book = contacts::New(*(*o)->Store, (*o)->StorageKey);
  auto channel = owner.Create(kCtx, "bench", "", (*o)->Identity);
  if (!channel) {
    state.SkipWithError(channel.error().Text().c_str());
    return;
  }
  auto ann = book.Lookup(kCtx, (*a)->Identity.Fingerprint);
  // Ann comes first and the loop adds 49 more from index 1, which makes the 50 members. She is a
  // real profile because she has to seal and sign the messages below.
  std::vector<records::Contact> members{*ann};
  for (int i = 1; i < 50; ++i) {
    // A seed of its own for each member: 0x61 up to 0x91, which fits in a byte and stays clear of
    // the 0x51 and 0x52 of the two profiles.
    identity::LocalIdentity id =
        invites::testing::MakeIdentity(Sprintf("m%d", i), static_cast<uint8_t>(0x60 + i));
    records::Contact c;
    c.Fingerprint = id.Fingerprint;
    c.Nickname = id.DisplayName;
    c.IdentityPublicKey = id.IdentityPublicKey;
    c.DevicePublicKey = id.Device.PublicKey;
    members.push_back(c);
  }
  for (const records::Contact& c : members) {
    if (auto r = owner.AddMember(kCtx, channel->ID, (*o)->Identity, c); !r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
  // All 10,000 rows go in through one transaction, which spares a commit for each. The inserts
  // must use the service bound to the transaction's connection, and the first one that fails ends
  // the function with its error.
  auto history = sqlite::Conn(*(*o)->Store).InTx(kCtx, [&](sqlite::Conn db) -> Result<void> {
    const channels::Service tx = owner.over(db);
    for (int i = 0; i < 10'000; ++i) {
      channels::Message m;
      // The counter as 32 hexadecimal digits gives each row a different id.
      m.MessageID = Sprintf("%032x", i);
      m.ChannelID = channel->ID;
      m.Kind = "message";
      m.SenderFingerprint = (*o)->Identity.Fingerprint;
      m.SenderLabel = "owner";
      m.BodyPlaintext = "history";
      m.CreatedAt = Time::FromUnix(1'700'000'000 + i);
      if (auto r = tx.insertMessage(kCtx, m); !r) return Fail(r.error());
    }
    return {};
  });
  if (!history) {
    state.SkipWithError(history.error().Text().c_str());
    return;
  }
  // Looked up after the last AddMember, because each message copies the channel's versions, hash
  // and transition from here and they have to describe the final membership.
  auto found = owner.lookupWithMetadata(kCtx, channel->ID);
  if (!found) {
    state.SkipWithError(found.error().Text().c_str());
    return;
  }
  const auto& [c, md] = *found;
  // Copied with its length, since key bytes may include a zero that would end a C string early.
  // The references c and md point into found, which has to stay alive through the loop.
  const std::string seed(md.KeySeed.data(), md.KeySeed.size());
  auto recipients = transportBodyRecipients(owner, kCtx, c.ID, (*a)->Identity.Fingerprint);
  for (auto _ : state) {
    // Everything up to ResumeTiming is the member's side of the exchange and is not counted; the
    // time shown is that of ReceiveEnvelope.
    state.PauseTiming();
    // A new id each time, so the owner handles a new message and not one it has already noted as
    // seen.
    ChannelTransportMessage m = benchMessage((*a)->Identity);
    m.ChannelID = c.ID;
    m.ChannelName = c.Name;
    m.ChannelKeyHint = c.KeyFingerprint;
    m.ChannelKeyVersion = c.KeyVersion;
    m.ChannelMemberVersion = c.MemberVersion;
    m.ChannelMemberHash = c.MemberHash;
    m.ChannelTransitionKind = c.LastTransitionKind;
    m.ChannelTransitionFingerprint = c.LastTransitionFingerprint;
    m.ChannelTransitionKeyFromVersion = c.LastTransitionKeyFromVersion;
    m.ChannelTransitionMemberFromVersion = c.LastTransitionMemberFromVersion;
    m.OwnerFingerprint = c.CreatedBy;
    m.SenderLabel = ann->Nickname;
    // The order matters from here on: the body fields go into m before the membership proof is
    // built, and the proof before the signature, because each step takes m as the earlier ones
    // left it. The envelope is sealed last, around the finished message.
    auto sealed = encryptTransportBody("a new message", *recipients, (*a)->Identity, m);
    m.BodyNonce = sealed->Nonce;
    m.BodyCiphertext = sealed->Ciphertext;
    m.BodyKeyBoxes = sealed->KeyBoxes;
    m.ChannelMembershipProof = *buildTransportMembershipProof(seed, m);
    m.SenderSignature = *signTransportPayload((*a)->Identity, m);
    records::Contact toOwner;
    toOwner.Fingerprint = (*o)->Identity.Fingerprint;
    toOwner.IdentityPublicKey = (*o)->Identity.IdentityPublicKey;
    toOwner.DevicePublicKey = (*o)->Identity.Device.PublicKey;
    auto envelope = SealTransportEnvelope((*a)->Identity, toOwner, m);
    state.ResumeTiming();
    auto got = ReceiveEnvelope(owner, book, kCtx, (*o)->Identity, *envelope);
    // The owner relays to the 50 members less the sender, so any other count means the message did
    // not take the full path being measured.
    if (!got || got->RebroadcastRecipients.size() != 49) {
      state.SkipWithError(got ? "wrong relay list" : got.error().Text().c_str());
      return;
    }
  }
}
// A fixed count, since each iteration stores another message: the table ends at about 10,050 rows
// and the time keeps describing a history of 10,000.
BENCHMARK(BM_ReceiveOnOwner50Members10000Rows)->Unit(benchmark::kMillisecond)->Iterations(50);

// One message tracked for 256 recipients; payload_bytes is what one message adds to the ledger.
void BM_TrackOutbound256(benchmark::State& state) {
  auto p = messages::testing::OpenProfile("tracker", 0x53);
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  const channels::Service s(*(*p)->Store, (*p)->StorageKey);
  Recipients r(256);
  std::vector<records::Contact> contacts;
  for (const auto& peer : r.peers) contacts.push_back(peer.contact);
  ChannelTransportMessage m = benchMessage(r.sender.local);
  // Sealed once before the loop with a 4 KiB body and 256 key boxes, so the stored payload has a
  // realistic size without sealing being timed.
  auto sealed = encryptTransportBody(std::string(4096, 'x'), r.keys, r.sender.local, m);
  m.BodyNonce = sealed->Nonce;
  m.BodyCiphertext = sealed->Ciphertext;
  m.BodyKeyBoxes = sealed->KeyBoxes;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // With the previous id the rows would already be there and would only be returned; a new id
    // makes every iteration insert 256 rows.
    m.MessageID = NewTransferID();
    state.ResumeTiming();
    auto rows = TrackOutbound(s, kCtx, contacts, m);
    if (!rows || rows->size() != 256) {
      state.SkipWithError(rows ? "wrong row count" : rows.error().Text().c_str());
      return;
    }
    state.PauseTiming();
    // Adds up the payloads of this message's rows alone, outside the timed part. The counter
    // reported at the end is the sum from the last iteration.
    auto row = (*p)->Store->QueryRow(
        kCtx, "SELECT SUM(LENGTH(payload_json)) FROM channel_delivery WHERE channel_message_id = ?",
        m.MessageID);
    if (row) (void)row->Scan(bytes);
    state.ResumeTiming();
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TrackOutbound256)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex::exchange
