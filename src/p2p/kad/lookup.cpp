/*
 * Walks toward a target by keeping known peers in one list sorted by distance, each with a state.
 * NextQueries moves waiting peers to in flight; OnResponse and OnFailure settle them, and answers
 * feed new peers back into the list. Done and Closest read those states, so the caller repeats
 * query and report until Done holds.
 */
#include "p2p/kad/lookup.h"

#include <algorithm>

namespace p2p::kad {

Lookup::Lookup(const multiformats::PeerID& self, const KadID& target,
               std::span<const multiformats::PeerID> seeds, LookupOptions options)
    : self_(KadIDOf(self)), target_(target), options_(options) {
  // With k or alpha at 0, NextQueries would hand out nothing while waiting peers kept Done false.
  options_.k = std::max<size_t>(options_.k, 1);
  options_.alpha = std::max<size_t>(options_.alpha, 1);
  for (const auto& peer : seeds) addCandidate(peer);
}

Lookup::Candidate* Lookup::find(const multiformats::PeerID& peer) {
  auto it = std::find_if(candidates_.begin(), candidates_.end(),
                         [&](const Candidate& c) { return c.peer == peer; });
  return it == candidates_.end() ? nullptr : &*it;
}

void Lookup::addCandidate(const multiformats::PeerID& peer) {
  if (peer.ToBytes().empty()) return;
  KadID id = KadIDOf(peer);
  if (id == self_) return;
  // XOR with a fixed target is one-to-one, so only the same id can tie; a duplicate can therefore
  // sit only at pos.
  auto pos = std::lower_bound(
      candidates_.begin(), candidates_.end(), id,
      [&](const Candidate& c, const KadID& x) { return Closer(target_, c.id, x); });
  if (pos != candidates_.end() && pos->id == id) return;
  candidates_.insert(pos, Candidate{peer, id, State::kWaiting});
  // Drop the farthest waiting or failed candidates past the cap; those asked stay, so every
  // answer still finds its peer.
  for (size_t i = candidates_.size(); i-- > 0 && candidates_.size() > kMaxLookupCandidates;) {
    State s = candidates_[i].state;
    if (s == State::kWaiting || s == State::kFailed) {
      candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

std::vector<multiformats::PeerID> Lookup::NextQueries() {
  std::vector<multiformats::PeerID> out;
  if (Done()) return out;
  // Only the k nearest peers not known to have failed are worth asking.
  size_t live = 0;
  for (auto& c : candidates_) {
    if (inFlight_ >= options_.alpha || live >= options_.k) break;
    if (c.state == State::kFailed) continue;
    // In-flight and answered peers use up the k places too; a failed one does not, so the next
    // farther peer moves in.
    ++live;
    if (c.state == State::kWaiting) {
      c.state = State::kInFlight;
      ++inFlight_;
      out.push_back(c.peer);
    }
  }
  return out;
}

void Lookup::OnResponse(const multiformats::PeerID& from,
                        std::span<const multiformats::PeerID> closer,
                        std::optional<norvex::Bytes> value) {
  Candidate* c = find(from);
  // This keeps inFlight_ exact: a query lowers it once, however many reports arrive.
  if (!c || c->state != State::kInFlight) return;
  c->state = State::kAnswered;
  --inFlight_;
  if (value) values_.push_back({from, std::move(*value)});
  // Insertions move candidates, so c is not used past this point.
  for (const auto& peer : closer) addCandidate(peer);
}

void Lookup::OnFailure(const multiformats::PeerID& from) {
  Candidate* c = find(from);
  if (!c || c->state != State::kInFlight) return;
  c->state = State::kFailed;
  --inFlight_;
}

bool Lookup::Done() const {
  // Enough values end the lookup even with queries still in flight.
  if (options_.quorum > 0 && values_.size() >= options_.quorum) return true;
  size_t answered = 0;
  for (const auto& c : candidates_) {
    if (c.state == State::kFailed) continue;
    // A peer this near that has not settled could still name closer ones, so the lookup goes on.
    if (c.state != State::kAnswered) return false;
    if (++answered >= options_.k) return true;
  }
  // Fewer than k peers are left after failures and all of them have answered, or there are none.
  return true;
}

std::vector<multiformats::PeerID> Lookup::Closest() const {
  std::vector<multiformats::PeerID> out;
  for (const auto& c : candidates_) {
    if (out.size() >= options_.k) break;
    if (c.state == State::kAnswered) out.push_back(c.peer);
  }
  return out;
}

}  // namespace p2p::kad
