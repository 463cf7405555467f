/*
 * Connects the app's network settings and discovery services with the address strings that peers
 * exchange. Bootstrap addresses pass through one normalizer, which demands a peer id, before they
 * are stored, offered in invites or handed to the DHT. Config changes follow a fixed path: under
 * configMu_ the current config is copied, edited, saved and published, and the running DHT is told
 * only after the lock is released and only if the save succeeded. The remaining queries read mDNS,
 * DHT, connectivity and mailbox state, tolerate a service that is absent, and feed the diagnostics
 * snapshot.
 */
#include "norvex/app/network.h"

#include <algorithm>
#include <set>

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"
#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/ip.h"
#include "norvex/base/text.h"
#include "norvex/config/config.h"
#include "norvex/diagnostics/snapshot.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"

namespace norvex::app {

// Decides from recent attempts whether STUN hints are worth leaving out, and gives the reason as
// text. A single direct or holepunched result vetoes suppression at once, wherever it stands in
// the list.
std::pair<bool, std::string> shouldSuppressSTUNHints(
    const std::vector<connectivity::AttemptOutcome>& outcomes) {
  if (outcomes.empty()) return {false, "no recent transport outcomes"};
  int relayOrFailed = 0;
  int holePunch = 0;
  for (const auto& o : outcomes) {
    if (o.Result == "direct" || o.Result == "holepunched") {
      return {false, "recent direct or holepunched outcome"};
    }
    if (o.Result == "relay" || o.Result == "failed") ++relayOrFailed;
    // Counted by strategy whatever the result was, so that relay results alone are not enough: at
    // least one attempt must have used a strategy that could punch a hole.
    if (o.Strategy == "udp" || o.Strategy == "mixed" || o.Strategy == "coordinated") ++holePunch;
  }
  // Three relay results with strategy "udp" give 3 and 3 and suppress the hints; the same three
  // with some other strategy leave holePunch at 0 and stay inconclusive.
  if (relayOrFailed < 3 || holePunch == 0) {
    return {false, "recent transport outcomes still inconclusive"};
  }
  // The second number is the total, including outcomes with a result not counted above, so four
  // outcomes of which three were relayed read as 3/4.
  return {true, Sprintf("recent outcomes favored relay/failure (%d/%d)", relayOrFailed,
                        static_cast<int64_t>(outcomes.size()))};
}

// Turns the base64url identity key into peer id text in three steps: decode, parse as a public
// key, derive the id from the marshalled key. Each step wraps its error with its own prefix, which
// tells a caller where it stopped.
Result<std::string> mdnsPeerID(std::string_view identityKey) {
  auto raw = Base64URLDecode(TrimSpace(identityKey));
  if (!raw) return Fail(Errorf("decode mdns identity key: %w", raw.error()));
  auto key = p2p::crypto::PublicKey::FromBytes(*raw);
  if (!key) return Fail(Errorf("unmarshal mdns identity key: %w", key.error()));
  auto id = p2p::multiformats::PeerID::FromPublicKey(key->Marshal());
  if (!id) return Fail(Errorf("derive mdns peer id: %w", id.error()));
  return id->ToString();
}

std::vector<std::string> mdnsPeerAddressHints(const discovery::Peer& peer) {
  std::vector<std::string> hints;
  if (peer.Port <= 0) return hints;
  auto id = mdnsPeerID(peer.IdentityKey);
  if (!id) return hints;
  for (const auto& text : peer.Addresses) {
    auto ip = IP::Parse(TrimSpace(text));
    if (!ip) continue;
    hints.push_back(Sprintf(ip->Is4() ? "/ip4/%s/tcp/%d/p2p/%s" : "/ip6/%s/tcp/%d/p2p/%s",
                            ip->String(), static_cast<int64_t>(peer.Port), *id));
  }
  return hints;
}

std::vector<std::string> NetworkImpl::mdnsAddressHints(std::string_view fingerprint) const {
  const std::string wanted = ToLower(TrimSpace(fingerprint));
  auto mdns = app_.MDNS();
  // A blank fingerprint must stop here, or it would match a peer whose own fingerprint is blank.
  if (wanted.empty() || !mdns) return {};
  for (const auto& peer : mdns->Peers()) {
    // The first match decides, even when its hints turn out empty; later peers with the same
    // fingerprint are not tried.
    if (ToLower(TrimSpace(peer.Fingerprint)) == wanted) return mdnsPeerAddressHints(peer);
  }
  return {};
}

// Validates an address but returns the trimmed input, not a re-rendered multiaddr. Duplicate
// checks and removal elsewhere therefore compare text, and two spellings of one address count as
// different entries.
Result<std::string> normalizeDHTBootstrapPeer(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail(NewError("empty DHT bootstrap peer"));
  auto addr = p2p::multiformats::Multiaddr::Parse(trimmed);
  if (!addr) return Fail(Errorf("parse DHT bootstrap peer %q: %w", trimmed, addr.error()));
  auto [transport, peer] = addr->SplitPeer();
  if (!peer) {
    return Fail(Errorf("parse DHT bootstrap peer %q: %w", trimmed,
                       NewError("address does not name a peer id")));
  }
  return std::string(trimmed);
}

// Adding an address that is already listed is not an error: the config is saved and published
// again and the DHT is still asked to add it.
Result<void> NetworkImpl::AddDHTBootstrapPeer(const Context& ctx, std::string_view address) {
  auto normalized = normalizeDHTBootstrapPeer(address);
  if (!normalized) return Fail(normalized.error());
  {
    // Held from the copy through the publish, so that two concurrent edits cannot both start from
    // the same config and lose one of the changes.
    std::lock_guard lock(app_.configMu_);
    auto next = std::make_shared<config::Config>(*app_.Config());
    auto& list = next->Discovery.DhtBootstrap;
    if (std::find(list.begin(), list.end(), *normalized) == list.end()) {
      list.push_back(*normalized);
    }
    auto saved = config::Save(*next);
    // The running configuration keeps the entry even when the file could not take it.
    app_.publishConfig(next);
    // After a failed save the caller gets the error and the DHT is not contacted, although the
    // published config already holds the entry.
    if (!saved) return saved;
  }
  if (auto dht = app_.DHT()) {
    // DHT discovery names the step itself ("connect bootstrap peer: ...").
    if (auto added = dht->AddBootstrapPeer(ctx, *normalized); !added) return added;
  }
  return {};
}

Result<dht::Status> NetworkImpl::DHTStatus() const {
  if (auto dht = app_.DHT()) return dht->Status();
  // With no DHT running, the status is built from config, identity and clock instead, so callers
  // still get a report.
  return dht::BuildStatus(*app_.Config(), app_.Identity(), app_.clock_);
}

Result<void> NetworkImpl::RemoveDHTBootstrapPeer(std::string_view address) {
  auto normalized = normalizeDHTBootstrapPeer(address);
  if (!normalized) return Fail(normalized.error());
  {
    std::lock_guard lock(app_.configMu_);
    auto next = std::make_shared<config::Config>(*app_.Config());
    auto& list = next->Discovery.DhtBootstrap;
    // Erases by exact text; an address that is not listed changes nothing, and the save, publish
    // and DHT call still follow.
    std::erase(list, *normalized);
    auto saved = config::Save(*next);
    app_.publishConfig(next);
    if (!saved) return saved;
  }
  if (auto dht = app_.DHT()) {
    // DHT discovery names the step itself ("disconnect bootstrap peer: ...").
    if (auto removed = dht->RemoveBootstrapPeer(*normalized); !removed) return removed;
  }
  return {};
}

}  // namespace norvex::app

