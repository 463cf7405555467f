/*
 * Turns a State into the diagnostics JSON. The ordered JSON type keeps keys in the order they are
 * inserted, so rearranging the assignments changes the output.
 */
#include "norvex/discovery/mdns/state.h"

#include "norvex/base/json.h"

namespace norvex::mdns {

nlohmann::ordered_json ToJSON(const State& state) {
  nlohmann::ordered_json j;
  j["service_name"] = state.ServiceName;
  j["instance"] = state.Instance;
  j["advertised_port"] = state.AdvertisedPort;
  j["interface_names"] = state.InterfaceNames;
  j["started_at"] = state.StartedAt.FormatRFC3339Nano();
  j["browse_started"] = state.BrowseStarted;
  j["entries_seen"] = state.EntriesSeen;
  j["peers_seen"] = state.PeersSeen;
  j["self_entries_seen"] = state.SelfEntriesSeen;
  SetOptional(j, "last_entry_host", state.LastEntryHost);
  SetOptional(j, "last_browse_error", state.LastBrowseError);
  SetOptional(j, "last_parse_error", state.LastParseError);
  // Written even before a first peer is stored, when it holds the default time.
  j["last_peer_seen_at"] = state.LastPeerSeenAt.FormatRFC3339Nano();
  return j;
}

}  // namespace norvex::mdns
