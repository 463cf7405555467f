// The retry pass of direct messages: the scheduler resends what the ladder could not deliver.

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

}  // namespace norvex::connectivity
