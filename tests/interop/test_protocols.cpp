/*
 * Serves three small stream protocols on a host and drives the dialing side of perf and echo,
 * reporting byte counts and errors. Each inbound stream runs one serve function, which reads
 * through readToEnd, keeps its first failure in a Result and hands that to finish. The resulting
 * Served goes into a ServedLog, the mutex-guarded queue from which a test takes it with Next. On
 * the dialing side, RunPerf and EchoThrough write from a second thread while the caller's thread
 * reads, and join it before looking at its outcome.
 */
#include "test_protocols.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>
#include <vector>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/context.h"
#include "norvex/base/format.h"
#include "norvex/base/random.h"

namespace interop {
namespace {

using p2p::host::Stream;

constexpr size_t kBufferSize = 256 * 1024;
constexpr size_t kPerfHeaderSize = 8;

// Reads to the remote's end, passing each piece to onData; stops at the first error.
template <class OnData>
norvex::Result<uint64_t> readToEnd(Stream& s, std::vector<uint8_t>& buf, OnData onData) {
  uint64_t total = 0;
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      return norvex::Fail(n.error());
    }
    if (*n == 0) {
      return total;
    }
    total += *n;
    if (auto r = onData(std::span<const uint8_t>(buf.data(), *n)); !r) {
      return norvex::Fail(r.error());
    }
  }
}

norvex::Result<void> writeZeros(Stream& s, const norvex::Context& ctx, uint64_t count) {
  // Shared by concurrent handler threads: initialised once and only read afterwards.
  static const std::vector<uint8_t> zeros(kBufferSize);
  while (count > 0) {
    // The minimum is taken in 64 bits before narrowing. A count of 600000 goes out as 262144,
    // 262144 and 75712 bytes.
    size_t n = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
    if (auto r = s.Write(ctx, std::span<const uint8_t>(zeros.data(), n)); !r) {
      return r;
    }
    count -= n;
  }
  return {};
}

// On a failed exchange the stream is reset and received stays 0, even if bytes had arrived. A
// failed Close keeps the count and adds the error.
Served finish(Stream& s, norvex::Result<uint64_t> got) {
  Served out{.protocol = s.Protocol(), .received = 0, .error = std::nullopt};
  if (!got) {
    out.error = got.error();
    (void)s.Reset();
    return out;
  }
  out.received = *got;
  if (auto r = s.Close(); !r) {
    out.error = r.error();
  }
  return out;
}

Served serveEcho(Stream& s) {
  std::vector<uint8_t> buf(kBufferSize);
  // Each piece is written back before the next Read reuses buf, so reading pauses while a write
  // blocks.
  auto got = readToEnd(s, buf, [&](std::span<const uint8_t> data) { return s.Write(data); });
  if (got) {
    if (auto r = s.CloseWrite(); !r) {
      got = norvex::Fail(r.error());
    }
  }
  return finish(s, std::move(got));
}

Served serveHalfClose(Stream& s) {
  auto greeting = norvex::AsBytes(kGreeting);
  norvex::Result<uint64_t> got = 0;
  // The greeting and the end of the write side go out before anything is read; the remote's bytes
  // are then only counted.
  if (auto r = s.Write(greeting); !r) {
    got = norvex::Fail(r.error());
  } else if (auto c = s.CloseWrite(); !c) {
    got = norvex::Fail(c.error());
  } else {
    std::vector<uint8_t> buf(kBufferSize);
    got = readToEnd(s, buf, [](std::span<const uint8_t>) { return norvex::Result<void>{}; });
  }
  return finish(s, std::move(got));
}

Served servePerf(Stream& s) {
  std::array<uint8_t, kPerfHeaderSize> header{};
  size_t have = 0;
  std::vector<uint8_t> buf(kBufferSize);
  auto got = readToEnd(s, buf, [&](std::span<const uint8_t> data) {
    // The header may arrive split. With pieces of 3 and 10 bytes, take is 3, then 5; the other 5
    // are payload, and later pieces give 0.
    size_t take = std::min(header.size() - have, data.size());
    std::copy_n(data.begin(), take, header.begin() + static_cast<ptrdiff_t>(have));
    have += take;
    return norvex::Result<void>{};
  });
  // Without this check a short header would be read as a size padded with zeros, and the
  // subtraction below would wrap around.
  if (got && have < kPerfHeaderSize) {
    got = norvex::Fail(norvex::NewError("perf: the stream ended before the 8-byte size"));
  }
  if (got) {
    uint64_t want = 0;
    for (uint8_t b : header) {
      // Most significant byte first: a header ending in 1, 0 after six zeros gives 256.
      want = want << 8 | b;
    }
    *got -= kPerfHeaderSize;
    if (auto r = writeZeros(s, norvex::Context::Background(), want); !r) {
      got = norvex::Fail(r.error());
    } else if (auto c = s.CloseWrite(); !c) {
      got = norvex::Fail(c.error());
    }
  }
  return finish(s, std::move(got));
}

}  // namespace

void ServedLog::Add(Served s) {
  {
    std::lock_guard lock(mu_);
    done_.push_back(std::move(s));
  }
  cv_.notify_all();
}

