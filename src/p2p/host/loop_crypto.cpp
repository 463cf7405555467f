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

void sealRun(Crypto::SealBatch& batch, Crypto::SealJob& job) {
  const size_t sealedSize = noise::Sealer::SealedSize(job.size);
  job.result =
      job.reserved->EncryptInto(std::span(batch.plain).subspan(job.offset, job.size),
                                std::span(batch.sealed).subspan(job.sealedOffset, sealedSize));
}

void openRun(Crypto::OpenBatch& batch, Crypto::OpenJob& job) {
  job.pieces.clear();
  uint8_t* base = batch.received.get();
  // The run holds whole frames only, so each is opened where it lies.
  job.result = job.reserved->DecryptInPlace(
      {base + job.offset, job.size}, [&](std::span<const uint8_t> plain) {
        job.pieces.push_back(
            {.offset = static_cast<size_t>(plain.data() - base), .size = plain.size()});
        return Result<void>{};
      });
}

}  // namespace

size_t sealingBytes(const Conn& c) {
  size_t n = 0;
  for (size_t i = 0; i < c.sealing; ++i) {
    n += c.crypto->seals[(c.crypto->sealHead + i) % kCryptoBatches].plain.size();
  }
  return n;
}

Result<void> Loop::startSeal(const ConnPtr& c) {
  Crypto& k = *c->crypto;
  const size_t b = (k.sealHead + c->sealing) % kCryptoBatches;
  Crypto::SealBatch& batch = k.seals[b];
  c->muxer->TakeOutput(batch.plain);
  // Runs of whole frames, so that each one's frames are those the half alone would make.
  const size_t total = batch.plain.size();
  const uint64_t frames = (total + noise::kMaxPlaintextSize - 1) / noise::kMaxPlaintextSize;
  const size_t runs = runsFor(total, frames);
  const size_t perRun = static_cast<size_t>((frames + runs - 1) / runs) * noise::kMaxPlaintextSize;
  batch.sealed.resize(noise::Sealer::SealedSize(total));
  batch.jobs.resize(runs);
  size_t used = 0;
  size_t offset = 0;
  size_t sealedOffset = 0;
  while (offset < total) {
    Crypto::SealJob& job = batch.jobs[used++];
    job.offset = offset;
    job.size = std::min(perRun, total - offset);
    job.sealedOffset = sealedOffset;
    auto r = k.sealer.Reserve(job.size);
    if (!r) return norvex::Fail(r.error());
    job.reserved.emplace(std::move(*r));
    offset += job.size;
    sealedOffset += noise::Sealer::SealedSize(job.size);
  }
  batch.jobs.resize(used);
  batch.pending = used;
  ++c->sealing;
  for (size_t i = 0; i < used; ++i) {
    auto job = [this, crypto = c->crypto, b, i,
                weak = std::weak_ptr<Conn>(c)](const norvex::Context&) {
      sealRun(crypto->seals[b], crypto->seals[b].jobs[i]);
      Post([this, crypto, b, weak] {
        if (auto c = weak.lock(); c && !stopped_ && --crypto->seals[b].pending == 0) onSealed(c);
      });
    };
    if (cryptoTasks_.Go(std::move(job))) continue;
    // Only as the host closes: sealed here, the frames still go out in order.
    sealRun(batch, batch.jobs[i]);
    if (--batch.pending == 0) onSealed(c);
  }
  return {};
}

void Loop::onSealed(const ConnPtr& c) {
  if (c->closed() && !c->lingering) return;
  Crypto& k = *c->crypto;
  // The batches that are done, oldest first; one that finished early waits for those before it.
  while (c->sealing > 0 && k.seals[k.sealHead].pending == 0) {
    Crypto::SealBatch& batch = k.seals[k.sealHead];
    k.sealHead = (k.sealHead + 1) % kCryptoBatches;
    --c->sealing;
    for (Crypto::SealJob& job : batch.jobs) {
      if (!job.result && !k.sealFailure) k.sealFailure = job.result.error();
      job.reserved.reset();
    }
    // Nothing after a failed batch goes out: its frames' nonces would be missing.
    if (k.sealFailure) continue;
    if (c->sendQueue.empty()) {
      std::swap(c->sendQueue, batch.sealed);  // the queue's old memory serves the next batch
    } else {
      c->sendQueue.insert(c->sendQueue.end(), batch.sealed.begin(), batch.sealed.end());
    }
    batch.sealed.clear();
  }
  if (c->closed()) {
    // Closed while sealing, with our go away to follow the frames of the batches.
    if (c->sealing == 0) {
      if (!k.sealFailure) (void)k.sealer.Encrypt(c->lastWords, c->sendQueue);
      c->lastWords.clear();
    }
    if (!c->writing) writeLingering(c, {});
    return;
  }
  if (k.sealFailure) {
    failConn(c, *k.sealFailure);
    return;
  }
  drive(c);
  startRead(c);  // reading may have stopped on the send backlog
}

