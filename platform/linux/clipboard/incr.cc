#include "platform/linux/clipboard/incr.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

void Fail(Transfer* transfer) {
  transfer->Status = TransferStatus::Failed;
  std::vector<std::uint8_t>().swap(transfer->Data);
}

// Appends bytes, or fails the transfer when memory runs out.
void Append(Transfer* transfer, const std::uint8_t* bytes, std::size_t size) {
  try {
    transfer->Data.insert(transfer->Data.end(), bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    Fail(transfer);
  }
}

// Asks for the memory at [start, start + size) to be backed by huge pages where the kernel can.
void AdviseHugePages(std::uint8_t* start, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(start) + size) & ~(kHugePage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)start;
  (void)size;
#endif
}

// Before a chunk of size bytes that does not fit, reserves room for many more like it (up to the
// limit) once the data has grown large; nothing when the memory cannot be had (appending grows the
// data as it comes then).
// NOTE: INCR owners seldom say how much is coming (xclip never does). Growing a large transfer by
// doubling copied what had come into fresh memory again and again, and every fresh page costs a
// fault: a 25 MB image in 1 MB chunks spent more time on that than on the transfer. The room is
// address space until the bytes arrive, and on huge pages it takes a fault per 2 MB instead of
// per 4 KB. Small transfers grow as before, in memory the allocator has at hand.
void ReserveForChunksLike(Transfer* transfer, std::size_t size) {
  constexpr std::size_t kLarge = std::size_t{4} << 20;
  constexpr std::size_t kChunksAhead = 64;
  const std::size_t needed = transfer->Data.size() + size;  // within the limit: checked before
  if (needed <= transfer->Data.capacity() || needed <= kLarge) return;
  const std::size_t ahead = size > transfer->Limit / kChunksAhead ? transfer->Limit : size * kChunksAhead;
  const std::size_t room = std::max(ahead, needed > transfer->Limit / 2 ? transfer->Limit : 2 * needed);
  try {
    transfer->Data.reserve(room);
  } catch (const std::bad_alloc&) {
    return;
  }
  AdviseHugePages(transfer->Data.data() + transfer->Data.size(), transfer->Data.capacity() - transfer->Data.size());
}

}  // namespace

TransferClock StartTransferClock(std::int64_t nowMs) { return TransferClock{nowMs, nowMs}; }

void NoteProgress(TransferClock* clock, std::int64_t nowMs) { clock->ProgressMs = nowMs; }

std::int64_t TransferDeadline(const TransferClock& clock) {
  return std::min(clock.ProgressMs + TransferQuietMs, clock.StartMs + TransferTotalMs);
}

Transfer BeginTransfer(const PropertyValue& first, std::uint32_t incrAtom, std::size_t limit) {
  Transfer transfer;
  transfer.Limit = limit;
  if (!first.Exists || first.BytesAfter != 0 || first.Size > limit || (first.Size > 0 && first.Bytes == nullptr))
    return transfer;

  if (first.Type == incrAtom) {
    // NOTE: the size is only a lower bound, and some owners (xclip) announce none at all.
    std::uint32_t lowerBound = 0;
    if (first.Format == 32 && first.Size >= 4) std::memcpy(&lowerBound, first.Bytes, 4);
    if (lowerBound > limit) return transfer;
    try {
      transfer.Data.reserve(lowerBound);
    } catch (const std::bad_alloc&) {
      return transfer;
    }
    transfer.Incremental = true;
    transfer.Status = TransferStatus::Receiving;
    return transfer;
  }

  transfer.Type = first.Type;
  transfer.Format = first.Format;
  transfer.Status = TransferStatus::Complete;
  Append(&transfer, first.Bytes, first.Size);
  return transfer;
}

void AddIncrChunk(Transfer* transfer, const PropertyValue& chunk) {
  if (transfer->Status != TransferStatus::Receiving || !chunk.Exists) return;
  if (chunk.Size == 0) {
    transfer->Status = TransferStatus::Complete;
    return;
  }
  const bool first = transfer->Format == 0;
  if (chunk.Bytes == nullptr || chunk.BytesAfter != 0 || chunk.Size > transfer->Limit - transfer->Data.size() ||
      (!first && (chunk.Format != transfer->Format || chunk.Type != transfer->Type))) {
    Fail(transfer);
    return;
  }
  transfer->Type = chunk.Type;
  transfer->Format = chunk.Format;
  ReserveForChunksLike(transfer, chunk.Size);
  Append(transfer, chunk.Bytes, chunk.Size);
}

std::uint32_t ReadUnits(std::size_t limit) {
  const std::uint64_t units = std::uint64_t{limit} / 4 + 1;
  return units > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(units);
}

std::uint32_t NextChunkUnits(const Transfer& transfer) {
  return ReadUnits(transfer.Limit - std::min(transfer.Limit, transfer.Data.size()));
}
