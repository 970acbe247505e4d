// The bookkeeping of selections every transport keeps for its reports: how many there have been,
// and how long the clipboard had been empty before the current one came. Fed the time of each
// change of selection, on a clock of the transport's own.
#pragma once

#include <cstdint>

#include "platform/linux/clipboard/transport.h"

// Time is the transport's clock: milliseconds, as a signed count that does not wrap, or as an
// unsigned one (the X server's) whose differences are right modulo its range.
template <typename Time>
struct SelectionLedger {
  std::uint64_t Ordinal = 0;     // the selections that were not empty, across connections
  bool EmptyKnown = false;       // the clipboard has been empty since EmptySince
  Time EmptySince{};
  std::int64_t EmptyForMs = -1;  // of the current selection, as SelectionReport has it
};

// Notes that the selection changed at now: to an empty clipboard, or to a new selection.
template <typename Time>
void NoteSelectionChange(SelectionLedger<Time>* ledger, Time now, bool empty) {
  if (empty) {
    if (!ledger->EmptyKnown) ledger->EmptySince = now;
    ledger->EmptyKnown = true;
    return;
  }
  ledger->EmptyForMs = ledger->EmptyKnown ? static_cast<std::int64_t>(static_cast<Time>(now - ledger->EmptySince)) : -1;
  ledger->EmptyKnown = false;
  ++ledger->Ordinal;
}

// Forgets since when the clipboard has been empty, as when the connection is dropped; the count
// of selections goes on.
template <typename Time>
void ForgetEmptiness(SelectionLedger<Time>* ledger) {
  ledger->EmptyKnown = false;
  ledger->EmptyForMs = -1;
}

// The report of the current selection, whose transport calls it id.
template <typename Time>
SelectionReport ReportOf(const SelectionLedger<Time>& ledger, std::uint64_t id) {
  return SelectionReport{id, ledger.Ordinal, ledger.EmptyForMs};
}