std::optional<Served> ServedLog::Next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate is tested under the lock before waiting, so an entry already queued returns at
  // once and a spurious wake-up is ignored.
  if (!cv_.wait_for(lock, limit, [&] { return !done_.empty(); })) {
    return std::nullopt;
  }
  Served s = std::move(done_.front());
  done_.pop_front();
  return s;
}

norvex::Result<std::unique_ptr<p2p::host::Host>> NewLoopbackHost() {
  auto key = p2p::crypto::PrivateKey::FromSeed(norvex::RandomBytes(32));
  if (!key) return norvex::Fail(key.error());
  // Port 0 has the system choose a free port, so several hosts can run side by side.
  auto listen = p2p::host::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0");
  if (!listen) return norvex::Fail(listen.error());
  return p2p::host::Host::Create(p2p::host::Options{.identity = *key, .listenAddrs = {*listen}});
}

norvex::Result<void> ServeTestProtocols(p2p::host::Host& host, std::shared_ptr<ServedLog> log,
                                        std::chrono::milliseconds idle) {
  using Serve = Served (*)(Stream&);
  const std::pair<std::string_view, Serve> serves[] = {
      {kEchoProtocol, serveEcho},
      {kHalfCloseProtocol, serveHalfClose},
      {kPerfProtocol, servePerf},
  };
  for (const auto& [protocol, serve] : serves) {
    // log is captured as a shared_ptr, so the handler keeps it alive after this function returns.
    auto r = host.SetStreamHandler(std::string(protocol), [log, idle, serve](Stream s) {
      // One deadline for the whole stream keeps a stalled peer from pinning a handler thread.
      (void)s.SetDeadline(Stream::TimePoint::clock::now() + idle);
      log->Add(serve(s));
    });
    if (!r) {
      return r;
    }
  }
  return {};
}

norvex::Result<PerfRun> RunPerf(p2p::host::Host& host, const p2p::host::PeerID& peer,
                                uint64_t upload, uint64_t download,
                                std::chrono::milliseconds limit) {
  // One limit spans opening the stream, the writes and the reads.
  norvex::CancelScope ctx(norvex::Context::Background(), limit);
  auto start = std::chrono::steady_clock::now();
  auto s = host.NewStream(ctx, peer, kPerfProtocol);
  if (!s) {
    return norvex::Fail(s.error());
  }
  norvex::Result<void> sent;
  // sent belongs to the writer until join. Nothing may return before that join: destroying a
  // joinable std::thread ends the process.
  std::thread writer([&] {
    std::array<uint8_t, kPerfHeaderSize> header{};
    for (size_t i = 0; i < header.size(); ++i) {
      header[i] = static_cast<uint8_t>(download >> (8 * (header.size() - 1 - i)));
    }
    sent = s->Write(ctx, header);
    if (sent) {
      sent = writeZeros(*s, ctx, upload);
    }
    if (sent) {
      // servePerf answers only after it has read the end of the upload, so without this the read
      // loop would get no data from it.
      sent = s->CloseWrite();
    }
  });
  std::vector<uint8_t> buf(kBufferSize);
  uint64_t got = 0;
  norvex::Result<void> read;
  for (;;) {
    auto n = s->Read(ctx, buf);
    if (!n) {
      read = norvex::Fail(n.error());
      (void)s->Reset();  // lets a writer blocked on the window go
      break;
    }
    if (*n == 0) {
      break;
    }
    got += *n;
  }
  writer.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ctx.Cancel();
  // The read error is checked first, because the Reset that follows it can make the writer fail
  // too.
  if (!read) {
    return norvex::Fail(norvex::Errorf("perf: read: %w", read.error()));
  }
  if (!sent) {
    return norvex::Fail(norvex::Errorf("perf: write: %w", sent.error()));
  }
  (void)s->Close();
  if (got != download) {
    return norvex::Fail(norvex::Errorf("perf: received %d of %d bytes", got, download));
  }
  return PerfRun{.uploaded = upload, .downloaded = got, .seconds = seconds};
}

norvex::Result<std::vector<uint8_t>> EchoThrough(p2p::host::Stream& s, const norvex::Context& ctx,
                                                 std::span<const uint8_t> data) {
  norvex::Result<void> sent;
  std::thread writer([&] {
    // Stops at the first failed write. 150000 bytes go as 65536, 65536 and 18928; empty data skips
    // the loop but still closes the write side.
    for (size_t off = 0; off < data.size() && sent; off += 64 * 1024) {
      sent = s.Write(ctx, data.subspan(off, std::min<size_t>(64 * 1024, data.size() - off)));
    }
    if (sent) {
      sent = s.CloseWrite();
    }
  });
  std::vector<uint8_t> back;
  std::vector<uint8_t> buf(64 * 1024);
  norvex::Result<void> read;
  for (;;) {
    auto n = s.Read(ctx, buf);
    if (!n) {
      read = norvex::Fail(n.error());
      (void)s.Reset();
      break;
    }
    if (*n == 0) {
      break;
    }
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  writer.join();
  if (!read) {
    return norvex::Fail(read.error());
  }
  if (!sent) {
    return norvex::Fail(sent.error());
  }
  // Length and content are left for the caller to compare, and the stream is not closed here.
  return back;
}

}  // namespace interop
