#include "platform/linux/incr.h"

#include <algorithm>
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
  Append(transfer, chunk.Bytes, chunk.Size);
}

std::uint32_t ReadUnits(std::size_t limit) {
  const std::uint64_t units = std::uint64_t{limit} / 4 + 1;
  return units > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(units);
}

std::uint32_t NextChunkUnits(const Transfer& transfer) {
  return ReadUnits(transfer.Limit - std::min(transfer.Limit, transfer.Data.size()));
}
