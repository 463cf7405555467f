#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "norvex/base/error.h"
#include "norvex/base/testing/eventually.h"
#include "p2p/host/host.h"

namespace interop {

// Whether item is one of list.
inline bool listed(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Whether a condition holds within 10 s (or the limit a call gives), asked every 10 ms.
inline const norvex::Eventually eventually(std::chrono::seconds(10), std::chrono::milliseconds(10));

// The protocols the js peer serves and dials; see peer.mjs for the half-close probe.
inline constexpr std::string_view kEchoProtocol = "/norvex/test/echo/1.0.0";
inline constexpr std::string_view kHalfCloseProtocol = "/norvex/test/halfclose/1.0.0";
inline constexpr std::string_view kPerfProtocol = "/perf/1.0.0";
inline constexpr std::string_view kUnknownProtocol = "/norvex/test/no-such-protocol/1.0.0";
inline constexpr std::string_view kGreeting = "bye!";

// What one inbound stream of the test protocols came to.
struct Served {
  std::string protocol;
  uint64_t received = 0;  // payload bytes read before the remote's end
  std::optional<norvex::Error> error;
};

// Finished inbound streams, handed from the host's handler threads to the test.
class ServedLog {
 public:
  void Add(Served s);
  // The next finished stream, or nothing once limit passed.
  std::optional<Served> Next(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Served> done_;
};

// A host with a fresh identity, listening on a loopback port.
norvex::Result<std::unique_ptr<p2p::host::Host>> NewLoopbackHost();

// Serves echo, the half-close probe and perf on host the way peer.mjs does; every stream ends in
// log. A stream that stalls for longer than idle is reset.
norvex::Result<void> ServeTestProtocols(p2p::host::Host& host, std::shared_ptr<ServedLog> log,
                                        std::chrono::milliseconds idle = std::chrono::seconds(20));

// One perf stream to peer: upload bytes out, then download bytes back, timed from opening the
// stream to reading its end.
struct PerfRun {
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
  double seconds = 0;
};
norvex::Result<PerfRun> RunPerf(p2p::host::Host& host, const p2p::host::PeerID& peer,
                                uint64_t upload, uint64_t download,
                                std::chrono::milliseconds limit);

// Writes data from a second thread while reading, so that neither side's window can stall the
// other, and returns what came back before the remote's end.
norvex::Result<std::vector<uint8_t>> EchoThrough(p2p::host::Stream& s, const norvex::Context& ctx,
                                                 std::span<const uint8_t> data);

}  // namespace interop
