#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "norvex/base/error.h"
#include "p2p/yamux/budget.h"
#include "p2p/yamux/byte_queue.h"
#include "p2p/yamux/frame.h"

namespace p2p::yamux {

inline constexpr uint32_t kInitialWindow = 256 * 1024;
// Pings of ours that may await an answer at once.
inline constexpr size_t kMaxPendingPings = 16;

inline const norvex::Error ErrFrameTooLarge = norvex::NewError("yamux: frame too large");
inline const norvex::Error ErrWindowExceeded =
    norvex::NewError("yamux: data beyond the receive window");
inline const norvex::Error ErrWindowOverflow = norvex::NewError("yamux: send window overflow");
inline const norvex::Error ErrBadStreamId = norvex::NewError("yamux: invalid new stream id");
inline const norvex::Error ErrUnknownStream = norvex::NewError("yamux: unknown stream");
inline const norvex::Error ErrWriteClosed = norvex::NewError("yamux: stream closed for writing");
inline const norvex::Error ErrGoingAway = norvex::NewError("yamux: session is going away");
inline const norvex::Error ErrTooManyStreams = norvex::NewError("yamux: too many streams");
inline const norvex::Error ErrTooManyPings = norvex::NewError("yamux: too many pings pending");
inline const norvex::Error ErrMemoryLimit =
    norvex::NewError("yamux: receive memory of the host used up");

// The dialer of the underlying connection opens odd stream ids, the listener even ones.
enum class Role { kDialer, kListener };

enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Config {
  // The receive window starts at kInitialWindow and doubles, up to this, whenever a window
  // update finds the reader has taken everything (the window, not the reader, is then the limit).
  // It is also the largest data frame accepted.
  uint32_t maxWindow = 16 * 1024 * 1024;
  // Open streams, both directions; further inbound streams are reset.
  size_t maxStreams = 256;
  // Largest data frame sent.
  uint32_t maxFrame = 256 * 1024;
  // Bytes per stream Write takes beyond what can be framed at once.
  size_t writeQueue = 256 * 1024;
  // Once this much waits in Output(), further data waits in the stream queues.
  size_t outputLimit = 1024 * 1024;
  // Shared by the host's sessions; null leaves receive memory bounded per stream only. With it,
  // a stream opens only when its initial window fits (inbound ones are reset otherwise), and
  // windows grow only while a quarter of it stays free; above that line they shrink back to
  // the initial size as their readers catch up.
  std::shared_ptr<MemoryBudget> budget;
};

struct Event {
  enum class Kind {
    kStreamOpened,  // the peer opened `stream`
    kReadable,      // `stream` has data for Read
    kRemoteClosed,  // the peer half-closed `stream`; Read reports the end once drained
    kReset,         // the peer reset `stream`, which is gone
    kWritable,      // `stream` takes more after a Write that fell short
    kPong,          // our ping with opaque `value` was answered
    kGoAway,        // the peer is going away with code `value`; no new streams
  };
  Kind kind;
  uint32_t stream = 0;
  uint32_t value = 0;
};

struct ReadResult {
  size_t n = 0;
  bool eof = false;  // the peer half-closed and everything has been read
};

// One Yamux session over a reliable byte stream, without I/O: received bytes go in through
// Receive, bytes to send come out of Output, and what happened comes out of NextEvent. A stream
// is forgotten once both sides closed it and its data was read, or once it is reset; calls on a
// forgotten id fail with ErrUnknownStream.
//
// Output only grows by data within outputLimit plus control frames, which answer received
// frames; a transport that cannot send should stop feeding Receive.
class Session {
 public:
  explicit Session(Role role, Config config = {});
  ~Session();  // gives the streams' windows back to the budget
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Consumes received bytes, keeping a partial frame for the next call. A protocol violation
  // fails the session for good; a go away frame reporting it is left in Output().
  norvex::Result<void> Receive(std::span<const uint8_t> in);
  std::optional<Event> NextEvent();

