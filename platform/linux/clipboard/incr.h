// One X selection transfer as the requestor sees it: the value the owner's answer names, or an INCR
// announcement and the chunks that follow, with a cap on the bytes and the transfer's deadlines.
// Pure logic: the X connection reads the properties and feeds them in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/clipboard/transport.h"
// A window property as GetProperty returned it.
struct PropertyValue {
  bool Exists = false;           // false when the window had no such property (type None)
  std::uint32_t Type = 0;        // the value's type atom
  std::uint8_t Format = 0;       // 8, 16 or 32 bits an item
  const std::uint8_t* Bytes = nullptr;
  std::size_t Size = 0;          // bytes at Bytes
  std::uint32_t BytesAfter = 0;  // bytes of the value beyond those read
};

struct TransferClock {
  std::int64_t StartMs = 0;
  std::int64_t ProgressMs = 0;
};

TransferClock StartTransferClock(std::int64_t nowMs);
void NoteProgress(TransferClock* clock, std::int64_t nowMs);
// The moment the transfer gives up unless it progresses (or completes) before.
std::int64_t TransferDeadline(const TransferClock& clock);

enum class TransferStatus { Receiving, Complete, Failed };

struct Transfer {
  TransferStatus Status = TransferStatus::Failed;
  bool Incremental = false;
  std::uint32_t Type = 0;    // of the data, once known
  std::uint8_t Format = 0;   // of the data, once known
  std::size_t Limit = 0;     // most bytes accepted
  std::vector<std::uint8_t> Data;
};

// Starts a transfer from the property that the owner's SelectionNotify names, read at once with
// ReadUnits(limit) as its length: the whole value (Complete), or, when its type is incrAtom, the
// announcement of chunks to come (Receiving). Failed when the property is missing, or the value
// or the announced lower bound of the size (when there is one) is larger than limit.
Transfer BeginTransfer(const PropertyValue& first, std::uint32_t incrAtom, std::size_t limit);

// Adds the chunk read (with ReadUnits of what is left) after a PropertyNotify of a new value. A
// missing property is a stale notification and changes nothing; a zero-length chunk completes the
// transfer; a chunk that would pass the limit, or changes the type or format, fails it (and frees
// what was gathered). Chunks after the end change nothing.
void AddIncrChunk(Transfer* transfer, const PropertyValue& chunk);

// The GetProperty length, in 4-byte units, that reads up to limit bytes and shows whether the
// value holds more.
std::uint32_t ReadUnits(std::size_t limit);

// The length to read the next INCR chunk with.
std::uint32_t NextChunkUnits(const Transfer& transfer);