namespace norvex::app {

// Collects this node's own DHT addresses for an invite. Without a DHT the list is empty, and
// addresses that name no peer id are dropped by the normalizer.
std::vector<std::string> NetworkImpl::inviteBootstrapPeers() const {
  std::vector<std::string> out;
  auto dht = app_.DHT();
  if (!dht) return out;
  const dht::State state = dht->State();
  auto add = [&out](const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
      auto normalized = normalizeDHTBootstrapPeer(text);
      if (!normalized) continue;
      if (std::find(out.begin(), out.end(), *normalized) == out.end()) out.push_back(*normalized);
    }
  };
  // Advertised hints go in first, so they keep the earlier places when a listen address repeats
  // one of them.
  add(state.AdvertisedAddressHints);
  add(state.ListenAddresses);
  return out;
}

namespace {

// The peer id text an entry names in its last /p2p/ component; empty when it names none.
std::string bootstrapEntryPeerID(std::string_view entry) {
  auto addr = p2p::multiformats::Multiaddr::Parse(TrimSpace(entry));
  if (!addr) return {};
  auto [transport, peer] = addr->SplitPeer();
  return peer ? peer->ToString() : std::string();
}

// The peer id of an Ed25519 identity key; empty when the key is not one.
std::string identityKeyPeerID(const Bytes& identityKey) {
  auto key = p2p::crypto::PublicKey::FromBytes(identityKey);
  if (!key) return {};
  auto id = p2p::multiformats::PeerID::FromPublicKey(key->Marshal());
  return id ? id->ToString() : std::string();
}

}  // namespace

