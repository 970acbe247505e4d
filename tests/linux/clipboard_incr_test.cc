#include "platform/linux/clipboard/incr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kIncr = 300, kPng = 301, kOther = 302;

// A property and its bytes; its value view points into them wherever it was copied to.
struct Property {
  Bytes Data;
  bool Exists = false;
  std::uint32_t Type = 0;
  std::uint8_t Format = 0;
  std::uint32_t BytesAfter = 0;

  PropertyValue Value() const {
    return PropertyValue{Exists, Type, Format, Data.data(), Data.size(), BytesAfter};
  }
};

Property Existing(std::uint32_t type, std::uint8_t format, Bytes data, std::uint32_t bytesAfter = 0) {
  return Property{std::move(data), true, type, format, bytesAfter};
}

Property Announcement(std::uint32_t lowerBound) {
  Bytes data(4);
  std::memcpy(data.data(), &lowerBound, 4);
  return Existing(kIncr, 32, data);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(TransferTest, AValueReadAtOnceIsTheWholeTransfer) {
  const Property value = Existing(kPng, 8, Text("\x89PNG all of it"));
  const Transfer t = BeginTransfer(value.Value(), kIncr, 100);
  EXPECT_EQ(t.Status, TransferStatus::Complete);
  EXPECT_FALSE(t.Incremental);
  EXPECT_EQ(t.Type, kPng);
  EXPECT_EQ(t.Format, 8);
  EXPECT_EQ(t.Data, value.Data);
}

TEST(TransferTest, RefusesMissingOversizedAndMalformedStarts) {
  struct Case {
    const char* Name;
    Property First;
  };
  Property missing;
  Case cases[] = {
      {"no property", missing},
      {"one byte over the limit", Existing(kPng, 8, Bytes(11, 'x'))},
      {"more behind what was read", Existing(kPng, 8, Bytes(8, 'x'), 1)},
      {"announced size over the limit", Announcement(11)},
  };
  for (const Case& c : cases) {
    const Transfer t = BeginTransfer(c.First.Value(), kIncr, 10);
    EXPECT_EQ(t.Status, TransferStatus::Failed) << c.Name;
    EXPECT_TRUE(t.Data.empty()) << c.Name;
  }
  // Exactly at the limit is fine, both ways; an announcement without a size (as xclip sends it)
  // starts a transfer too.
  EXPECT_EQ(BeginTransfer(Existing(kPng, 8, Bytes(10, 'x')).Value(), kIncr, 10).Status, TransferStatus::Complete);
  EXPECT_EQ(BeginTransfer(Announcement(10).Value(), kIncr, 10).Status, TransferStatus::Receiving);
  EXPECT_EQ(BeginTransfer(Existing(kIncr, 32, {}).Value(), kIncr, 10).Status, TransferStatus::Receiving);
}

// Feeds chunks to a transfer begun with an INCR announcement; returns the transfer.
Transfer Incremental(std::size_t limit, const std::vector<Property>& chunks) {
  Transfer t = BeginTransfer(Announcement(0).Value(), kIncr, limit);
  EXPECT_EQ(t.Status, TransferStatus::Receiving);
  EXPECT_TRUE(t.Incremental);
  for (const Property& chunk : chunks) AddIncrChunk(&t, chunk.Value());
  return t;
}

TEST(IncrTest, ChunksAreJoinedUntilTheEmptyOne) {
  Property stale;  // a notification whose property was already read
  const Transfer t = Incremental(100, {Existing(kPng, 8, Text("first ")), stale, Existing(kPng, 8, Text("second ")),
                                       Existing(kPng, 8, Text("third")), Existing(kPng, 8, {})});
  EXPECT_EQ(t.Status, TransferStatus::Complete);
  EXPECT_EQ(t.Type, kPng);
  EXPECT_EQ(t.Data, Text("first second third"));

  // Nothing after the end changes it; a transfer still waiting is not complete.
  Transfer done = t;
  AddIncrChunk(&done, Existing(kPng, 8, Text("late")).Value());
  EXPECT_EQ(done.Data, t.Data);
  EXPECT_EQ(Incremental(100, {Existing(kPng, 8, Text("no end yet"))}).Status, TransferStatus::Receiving);
}

TEST(IncrTest, FailsOnTooMuchOrAChangeOfKindAndLetsGoOfTheData) {
  struct Case {
    const char* Name;
    std::vector<Property> Chunks;
    TransferStatus Status;
  };
  const Case cases[] = {
      {"exactly the limit", {Existing(kPng, 8, Bytes(6, 'a')), Existing(kPng, 8, Bytes(4, 'b')), Existing(kPng, 8, {})},
       TransferStatus::Complete},
      {"one byte over", {Existing(kPng, 8, Bytes(6, 'a')), Existing(kPng, 8, Bytes(5, 'b'))}, TransferStatus::Failed},
      {"a chunk with more behind it", {Existing(kPng, 8, Bytes(2, 'a'), 4)}, TransferStatus::Failed},
      {"type changes", {Existing(kPng, 8, Bytes(2, 'a')), Existing(kOther, 8, Bytes(2, 'b'))}, TransferStatus::Failed},
      {"format changes", {Existing(kPng, 8, Bytes(4, 'a')), Existing(kPng, 32, Bytes(4, 'b'))}, TransferStatus::Failed},
      {"chunks after a failure", {Existing(kPng, 8, Bytes(11, 'a')), Existing(kPng, 8, Bytes(1, 'b')), Existing(kPng, 8, {})},
       TransferStatus::Failed},
  };
  for (const Case& c : cases) {
    const Transfer t = Incremental(10, c.Chunks);
    EXPECT_EQ(t.Status, c.Status) << c.Name;
    if (c.Status == TransferStatus::Failed) {
      EXPECT_EQ(t.Data.capacity(), 0u) << c.Name;
    }
  }
}

// Large transfers, where room for the chunks to come is taken ahead: every byte in order, never
// more room than the limit, and the limit still holds to the byte.
TEST(IncrTest, LargeTransfersKeepEveryByteWithinTheLimit) {
  std::vector<Property> chunks;
  Bytes joined;
  for (int i = 0; i < 13; ++i) {
    Bytes chunk((std::size_t{1} << 20) - 1 + static_cast<std::size_t>(i % 3));
    for (std::size_t b = 0; b < chunk.size(); ++b) chunk[b] = static_cast<std::uint8_t>(b * 7 + static_cast<std::size_t>(i));
    joined.insert(joined.end(), chunk.begin(), chunk.end());
    chunks.push_back(Existing(kPng, 8, chunk));
  }
  for (const std::size_t limit : {joined.size(), joined.size() + 1, std::size_t{256} << 20}) {
    std::vector<Property> all = chunks;
    all.push_back(Existing(kPng, 8, {}));
    const Transfer t = Incremental(limit, all);
    EXPECT_EQ(t.Status, TransferStatus::Complete) << limit;
    EXPECT_TRUE(t.Data == joined) << limit;
    EXPECT_LE(t.Data.capacity(), limit);
  }
  const Transfer over = Incremental(joined.size() - 1, chunks);
  EXPECT_EQ(over.Status, TransferStatus::Failed);
  EXPECT_EQ(over.Data.capacity(), 0u);
}

TEST(IncrTest, ReadLengthsShowWhetherMoreThanTheLimitWasThere) {
  // Reading ReadUnits(limit) units takes in more than limit bytes, so a value past the limit is
  // seen as such rather than cut to fit.
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{1000}}) {
    EXPECT_GT(std::uint64_t{ReadUnits(limit)} * 4, limit) << limit;
    EXPECT_LE(std::uint64_t{ReadUnits(limit)} * 4, limit + 4) << limit;
  }
  EXPECT_EQ(ReadUnits(SIZE_MAX), UINT32_MAX);
  Transfer t = Incremental(10, {Existing(kPng, 8, Bytes(6, 'a'))});
  EXPECT_GT(std::uint64_t{NextChunkUnits(t)} * 4, 4u);
  EXPECT_LE(std::uint64_t{NextChunkUnits(t)} * 4, 8u);
}

// When each chunk of a transfer arrives (ms after its start); whether it completes in time.
bool ArrivesInTime(const std::vector<std::int64_t>& arrivals) {
  TransferClock clock = StartTransferClock(1000);
  for (std::int64_t at : arrivals) {
    if (1000 + at > TransferDeadline(clock)) return false;
    NoteProgress(&clock, 1000 + at);
  }
  return true;
}

TEST(TransferClockTest, QuietGapsAndSlowTricklesRunOutButSteadyChunksDoNot) {
  struct Case {
    const char* Name;
    std::vector<std::int64_t> Arrivals;
    bool InTime;
  };
  const Case cases[] = {
      {"answer at once", {5}, true},
      {"answer after the quiet limit", {TransferQuietMs + 1}, false},
      {"chunks every 0.9 s for 4.5 s", {900, 1800, 2700, 3600, 4500}, true},
      {"chunks every 0.9 s past the total", {900, 1800, 2700, 3600, 4500, 5400}, false},
      {"a long quiet gap late", {100, 200, 1250}, false},
      {"chunks every 0.4 s until just before the total", {400, 800, 1600, 2400, 3200, 4000, 4800, 5000}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ArrivesInTime(c.Arrivals), c.InTime) << c.Name;
}

}  // namespace
