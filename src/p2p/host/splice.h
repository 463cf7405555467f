#pragma once

// Joining two streams of one host on its loop: what one brings, the other sends, both ways, with
// no thread waiting. A relay bridges its circuits so.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "norvex/base/duration.h"
#include "norvex/base/error.h"

namespace p2p::host {

struct SpliceOptions {
  // Bytes each direction may carry; one more resets both streams. 0 for no limit.
  uint64_t dataPerDirection = 0;
  // How long the splice may live; then both streams are reset. 0 for no limit.
  norvex::Duration duration{};
  // Bytes read and not yet taken by the other stream, per direction: the remote's window holds
  // the rest back, so the splice's memory is bounded by this.
  size_t inFlight = 64 * 1024;
};

// Told once, on the host's loop thread, so it must only queue work or take a short lock: none
// when both directions ended cleanly, else why both streams were reset.
using SpliceDone = std::function<void(norvex::Result<void>)>;

// A passed data limit.
inline const norvex::Error ErrSpliceDataLimit = norvex::NewError("splice: data limit passed");

}  // namespace p2p::host