// Merges an invite's bootstrap peers into the config and then dials them. Nothing is returned: bad
// entries, a failed save and failed connections are logged as warnings. With A1, A2 and B1 stored
// and an invite from A carrying A2 and A3, the list becomes A2, B1, A3.
void NetworkImpl::importInviteBootstrapPeers(const Context& ctx, const invites::Verified& invite) {
  std::vector<std::string> imported;
  {
    std::lock_guard lock(app_.configMu_);
    auto next = std::make_shared<config::Config>(*app_.Config());
    auto& list = next->Discovery.DhtBootstrap;
    // The inviter's earlier addresses go first: after a few restarts of a contact they are all
    // stale, and every start would dial each of them. The new invite carries the ones that hold;
    // entries of any other peer id, the user's own among them, stay as they are.
    const std::string inviter = identityKeyPeerID(invite.IdentityPublicKey);
    // An empty id must not reach the comparison below, because entries that do not parse also
    // yield an empty id and would be erased.
    if (!inviter.empty()) {
      std::set<std::string> carried;
      for (const auto& text : invite.Signed.Payload.BootstrapPeers) {
        // Trimmed the same way the normalizer trims, so that these strings match stored entries
        // exactly.
        carried.insert(std::string(TrimSpace(text)));
      }
      std::erase_if(list, [&](const std::string& entry) {
        return bootstrapEntryPeerID(entry) == inviter && !carried.contains(entry);
      });
    }
    for (const auto& text : invite.Signed.Payload.BootstrapPeers) {
      auto normalized = normalizeDHTBootstrapPeer(text);
      if (!normalized) {
        app_.logger_.Warn(
            "normalize invite bootstrap peer",
            {{"fingerprint", invite.Fingerprint}, {"peer", text}, {"error", normalized.error()}});
        continue;
      }
      if (std::find(list.begin(), list.end(), *normalized) == list.end()) {
        list.push_back(*normalized);
      }
      // Tracked apart from the list, so a peer that was already stored is still dialed below, but
      // once even if the invite repeats it.
      if (std::find(imported.begin(), imported.end(), *normalized) == imported.end()) {
        imported.push_back(*normalized);
      }
    }
    // With no usable address in the invite, the edited copy is dropped unpublished, so the
    // inviter's older entries survive.
    if (imported.empty()) return;
    auto saved = config::Save(*next);
    app_.publishConfig(next);
    if (!saved) {
      app_.logger_.Warn("save invite bootstrap peers",
                        {{"fingerprint", invite.Fingerprint}, {"error", saved.error()}});
      // The published config keeps the new peers, but they are not dialed in this call.
      return;
    }
  }
  auto dht = app_.DHT();
  if (!dht) return;
  for (const auto& peer : imported) {
    // A peer that fails to connect does not stop the ones after it.
    if (auto added = dht->AddBootstrapPeer(ctx, peer); !added) {
      app_.logger_.Warn(
          "connect invite bootstrap peer",
          {{"fingerprint", invite.Fingerprint}, {"peer", peer}, {"error", added.error()}});
    }
  }
}

}  // namespace norvex::app

