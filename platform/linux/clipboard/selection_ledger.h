// The bookkeeping of selections every transport keeps for its reports: how many there have been,
// how long the clipboard had been empty before the current one came and whether dibsnap emptied
// it, and how long the one it replaced directly had been there. Fed the time of each change of
// selection, on a clock of the transport's own.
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
  bool EmptiedByUs = false;      // dibsnap's emptying began it
  bool SinceKnown = false;       // the current selection came at Since
  Time Since{};
  std::int64_t EmptyForMs = -1;       // of the current selection, as SelectionReport has it
  std::int64_t ReplacedAfterMs = -1;  // likewise
  bool AfterOwnerLeft = false;        // likewise
};

// Notes that the selection changed at now: to an empty clipboard (byUs: dibsnap emptied it), or to
// a new selection.
template <typename Time>
void NoteSelectionChange(SelectionLedger<Time>* ledger, Time now, bool empty, bool byUs = false) {
  const auto since = [now](Time then) { return static_cast<std::int64_t>(static_cast<Time>(now - then)); };
  if (empty) {
    if (!ledger->EmptyKnown) {
      ledger->EmptySince = now;
      ledger->EmptiedByUs = byUs;
    }
    ledger->EmptyKnown = true;
    ledger->SinceKnown = false;
    return;
  }
  ledger->EmptyForMs = ledger->EmptyKnown ? since(ledger->EmptySince) : -1;
  ledger->AfterOwnerLeft = ledger->EmptyKnown && !ledger->EmptiedByUs;
  ledger->ReplacedAfterMs = !ledger->EmptyKnown && ledger->SinceKnown ? since(ledger->Since) : -1;
  ledger->EmptyKnown = false;
  ledger->SinceKnown = true;
  ledger->Since = now;
  ++ledger->Ordinal;
}

// Forgets since when the clipboard has been empty, or has held its selection, as when the
// connection is dropped; the count of selections goes on.
template <typename Time>
void ForgetEmptiness(SelectionLedger<Time>* ledger) {
  ledger->EmptyKnown = false;
  ledger->EmptyForMs = -1;
  ledger->SinceKnown = false;
  ledger->ReplacedAfterMs = -1;
  ledger->AfterOwnerLeft = false;
}

// The report of the current selection, whose transport calls it id; byManager as SelectionReport
// has it.
template <typename Time>
SelectionReport ReportOf(const SelectionLedger<Time>& ledger, std::uint64_t id, bool byManager = false) {
  return SelectionReport{id, ledger.Ordinal, ledger.EmptyForMs, ledger.ReplacedAfterMs, ledger.AfterOwnerLeft,
                         byManager};
}
