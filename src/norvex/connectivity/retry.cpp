// The retry pass of direct messages: the scheduler resends what the ladder could not deliver.

#include <map>
#include <string>

#include "norvex/connectivity/hole_punch_internal.h"
#include "norvex/connectivity/service.h"
#include "norvex/messages/messages.h"

namespace norvex::connectivity {

namespace {

const Error errDirectTransportNotConfigured =
    NewError("direct delivery transport is not configured");

}  // namespace

RetryPass Service::RetryUndelivered(const Context& ctx, Time cutoff, int maxAttempts,
                                    int batchSize) {
  RetryPass out;
  if (store_ == nullptr) return out;
  if (resolver_ == nullptr || host_ == nullptr) {
    out.Err = errDirectTransportNotConfigured;
    return out;
  }
  auto pending = messages::Service(*store_, storageKey(), clock_)
                     .ListRetryableOutbound(ctx, cutoff, maxAttempts, batchSize);
  if (!pending) {
    out.Err = pending.error();
    return out;
  }
  for (const auto& message : *pending) {
    // Sequential by design: a batch of unreachable peers may use the whole time limit, and the
    // rest waits for the next pass.
    if (ctx.Done()) {
      out.Err = ctx.Err();
      return out;
    }
    auto delivered = DeliverDirect(ctx, message.RecipientFingerprint, message.Envelope);
    if (delivered) {
      ++out.Delivered;
    } else if (!out.Err) {
      out.Err = delivered.error();
    }
  }
  return out;
}

bool Service::peerReachableNow(std::string_view fingerprint) {
  LocalPeerHintsProvider provider;
  {
    std::lock_guard lock(mu_);
    provider = localHints_;
  }
  if (provider && !provider(fingerprint).empty()) return true;
  if (host_ == nullptr) return false;
  for (const auto& peer : host_->Peers()) {
    if (!peerHoldsFingerprint(peer, fingerprint)) continue;
    for (const auto& conn : host_->ConnsToPeer(peer)) {
      if (!conn.limited) return true;
    }
  }
  return false;
}

RetryPass Service::RetryUndeliveredReachable(const Context& ctx, Time cutoff, int maxAttempts,
                                             int batchSize) {
  RetryPass out = RetryUndelivered(ctx, cutoff, maxAttempts, batchSize);
  if (out.Err && (store_ == nullptr || resolver_ == nullptr || host_ == nullptr)) return out;
  if (store_ == nullptr || ctx.Done()) return out;
  // Those the spacing held back: only where the peer is there now, so that an absent peer's
  // messages are not dialled on every pass.
  auto recent = messages::Service(*store_, storageKey(), clock_)
                    .ListRetryableOutbound(ctx, clock_.Now(), maxAttempts, batchSize);
  if (!recent) {
    if (!out.Err) out.Err = recent.error();
    return out;
  }
  auto reachableNow = reachableOncePerPeer();
  for (const auto& message : *recent) {
    if (ctx.Done()) break;
    if (!message.LastAttemptAt.IsZero() && !message.LastAttemptAt.After(cutoff)) continue;
    const std::string& peer = message.RecipientFingerprint;
    if (!reachableNow(peer)) continue;
    if (auto delivered = DeliverDirect(ctx, peer, message.Envelope)) {
      ++out.Delivered;
    } else if (!out.Err) {
      out.Err = delivered.error();
    }
  }
  return out;
}

std::function<bool(const std::string&)> Service::reachableOncePerPeer() {
  return [this, known = std::map<std::string, bool>{}](const std::string& peer) mutable {
    auto [at, fresh] = known.try_emplace(peer, false);
    if (fresh) at->second = peerReachableNow(peer);
    return at->second;
  };
}

}  // namespace norvex::connectivity
