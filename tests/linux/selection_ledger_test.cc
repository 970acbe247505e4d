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
  // A dropped connection forgets both times: the next selection's age and emptiness are unknown.
  SelectionLedger<std::uint32_t> ledger;
  NoteSelectionChange(&ledger, 100u, false);
  ForgetEmptiness(&ledger);
  NoteSelectionChange(&ledger, 150u, false);
  EXPECT_EQ(ReportOf(ledger, 8).ReplacedAfterMs, -1);
  EXPECT_EQ(ReportOf(ledger, 8).Ordinal, 2u);
}

}  // namespace
