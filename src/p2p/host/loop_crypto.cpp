#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include "p2p/host/loop_internal.h"

namespace p2p::host {
namespace {

using norvex::Errorf;
using norvex::Result;

// How many runs a batch of size bytes in frames frames is cut into: each worth a job of its own.
size_t runsFor(size_t size, uint64_t frames) {
  return std::clamp<size_t>(size / kCryptoOffload, 1,
                            static_cast<size_t>(std::min<uint64_t>(kCryptoJobs, frames)));
}

// The bytes of the frame that starts at the front of in, or 0 when it is not all there.
size_t wholeFrame(std::span<const uint8_t> in) {
  if (in.size() < noise::kLengthPrefixSize) return 0;
  const size_t size = noise::kLengthPrefixSize + (size_t{in[0]} << 8 | in[1]);
  return in.size() >= size ? size : 0;
}

void sealRun(Crypto& k, Crypto::SealJob& job) {
  noise::Sealer& sealer = job.reserved ? *job.reserved : k.sealer;
  job.sealed.clear();
  job.result = sealer.Encrypt(std::span(k.plain).subspan(job.offset, job.size), job.sealed);
}

void openRun(Crypto& k, Crypto::OpenJob& job) {
  noise::Opener& opener = job.reserved ? *job.reserved : k.opener;
  job.pieces.clear();
  uint8_t* base = k.received.get();
  // The run holds whole frames only, so each is opened where it lies.
  job.result =
      opener.DecryptInPlace({base + job.offset, job.size}, [&](std::span<const uint8_t> plain) {
        job.pieces.push_back(
            {.offset = static_cast<size_t>(plain.data() - base), .size = plain.size()});
        return Result<void>{};
      });
}

}  // namespace

void Loop::startSeal(const ConnPtr& c) {
  Crypto& k = *c->crypto;
  c->muxer->TakeOutput(k.plain);
  c->sealing = true;
  // Runs of whole frames, so that each one's frames are those the half alone would make.
  const size_t total = k.plain.size();
  const uint64_t frames = (total + noise::kMaxPlaintextSize - 1) / noise::kMaxPlaintextSize;
  const size_t runs = runsFor(total, frames);
  const size_t perRun = static_cast<size_t>((frames + runs - 1) / runs) * noise::kMaxPlaintextSize;
  k.sealJobs.resize(runs);
  size_t used = 0;
  size_t offset = 0;
  while (offset < total) {
    Crypto::SealJob& job = k.sealJobs[used++];
    job.offset = offset;
    job.size = used == runs ? total - offset : std::min(perRun, total - offset);
    job.reserved.reset();
    if (job.offset + job.size < total) {
      if (auto r = k.sealer.Reserve(job.size)) {
        job.reserved.emplace(std::move(*r));
      } else {
        job.size = total - offset;  // no nonces to set apart: the half seals the rest itself
      }
    }
    offset += job.size;
  }
  k.sealJobs.resize(used);
  k.sealsPending = used;
  for (size_t i = 0; i < used; ++i) {
    auto job = [this, crypto = c->crypto, i,
                weak = std::weak_ptr<Conn>(c)](const norvex::Context&) {
      sealRun(*crypto, crypto->sealJobs[i]);
      Post([this, crypto, weak] {
        if (auto c = weak.lock(); c && !stopped_ && --crypto->sealsPending == 0) onSealed(c);
      });
    };
    if (cryptoTasks_.Go(std::move(job))) continue;
    // Only as the host closes: sealed here, the frames still go out in order.
    sealRun(k, k.sealJobs[i]);
    if (--k.sealsPending == 0) onSealed(c);
  }
}

void Loop::onSealed(const ConnPtr& c) {
  c->sealing = false;
  Crypto& k = *c->crypto;
  Result<void> result;
  for (const Crypto::SealJob& job : k.sealJobs) {
    if (!job.result) {
      result = job.result;
      break;
    }
  }
  auto queue = [&] {
    for (Crypto::SealJob& job : k.sealJobs) {
      if (c->sendQueue.empty()) {
        std::swap(c->sendQueue, job.sealed);  // the queue's old memory serves the next job
      } else {
        c->sendQueue.insert(c->sendQueue.end(), job.sealed.begin(), job.sealed.end());
      }
      job.sealed.clear();
      job.reserved.reset();
    }
  };
  if (c->closed()) {
    if (!c->lingering) return;
    // Closed while sealing, with our go away to follow the frames of the jobs.
    if (result) {
      queue();
      (void)k.sealer.Encrypt(c->lastWords, c->sendQueue);
    }
    c->lastWords.clear();
    if (!c->writing) writeLingering(c, {});
    return;
  }
  if (!result) {
    failConn(c, result.error());
    return;
  }
  queue();
  drive(c);
  startRead(c);  // reading may have stopped on the send backlog
}

void Loop::startOpen(const ConnPtr& c, size_t n) {
  Crypto& k = *c->crypto;
  std::span<uint8_t> in(c->readBuffer.get(), n);
  // Runs start on a frame: one begun in an earlier read is finished here first.
  if (k.opener.Partial()) {
    auto taken = k.opener.FinishPartial(
        in, [&](std::span<const uint8_t> plain) { return c->muxer->Receive(plain); });
    if (!taken) {
      // A muxer that failed left a go away in its output for the remote to learn why.
      failConn(c, taken.error(), true);
      return;
    }
    in = in.subspan(*taken);
  }
  size_t whole = 0;
  uint64_t frames = 0;
  while (const size_t f = wholeFrame(in.subspan(whole))) {
    whole += f;
    ++frames;
  }
  if (whole < kCryptoOffload) {
    // Too little to hand over: opened here, the rest of a frame kept by the opener.
    onReceived(c, in);
    return;
  }
  const size_t start = static_cast<size_t>(in.data() - c->readBuffer.get());
  const size_t runs = runsFor(whole, frames);
  k.openJobs.resize(runs);
  size_t used = 0;
  size_t offset = 0;
  while (offset < whole) {
    Crypto::OpenJob& job = k.openJobs[used++];
    job.reserved.reset();
    job.offset = start + offset;
    // Frames up to about an even share; the last run takes what is left.
    uint64_t count = 0;
    size_t size = 0;
    const size_t target = used == runs ? whole - offset : (whole - offset) / (runs - used + 1);
    while (size < target || count == 0) {
      const size_t f = wholeFrame(in.subspan(offset + size));
      if (f == 0) break;
      size += f;
      ++count;
    }
    if (offset + size < whole) {
      if (auto r = k.opener.Reserve(count)) {
        job.reserved.emplace(std::move(*r));
      } else {
        size = whole - offset;  // no nonces to set apart: the half opens the rest itself
      }
    }
    job.size = size;
    offset += size;
  }
  k.openJobs.resize(used);
  // The jobs get the buffer just read into; reading goes on in the spare one, after the start of
  // a frame that did not come whole. Both buffers grow to kOffloadChunk: while the jobs run, what
  // arrives gathers for the next batch, and bigger batches spend less of their time handing over.
  if (k.receivedCap < kOffloadChunk) {
    k.received.reset(new uint8_t[kOffloadChunk]);
    k.receivedCap = kOffloadChunk;
  }
  std::swap(c->readBuffer, k.received);
  std::swap(c->readCap, k.receivedCap);
  const size_t tail = n - start - whole;
  if (tail > 0) std::memcpy(c->readBuffer.get(), k.received.get() + start + whole, tail);
  c->readFill = tail;
  c->opening = true;
  k.opensPending = used;
  for (size_t i = 0; i < used; ++i) {
    auto job = [this, crypto = c->crypto, i,
                weak = std::weak_ptr<Conn>(c)](const norvex::Context&) {
      openRun(*crypto, crypto->openJobs[i]);
      // The connection may have let go of its halves since; the count is theirs.
      Post([this, crypto, weak] {
        if (auto c = weak.lock(); c && !stopped_ && --crypto->opensPending == 0) onOpened(c);
      });
    };
    if (cryptoTasks_.Go(std::move(job))) continue;
    // Only as the host closes: opened here instead, still reported in order.
    openRun(k, k.openJobs[i]);
    if (--k.opensPending == 0) onOpened(c);
  }
}

void Loop::onOpened(const ConnPtr& c) {
  c->opening = false;
  if (c->closed()) return;
  Crypto& k = *c->crypto;
  // In order, as one opener would have: each run's frames, then its failure if it had one.
  Result<void> r;
  for (const Crypto::OpenJob& job : k.openJobs) {
    for (const Crypto::Piece& p : job.pieces) {
      r = c->muxer->Receive(std::span<const uint8_t>(k.received.get() + p.offset, p.size));
      if (!r) break;
    }
    if (r && !job.result) r = job.result;
    if (!r) break;
  }
  for (Crypto::OpenJob& job : k.openJobs) job.reserved.reset();
  if (!r) {
    // A muxer that failed left a go away in its output for the remote to learn why.
    failConn(c, r.error(), true);
    return;
  }
  // What arrived meanwhile, in order. A wait for more may be under way; it holds no buffer.
  takeRead(c);
  if (c->closed()) return;
  drive(c);  // the streams learn what came before the end, if it came
  if (c->closed()) return;
  if (c->readEnd && !c->opening) {
    failConn(c, Errorf("read: %s", c->readEnd->message()));
    return;
  }
  startRead(c);
}

}  // namespace p2p::host
