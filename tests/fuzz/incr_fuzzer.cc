// Fuzzes the reassembly of one X selection transfer with scripted owners: the first property, then
// chunks that are short, empty, over the cap, of another type, stale (already deleted), or come
// after the end, with the clock moving between them. Checks what the transfer promises after every
// step against a model of the bytes accepted so far.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/linux/clipboard/clipboard_data.h"
#include "platform/linux/clipboard/incr.h"
#include "tests/fuzz/decode_and_encode.h"
#include "tests/fuzz/fuzz_script.h"

namespace {

constexpr std::uint32_t kIncrAtom = 77;
constexpr std::uint32_t kImageTypes[] = {101, 102, 103};
constexpr std::size_t kMostFuzzedBytes = std::size_t{1} << 17;

// One property as the X layer hands it over: the value read with a length of `units`, the rest
// left on the server. The vector owns exactly the bytes read, so reading past them is a finding.
struct ReadProperty {
  std::vector<std::uint8_t> Bytes;
  PropertyValue Value;
};

ReadProperty Read(bool exists, std::uint32_t type, std::uint8_t format, std::vector<std::uint8_t> whole,
                  std::uint32_t units) {
  ReadProperty p;
  const std::size_t readable = std::min<std::uint64_t>(whole.size(), std::uint64_t{units} * 4);
  p.Bytes.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(readable));
  p.Value.Exists = exists;
  if (!exists) return p;
  p.Value.Type = type;
  p.Value.Format = format;
  p.Value.Bytes = p.Bytes.empty() ? nullptr : p.Bytes.data();
  p.Value.Size = p.Bytes.size();
  p.Value.BytesAfter = static_cast<std::uint32_t>(whole.size() - readable);
  return p;
}

std::uint8_t PickFormat(std::uint8_t b) {
  static constexpr std::uint8_t kFormats[] = {8, 8, 8, 32, 16, 0, 7};
  return kFormats[b % sizeof(kFormats)];
}

