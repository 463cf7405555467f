/*
 * Hands two open streams of a host over to its loop, which joins them and reports the end through
 * done.
 */
#include "p2p/host/splice.h"

#include <utility>

#include "p2p/host/host.h"
#include "p2p/host/loop.h"

namespace p2p::host {

norvex::Result<void> Host::Splice(const norvex::Context& ctx, Stream a, Stream b,
                                  SpliceOptions options, SpliceDone done) {
  // Reset on an empty stream merely fails, so resetting both is fine and ends whichever one was
  // open.
  if (!a || !b) {
    (void)a.Reset();
    (void)b.Reset();
    return norvex::Fail(norvex::Errorf("splice: %w", ErrStreamClosed));
  }
  // From here the loop owns both streams.
  const uint64_t ha = Loop::detachStream(a);
  const uint64_t hb = Loop::detachStream(b);
  // Background covers this handover alone; ctx travels with the splice, which its cancellation
  // ends.
  return loop_->Call<void>(
      norvex::Context::Background(),
      [loop = loop_.get(), ha, hb, options, done = std::move(done), ctx](auto op) mutable {
        loop->splice(std::move(op), ha, hb, options, std::move(done), ctx);
      });
}

}  // namespace p2p::host