namespace norvex::app {

std::optional<dht::State> NetworkImpl::DHTState() const {
  auto dht = app_.DHT();
  if (!dht) return std::nullopt;
  return dht->State();
}

// Zero means either that mDNS is not running or that it has found no peers.
size_t NetworkImpl::MDNSPeerCount() const {
  auto mdns = app_.MDNS();
  return mdns ? mdns->Peers().size() : 0;
}

bool NetworkImpl::ConnectivityPresent() const { return app_.Connectivity() != nullptr; }

std::optional<connectivity::State> NetworkImpl::ConnectivityState() const {
  auto connectivity = app_.Connectivity();
  if (!connectivity) return std::nullopt;
  return connectivity->State();
}

}  // namespace norvex::app

namespace norvex::app {

namespace {

// Whether the overview has anything to say: a profile without channels leaves it out.
bool overviewWorthShowing(const channels::RefreshOverviewReport& o) {
  return o.TotalChannels != 0 || o.PendingChannels != 0 || o.EligibleChannels != 0 ||
         o.StaleChannels != 0 || o.HealthyChannels != 0 || o.StaleMembers != 0 ||
         o.EligibleMembers != 0 || o.ExplicitAcks24h != 0 || !o.TopUrgentChannels.empty();
}

}  // namespace

// An override in the options takes the place of the channels service. On success the optional is
// always filled; it is DiagnosticsJSON that empties it when there is nothing to show.
Result<std::optional<channels::RefreshOverviewReport>> NetworkImpl::refreshOverview(
    const Context& ctx) const {
  auto report = app_.options_.refreshOverview ? app_.options_.refreshOverview(ctx)
                                              : app_.channels_->ChannelRefreshOverviewReport(ctx);
  if (!report) return Fail(report.error());
  return std::optional<channels::RefreshOverviewReport>(std::move(*report));
}

// Gathers the state of each service into one snapshot, leaving absent services as empty optionals.
// A failed overview fails the whole call, whereas a failed DHT status is only logged.
Result<std::string> NetworkImpl::DiagnosticsJSON(const Context& ctx) const {
  auto overview = refreshOverview(ctx);
  if (!overview) return Fail(overview.error());
  if (*overview && !overviewWorthShowing(**overview)) overview->reset();
  std::optional<mdns::State> mdnsState;
  if (auto mdns = app_.MDNS()) mdnsState = mdns->State();
  std::optional<dht::State> dhtState;
  if (auto dht = app_.DHT()) {
    // The status report's runtime, so that the support center and the network view agree.
    auto status = dht->Status();
    if (status && status->Runtime) {
      dhtState = std::move(*status->Runtime);
    } else {
      if (!status) {
        app_.logger_.Warn("build DHT status for diagnostics", {{"error", status.error()}});
      }
      // Also reached, without a warning, when the status succeeded but carries no runtime part.
      dhtState = dht->State();
    }
  }
  std::optional<connectivity::State> connectivityState;
  if (auto connectivity = app_.Connectivity()) connectivityState = connectivity->State();
  std::optional<mailbox::State> mailboxState;
  if (app_.mailbox_) mailboxState = app_.mailbox_->State();
  const diagnostics::Snapshot snapshot = diagnostics::Collect(
      std::move(mdnsState), std::move(dhtState), std::move(connectivityState),
      std::move(mailboxState), std::move(*overview), *app_.Config(), app_.Identity(), app_.clock_);
  return snapshot.JSON();
}

}  // namespace norvex::app
