#pragma once

// The texts of the Network and Outbox dialogs: a local-network peer's row, summary line and
// details, the discovery summary, and an undelivered message's row and details. Pure functions,
// any thread; equal input gives byte-identical text (the dialogs' refresh signatures are built
// from it). Times are local, to the minute.

#include <string>
#include <string_view>

#include "dovavarod/catalog/catalog.h"
#include "norvex/discovery/dht/status.h"
#include "norvex/discovery/peer.h"
#include "norvex/messages/messages.h"

namespace dovavarod::viewmodels {

// "label  ·  short fingerprint  ·  source" ("unknown" without a source).
std::string discoveryPeerListText(const norvex::discovery::Peer& peer);
// Source, host and last-seen time, those present; may be empty.
std::string discoveryPeerSummaryLine(const norvex::discovery::Peer& peer);
std::string formatDiscoveryPeerDetails(const catalog::Catalog& text,
                                       const norvex::discovery::Peer& peer);
// The peer count, the internet-discovery state, the namespace and, while the DHT runs, its
// routing, reachability, publication and address lines.
std::string formatNetworkSummary(int peers, const norvex::dht::Status& status);

// "state  ·  short message id  ·  label".
std::string outboxListText(const norvex::messages::StoredMessage& message, std::string_view label);
std::string formatOutboxDetails(const catalog::Catalog& text,
                                const norvex::messages::StoredMessage& message,
                                std::string_view label);

}  // namespace dovavarod::viewmodels
