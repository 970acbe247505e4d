// The selection ledger over breaks of the link: how long the clipboard had been empty when a
// selection comes after the link came back, and which selection a connect found again.
#include "platform/linux/clipboard/selection_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// One thing the transport tells the ledger, at At on its own clock (Ms on the monotonic one).
struct Step {
  enum Kind { kChange, kBreak, kConnected } What;
  std::int64_t At;
  bool Empty = false;
  std::int64_t Ms = 0;           // kBreak, kConnected: the monotonic time
  std::int64_t EmptySinceMs = 0;  // kBreak: since when it was empty, on the monotonic clock
};

template <typename Time>
SelectionReport Play(const std::vector<Step>& steps) {
  SelectionLedger<Time> ledger;
  for (const Step& step : steps) {
    const Time at = static_cast<Time>(step.At);
    switch (step.What) {
      case Step::kChange: NoteSelectionChange(&ledger, at, step.Empty); break;
      case Step::kBreak: NoteBreak(&ledger, step.Ms, step.EmptySinceMs); break;
      case Step::kConnected: NoteConnected(&ledger, at, step.Ms, step.Empty); break;
    }
  }
  return ReportOf(ledger, 7);
}

TEST(SelectionLedgerTest, WhatABreakCarriesToTheNextConnection) {
  using S = Step;
  const S start{S::kConnected, 0, true, 0};
  const S copied{S::kChange, 100, false};
  const S emptied{S::kChange, 1000, true};
  const struct {
    const char* What;
    std::vector<Step> Steps;
    std::int64_t EmptyForMs;
    bool Refound;
  } kCases[] = {
      {"no break: empty since the emptying", {start, copied, emptied, {S::kChange, 3200, false}}, 2200, false},
      {"emptied, the link broke and came back empty: still since the emptying",
       {start, copied, emptied, {S::kBreak, 0, false, 1500, 1000}, {S::kConnected, 2500, true, 2500},
        {S::kChange, 3200, false}},
       2200, false},
      {"a selection there at the break, empty when it came back: since the break",
       {start, copied, {S::kBreak, 0, false, 1500, 0}, {S::kConnected, 2500, true, 2500}, {S::kChange, 3200, false}},
       1700, false},
      {"a selection found as it came back: found again, its emptiness unknown",
       {start, copied, emptied, {S::kBreak, 0, false, 1500, 1000}, {S::kConnected, 2500, false, 2500}}, -1, true},
      {"the next copy after one found again is a copy like any other",
       {start, copied, {S::kBreak, 0, false, 1500, 0}, {S::kConnected, 2500, false, 2500}, {S::kChange, 2600, true},
        {S::kChange, 3000, false}},
       400, false},
      {"a connect that failed half-way after the break carries the same",
       {start, copied, emptied, {S::kBreak, 0, false, 1500, 1000}, {S::kBreak, 0, false, 2000, 2000},
        {S::kConnected, 2500, true, 2500}, {S::kChange, 3200, false}},
       2200, false},
      {"the first connect finds nothing again", {{S::kConnected, 0, false, 0}}, -1, false},
  };
  for (const auto& c : kCases) {
    const SelectionReport report = Play<std::int64_t>(c.Steps);
    EXPECT_EQ(report.EmptyForMs, c.EmptyForMs) << c.What;
    EXPECT_EQ(report.Refound, c.Refound) << c.What;
  }
}

// The X server's clock is its own, and a new server's starts again: what a break carries is
// monotonic time, turned into the new connection's clock at the connect.
TEST(SelectionLedgerTest, ABreakCarriesOverToAServerClockOfItsOwn) {
  using S = Step;
  const SelectionReport report = Play<std::uint32_t>({{S::kConnected, 4000000000, true, 0},
                                                      {S::kChange, 4000000100, false},
                                                      {S::kChange, 4000001000, true},
                                                      {S::kBreak, 0, false, 10000, 9000},
                                                      {S::kConnected, 50, true, 11000},
                                                      {S::kChange, 550, false}});
  EXPECT_EQ(report.EmptyForMs, 2500);
}

}  // namespace
