// The selection ledger: what it reports of each new selection (how long the clipboard had been
// empty, whether dibsnap emptied it, how long the one it replaced had been there), and over breaks
// of the link how long the clipboard had been empty when a selection comes after the link came
// back, and which selection a connect found again.
#include "platform/linux/clipboard/selection_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// One change of the selection at At: to an empty clipboard (by dibsnap, or not), or to a new one.
struct Change {
  std::uint32_t At;
  bool Empty = false;
  bool ByUs = false;
};

// What the ledger reports of each new selection, on the X server's clock (which wraps).
TEST(SelectionLedgerTest, SaysHowTheSelectionCame) {
  constexpr std::uint32_t kWrap = 0xFFFFFFF0u;  // 16 ms before the clock wraps
  const struct {
    const char* What;
    std::vector<Change> Changes;  // the last one a new selection
    std::int64_t EmptyForMs, ReplacedAfterMs;
    bool AfterOwnerLeft;
  } kCases[] = {
      {"the first selection seen", {{100}}, -1, -1, false},
      {"one that replaced another directly", {{100}, {350}}, -1, 250, false},
      {"one after dibsnap emptied the clipboard", {{100}, {300, true, true}, {340}}, 40, -1, false},
      {"one after the owner went away", {{100}, {300, true}, {305}}, 5, -1, true},
      {"the owner went away, then dibsnap owned the empty clipboard", {{100}, {300, true}, {310, true, true}, {400}},
       100, -1, true},
      {"dibsnap emptied it, then its window went away", {{100}, {300, true, true}, {310, true}, {400}}, 100, -1, false},
      {"across the clock's wrap", {{kWrap}, {kWrap + 30u}}, -1, 30, false},
      {"empty across the clock's wrap", {{kWrap - 5u}, {kWrap, true}, {kWrap + 20u}}, 20, -1, true},
  };
  for (const auto& c : kCases) {
    SelectionLedger<std::uint32_t> ledger;
    for (const Change& change : c.Changes) NoteSelectionChange(&ledger, change.At, change.Empty, change.ByUs);
    const SelectionReport report = ReportOf(ledger, 7);
    EXPECT_EQ(report.EmptyForMs, c.EmptyForMs) << c.What;
    EXPECT_EQ(report.ReplacedAfterMs, c.ReplacedAfterMs) << c.What;
    EXPECT_EQ(report.AfterOwnerLeft, c.AfterOwnerLeft) << c.What;
  }
  // A broken link forgets how long the selection had been there: the next selection's age is
  // unknown.
  SelectionLedger<std::uint32_t> ledger;
  NoteSelectionChange(&ledger, 100u, false);
  NoteBreak(&ledger, 120, 120);
  NoteSelectionChange(&ledger, 150u, false);
  EXPECT_EQ(ReportOf(ledger, 8).ReplacedAfterMs, -1);
  EXPECT_EQ(ReportOf(ledger, 8).Ordinal, 2u);
}

// One thing the transport tells the ledger, at At on its own clock (Ms on the monotonic one).
struct Step {
  enum Kind { kChange, kBreak, kConnected } What;
  std::int64_t At;
  bool Empty = false;
  std::int64_t Ms = 0;           // kBreak, kConnected: the monotonic time
  std::int64_t EmptySinceMs = 0;  // kBreak: since when it was empty, on the monotonic clock
  bool ByUs = false;              // kChange to empty: dibsnap emptied it
};

template <typename Time>
SelectionReport Play(const std::vector<Step>& steps) {
  SelectionLedger<Time> ledger;
  for (const Step& step : steps) {
    const Time at = static_cast<Time>(step.At);
    switch (step.What) {
      case Step::kChange: NoteSelectionChange(&ledger, at, step.Empty, step.ByUs); break;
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
  const S emptied{S::kChange, 1000, true, 0, 0, true};  // by dibsnap
  const S ownerLeft{S::kChange, 1000, true};
  const struct {
    const char* What;
    std::vector<Step> Steps;
    std::int64_t EmptyForMs;
    bool Refound, AfterOwnerLeft;
  } kCases[] = {
      {"no break: empty since the emptying", {start, copied, emptied, {S::kChange, 3200, false}}, 2200, false, false},
      {"emptied, the link broke and came back empty: still since dibsnap's emptying",
       {start, copied, emptied, {S::kBreak, 0, false, 1500, 1000}, {S::kConnected, 2500, true, 2500},
        {S::kChange, 3200, false}},
       2200, false, false},
      {"the owner went before the break, empty when it came back: still since it went",
       {start, copied, ownerLeft, {S::kBreak, 0, false, 1500, 1000}, {S::kConnected, 2500, true, 2500},
        {S::kChange, 3200, false}},
       2200, false, true},
      {"a selection there at the break, empty when it came back: since the break, its owner gone",
       {start, copied, {S::kBreak, 0, false, 1500, 0}, {S::kConnected, 2500, true, 2500}, {S::kChange, 3200, false}},
       1700, false, true},
      {"a selection found as it came back: found again, its emptiness unknown",
       {start, copied, emptied, {S::kBreak, 0, false, 1500, 1000}, {S::kConnected, 2500, false, 2500}}, -1, true,
       false},
      {"the next copy after one found again is a copy like any other",
       {start, copied, {S::kBreak, 0, false, 1500, 0}, {S::kConnected, 2500, false, 2500}, {S::kChange, 2600, true},
        {S::kChange, 3000, false}},
       400, false, true},
      {"a connect that failed half-way after the break carries the same",
       {start, copied, emptied, {S::kBreak, 0, false, 1500, 1000}, {S::kBreak, 0, false, 2000, 2000},
        {S::kConnected, 2500, true, 2500}, {S::kChange, 3200, false}},
       2200, false, false},
      {"the first connect finds nothing again", {{S::kConnected, 0, false, 0}}, -1, false, false},
  };
  for (const auto& c : kCases) {
    const SelectionReport report = Play<std::int64_t>(c.Steps);
    EXPECT_EQ(report.EmptyForMs, c.EmptyForMs) << c.What;
    EXPECT_EQ(report.Refound, c.Refound) << c.What;
    EXPECT_EQ(report.AfterOwnerLeft, c.AfterOwnerLeft) << c.What;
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