void CheckClock(const TransferClock& clock) {
  const std::int64_t deadline = TransferDeadline(clock);
  FuzzCheck(deadline == std::min(clock.ProgressMs + TransferQuietMs, clock.StartMs + TransferTotalMs));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script s{data, size};
  const std::uint8_t limitChoice = s.Byte();
  const std::size_t limit = limitChoice >= 0xF0 ? MaxClipboardBytes : s.U16() % 65537;

  // The first property: a whole value, or an INCR announcement of a lower bound.
  const std::uint8_t flags = s.Byte();
  const bool exists = (flags & 0x07) != 0;
  const bool incremental = (flags & 0x18) != 0;
  const std::uint8_t format = incremental && (flags & 0x20) == 0 ? 32 : PickFormat(s.Byte());
  const std::uint32_t type = incremental ? kIncrAtom : kImageTypes[flags % 3];
  std::vector<std::uint8_t> firstBytes;
  const bool sizeless = incremental && (flags & 0x80) != 0;  // an announcement without a size
  if (incremental && !sizeless) {
    const std::uint32_t lowerBound = (flags & 0x40) ? s.U32() : s.U16();
    firstBytes.resize(4);
    std::memcpy(firstBytes.data(), &lowerBound, 4);
  } else if (!incremental) {
    firstBytes = s.Bytes(s.U16() % 4096, 0);
  }
  const std::size_t firstLength = firstBytes.size();
  const ReadProperty first = Read(exists, type, format, firstBytes, ReadUnits(limit));
  Transfer t = BeginTransfer(first.Value, kIncrAtom, limit);
  FuzzCheck(t.Limit == limit);
  FuzzCheck(t.Data.size() <= limit);

  if (!exists || firstLength > limit) FuzzCheck(t.Status == TransferStatus::Failed);
  if (exists && !incremental && firstLength <= limit) {
    FuzzCheck(t.Status == TransferStatus::Complete && !t.Incremental);
    FuzzCheck(t.Data == first.Bytes);
  }
  if (exists && sizeless) FuzzCheck(t.Status == TransferStatus::Receiving);
  if (exists && incremental && !sizeless && format == 32) {
    std::uint32_t lowerBound;
    std::memcpy(&lowerBound, firstBytes.data(), 4);
    FuzzCheck((t.Status == TransferStatus::Receiving) == (lowerBound <= limit && firstLength <= limit));
  }
  if (t.Status == TransferStatus::Receiving) FuzzCheck(t.Incremental && t.Data.empty());
  if (t.Status == TransferStatus::Failed) FuzzCheck(t.Data.empty());

  std::int64_t now = static_cast<std::int64_t>(s.U32());
  TransferClock clock = StartTransferClock(now);
  CheckClock(clock);

  // The chunks: every step is checked against the bytes accepted so far, which the transfer
  // holds unless it failed.
  // NOTE: the model is checked against the transfer after each step rather than a copy of the
  // transfer kept from before it: a copy of megabytes for each of 64 steps was most of the time
  // an input took.
  std::vector<std::uint8_t> accepted = t.Data;
  std::uint32_t chunkType = 0;
  std::uint8_t chunkFormat = 0;
  int steps = 0;
  // NOTE: the steps end once the transfer holds 128 KiB: past that a transfer takes no path a
  // smaller one does not (the cap is reached through the small limits), and each step only cost
  // more copying and page faults.
  while (!s.Done() && ++steps <= 64 && t.Data.size() <= kMostFuzzedBytes) {
    const std::uint8_t op = s.Byte();
    if (op % 8 == 7) {  // time passes, with or without progress
      now += static_cast<std::int64_t>(s.U16());
      if (op & 0x80) NoteProgress(&clock, now);
      CheckClock(clock);
      continue;
    }
    const struct {
      TransferStatus Status;
      std::uint32_t Type;
      std::uint8_t Format;
    } before = {t.Status, t.Type, t.Format};
    const std::size_t room = limit - std::min(limit, t.Data.size());
    const std::uint32_t units = NextChunkUnits(t);
    FuzzCheck(std::uint64_t{units} * 4 > room || units == UINT32_MAX);

    ReadProperty chunk;
    bool realistic = true;  // read as the X layer does, of the type and format already seen
    std::uint32_t typeSent = chunkFormat == 0 ? kImageTypes[op % 3] : chunkType;
    std::uint8_t formatSent = chunkFormat == 0 ? 8 : chunkFormat;
    switch (op % 8) {
      case 0:
      case 1:  // a chunk of up to 64 KiB
        chunk = Read(true, typeSent, formatSent, s.Bytes(s.U16(), op), units);
        break;
      case 2:  // a large chunk of one byte repeated: past a small cap
        chunk = Read(true, typeSent, formatSent, std::vector<std::uint8_t>(s.U16() % 4096 * std::size_t{16}, op), units);
        break;
      case 3:  // the end
        chunk = Read(true, typeSent, formatSent, {}, units);
        break;
      case 4:  // a notification for a property already gone
        chunk = Read(false, 0, 0, {}, units);
        break;
      case 5:  // a chunk of another type or format
        realistic = false;
        typeSent = kImageTypes[(op >> 3) % 3];
        formatSent = PickFormat(op >> 5);
        chunk = Read(true, typeSent, formatSent, s.Bytes(s.U16() % 1024 + 1, op), units);
        break;
      default:  // raw fields, whatever the read length
        realistic = false;
        chunk = Read(true, typeSent, formatSent, s.Bytes(s.U16() % 1024, op), UINT32_MAX);
        chunk.Value.BytesAfter = s.Byte() < 0x20 ? s.U32() : 0;
        if (s.Byte() < 0x10) chunk.Value.Bytes = nullptr;
        break;
    }
    AddIncrChunk(&t, chunk.Value);

    FuzzCheck(t.Limit == limit && t.Data.size() <= limit);
    if (before.Status != TransferStatus::Receiving || !chunk.Value.Exists) {
      FuzzCheck(t.Status == before.Status && t.Data == accepted && t.Type == before.Type &&
                t.Format == before.Format);
      continue;
    }
    if (t.Status == TransferStatus::Failed) {
      FuzzCheck(t.Data.empty());
      accepted.clear();
      // Only an honest chunk that would pass the cap may fail, or one that is not honest.
      if (realistic) FuzzCheck(chunk.Value.BytesAfter != 0 || chunk.Value.Size > room);
      continue;
    }
    if (chunk.Value.Size == 0) {
      FuzzCheck(t.Status == TransferStatus::Complete && t.Data == accepted);
      continue;
    }
    FuzzCheck(t.Status == TransferStatus::Receiving);
    FuzzCheck(chunk.Value.BytesAfter == 0 && chunk.Value.Size <= room);
    accepted.insert(accepted.end(), chunk.Bytes.begin(), chunk.Bytes.end());
    FuzzCheck(t.Data == accepted);
    if (chunkFormat != 0) FuzzCheck(chunk.Value.Type == chunkType && chunk.Value.Format == chunkFormat);
    chunkType = chunk.Value.Type;
    chunkFormat = chunk.Value.Format;
  }
  return 0;
}