void Loop::startOpen(const ConnPtr& c, size_t n) {
  // With every batch slot taken, what arrived waits in the read buffer.
  if (c->opening == kCryptoBatches) return;
  Crypto& k = *c->crypto;
  std::span<uint8_t> in(c->readBuffer.get(), n);
  // Runs start on a frame: one begun in an earlier read is finished here first. Only the loop
  // leaves a frame unfinished, and only while no batch is in flight.
  if (k.opener.Partial()) {
    c->readFill = 0;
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
    // Behind batches in flight it waits for more, or for them; else too little to hand over:
    // opened here, the rest of a frame kept by the opener.
    if (c->opening > 0) return;
    c->readFill = 0;
    onReceived(c, in);
    return;
  }
  const size_t b = (k.openHead + c->opening) % kCryptoBatches;
  Crypto::OpenBatch& batch = k.opens[b];
  const size_t start = static_cast<size_t>(in.data() - c->readBuffer.get());
  const size_t runs = runsFor(whole, frames);
  batch.jobs.resize(runs);
  size_t used = 0;
  size_t offset = 0;
  while (offset < whole) {
    Crypto::OpenJob& job = batch.jobs[used++];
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
    auto r = k.opener.Reserve(count);
    if (!r) {
      failConn(c, r.error());
      return;
    }
    job.reserved.emplace(std::move(*r));
    job.size = size;
    offset += size;
  }
  batch.jobs.resize(used);
  // The batch gets the buffer just read into; reading goes on in the batch's old one, after the
  // start of a frame that did not come whole. The buffers grow to kOffloadChunk: while the jobs
  // run, what arrives gathers for the next batch, and bigger batches spend less of their time
  // handing over.
  if (batch.cap < kOffloadChunk) {
    batch.received.reset(new uint8_t[kOffloadChunk]);
    batch.cap = kOffloadChunk;
  }
  std::swap(c->readBuffer, batch.received);
  std::swap(c->readCap, batch.cap);
  const size_t tail = n - start - whole;
  if (tail > 0) std::memcpy(c->readBuffer.get(), batch.received.get() + start + whole, tail);
  c->readFill = tail;
  ++c->opening;
  batch.pending = used;
  for (size_t i = 0; i < used; ++i) {
    auto job = [this, crypto = c->crypto, b, i,
                weak = std::weak_ptr<Conn>(c)](const norvex::Context&) {
      openRun(crypto->opens[b], crypto->opens[b].jobs[i]);
      // The connection may have let go of its halves since; the count is theirs.
      Post([this, crypto, b, weak] {
        if (auto c = weak.lock(); c && !stopped_ && --crypto->opens[b].pending == 0) onOpened(c);
      });
    };
    if (cryptoTasks_.Go(std::move(job))) continue;
    // Only as the host closes: opened here instead, still reported in order.
    openRun(batch, batch.jobs[i]);
    if (--batch.pending == 0) onOpened(c);
  }
}

void Loop::onOpened(const ConnPtr& c) {
  if (c->closed()) return;
  Crypto& k = *c->crypto;
  // The batches that are done, oldest first, as one opener would have: each run's frames, then
  // its failure if it had one.
  while (c->opening > 0 && k.opens[k.openHead].pending == 0) {
    Crypto::OpenBatch& batch = k.opens[k.openHead];
    k.openHead = (k.openHead + 1) % kCryptoBatches;
    --c->opening;
    Result<void> r;
    for (const Crypto::OpenJob& job : batch.jobs) {
      for (const Crypto::Piece& p : job.pieces) {
        r = c->muxer->Receive(std::span<const uint8_t>(batch.received.get() + p.offset, p.size));
        if (!r) break;
      }
      if (r && !job.result) r = job.result;
      if (!r) break;
    }
    for (Crypto::OpenJob& job : batch.jobs) job.reserved.reset();
    if (!r) {
      // A muxer that failed left a go away in its output for the remote to learn why.
      failConn(c, r.error(), true);
      return;
    }
  }
  // What arrived meanwhile, in order; it may start the next batch. A wait for more may be under
  // way; it holds no buffer.
  takeRead(c);
  if (c->closed()) return;
  drive(c);  // the streams learn what came before the end, if it came
  if (c->closed()) return;
  if (c->readEnd && c->opening == 0) {
    failConn(c, Errorf("read: %s", c->readEnd->message()));
    return;
  }
  startRead(c);
}

}  // namespace p2p::host