  std::span<const uint8_t> Output() const { return out_.view(); }
  void ConsumeOutput(size_t n);
  // Moves all of Output() into `into`, replacing what it held (the session keeps that memory
  // for later output), as ConsumeOutput of everything would; no copy when the output is whole.
  void TakeOutput(std::vector<uint8_t>& into);

  // Opens a stream; its SYN is sent at once, and data may follow before the peer acknowledges.
  norvex::Result<uint32_t> OpenStream();
  norvex::Result<ReadResult> Read(uint32_t stream, std::span<uint8_t> buf);
  // Takes as much of data as Writable allows and returns how much; a short count is followed by
  // a kWritable event when room appears.
  norvex::Result<size_t> Write(uint32_t stream, std::span<const uint8_t> data);
  size_t Writable(uint32_t stream) const;
  // Half-closes our side once queued data is out.
  norvex::Result<void> CloseWrite(uint32_t stream);
  // Resets the stream both ways and forgets it; unread and unsent data are dropped.
  norvex::Result<void> Reset(uint32_t stream);
  // Sends a ping and returns its opaque value, which the matching kPong carries; the caller
  // times the round trip. Acknowledgements we did not ask for are ignored.
  norvex::Result<uint32_t> Ping();
  // Announces the end of the session; no new streams either way afterwards.
  void GoAway(GoAwayCode code = GoAwayCode::kNormal);

  size_t StreamCount() const { return streams_.size(); }
  // Received bytes of the stream that wait for Read; 0 for an unknown one.
  size_t Unread(uint32_t stream) const;
  // Resets the stream as Reset does, and reports it as a kReset event, for when the host takes
  // its memory back.
  void Evict(uint32_t stream);

 private:
  struct Stream {
    uint32_t window = kInitialWindow;      // receive window size we aim to keep granted; held
                                           // in the budget while the stream lives
    uint32_t recvWindow = kInitialWindow;  // of it, what the peer may still send
    uint32_t sendWindow = kInitialWindow;  // what the peer lets us send
    ByteQueue recv;
    ByteQueue send;
    bool localClosed = false;  // CloseWrite called
    bool finSent = false;
    bool remoteClosed = false;
    bool readableSignaled = false;
    bool wantWritable = false;
    bool sendable = false;  // listed in sendable_
  };

  norvex::Result<void> fail(norvex::Error err);
  norvex::Result<void> onHeader(const Header& h);
  void finishFrame();
  norvex::Result<void> acceptStream(const Header& h);
  // Takes an initial window from the budget, asking it to reclaim memory when it is short.
  bool reserveStream();
  // Drops the stream and gives its window back.
  void forget(uint32_t id);
  Stream* find(uint32_t id);
  const Stream* find(uint32_t id) const;
  void emit(FrameType type, uint16_t flags, uint32_t stream, uint32_t length);
  void emitData(uint32_t id, Stream& s, std::span<const uint8_t> data);
  void sendFin(uint32_t id, Stream& s);
  void maybeGrantWindow(uint32_t id, Stream& s);
  void maybeRemove(uint32_t id);
  void queueSendable(uint32_t id, Stream& s);
  void flush();
  void notifyWritable();
  size_t outputRoom() const;
  void push(Event::Kind kind, uint32_t stream, uint32_t value = 0);

  Role role_;
  Config config_;
  std::unordered_map<uint32_t, Stream> streams_;
  uint64_t nextId_;
  uint32_t lastInbound_ = 0;
  bool localGoAway_ = false;
  bool remoteGoAway_ = false;
  std::optional<norvex::Error> failure_;

  uint8_t header_[kHeaderLen] = {};
  size_t headerFill_ = 0;
  Header frame_;              // the frame whose payload is arriving
  uint32_t payloadLeft_ = 0;  // payload bytes of frame_ still to come

  ByteQueue out_;
  std::deque<uint32_t> sendable_;  // streams with queued data, served round robin
  std::vector<uint32_t> blocked_;  // streams waiting for kWritable
  std::vector<Event> events_;
  size_t eventHead_ = 0;
  std::deque<uint32_t> pings_;
  uint32_t nextPing_ = 1;
};

}  // namespace p2p::yamux
