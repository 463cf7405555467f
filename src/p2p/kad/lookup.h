#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "norvex/base/bytes.h"
#include "p2p/kad/key.h"
#include "p2p/kad/routing_table.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::kad {

inline constexpr size_t kAlpha = 3;
// Candidates kept beyond those already asked; farther ones cannot change the result.
inline constexpr size_t kMaxLookupCandidates = 4 * kBucketSize;

struct LookupOptions {
  size_t k = kBucketSize;
  size_t alpha = kAlpha;
  // GET_VALUE: the lookup ends once this many peers returned a value; 0 for FIND_NODE.
  size_t quorum = 0;
};

struct FoundValue {
  multiformats::PeerID from;
  norvex::Bytes value;
};

// One iterative lookup toward a target, without I/O: the caller sends the queries NextQueries
// names and reports each answer or failure (a timeout included). It ends when the k closest
// peers it knows have all answered, or a GET_VALUE quorum is reached; the caller's context
// bounds it in time.
class Lookup {
 public:
  // seeds are the starting peers, usually the routing table's nearest; self is never queried.
  Lookup(const multiformats::PeerID& self, const KadID& target,
         std::span<const multiformats::PeerID> seeds, LookupOptions options = {});

  // Peers to query now, marked in flight, keeping at most alpha in flight.
  std::vector<multiformats::PeerID> NextQueries();
  // An answer from a queried peer: the closer peers it named and, for GET_VALUE, the value it
  // returned, already validated by the caller. Answers from peers not in flight are ignored.
  void OnResponse(const multiformats::PeerID& from, std::span<const multiformats::PeerID> closer,
                  std::optional<norvex::Bytes> value = std::nullopt);
  void OnFailure(const multiformats::PeerID& from);

  bool Done() const;
  // The answered peers nearest the target, at most k, nearest first.
  std::vector<multiformats::PeerID> Closest() const;
  const std::vector<FoundValue>& Values() const { return values_; }
  size_t InFlight() const { return inFlight_; }

 private:
  enum class State { kWaiting, kInFlight, kAnswered, kFailed };
  struct Candidate {
    multiformats::PeerID peer;
    KadID id;
    State state;
  };

  void addCandidate(const multiformats::PeerID& peer);
  Candidate* find(const multiformats::PeerID& peer);

  KadID self_;
  KadID target_;
  LookupOptions options_;
  std::vector<Candidate> candidates_;  // nearest the target first
  std::vector<FoundValue> values_;
  size_t inFlight_ = 0;
};

}  // namespace p2p::kad
