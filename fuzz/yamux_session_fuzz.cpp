#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/yamux/session.h"

// Plays the input to a listener session as what a dialer sent, in chunks whose sizes come from
// the input itself, reading every stream that becomes readable and draining the output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::yamux;
  Config config;
  config.maxStreams = 8;
  Session session(Role::kListener, config);
  std::vector<uint8_t> buf(64 * 1024);
  size_t at = 0;
  while (at < size) {
    size_t chunk = 1 + data[at] * 7;
    std::span<const uint8_t> in(data + at, std::min(chunk, size - at));
    at += in.size();
    if (!session.Receive(in)) break;
    while (auto event = session.NextEvent()) {
      if (event->kind == Event::Kind::kReadable || event->kind == Event::Kind::kRemoteClosed) {
        (void)session.Read(event->stream, buf);
      }
      if (event->kind == Event::Kind::kStreamOpened) {
        const uint8_t reply[] = {'o', 'k'};
        (void)session.Write(event->stream, reply);
      }
    }
    session.ConsumeOutput(session.Output().size());
  }
  return 0;
}
