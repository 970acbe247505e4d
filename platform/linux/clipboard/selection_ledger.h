// The bookkeeping of selections every transport keeps for its reports: how many there have been,
// and how long the clipboard had been empty before the current one came. Fed the time of each
// change of selection, on a clock of the transport's own.
#pragma once

#include <algorithm>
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
  bool Refound = false;          // of the current selection, as SelectionReport has it
  bool EverConnected = false;    // a connection came up before
  // While the link is down: the monotonic time (NowMs) from which the clipboard may have been
  // empty: since when it was, when the link broke with it empty, else the break itself. -1: none.
  std::int64_t EmptyFromAtBreakMs = -1;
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
  ledger->Refound = false;
  ++ledger->Ordinal;
}

// Notes that the link broke at monotonic time nowMs, when the clipboard had been empty since
// monotonic time emptySinceMs (when it was empty; otherwise nowMs itself): what the next
// connection finds is measured from there. The count of selections goes on.
template <typename Time>
void NoteBreak(SelectionLedger<Time>* ledger, std::int64_t nowMs, std::int64_t emptySinceMs) {
  // A connect that failed half-way breaks nothing more: what the first break carried stands.
  if (ledger->EmptyFromAtBreakMs >= 0) return;
  ledger->EmptyFromAtBreakMs = ledger->EmptyKnown ? emptySinceMs : nowMs;
  ledger->EmptyKnown = false;
  ledger->EmptyForMs = -1;
  ledger->Refound = false;
}

// Notes what a connection found as it came up, at now on the transport's clock (nowMs on the
// monotonic one): an empty clipboard, or a selection. After a break, an empty clipboard has been
// empty since the break found it so, or since the break itself, never only since the connect; and
// a selection found may be the very one seen before the break (Refound), whose emptiness is not
// known.
template <typename Time>
void NoteConnected(SelectionLedger<Time>* ledger, Time now, std::int64_t nowMs, bool empty) {
  const bool again = ledger->EverConnected && ledger->EmptyFromAtBreakMs >= 0;
  const std::int64_t emptyFrom = ledger->EmptyFromAtBreakMs;
  ledger->EverConnected = true;
  ledger->EmptyFromAtBreakMs = -1;
  if (empty) {
    ledger->EmptyKnown = true;
    ledger->EmptySince = again ? static_cast<Time>(now - static_cast<Time>(std::max<std::int64_t>(nowMs - emptyFrom, 0))) : now;
    return;
  }
  ledger->EmptyKnown = false;
  ledger->EmptyForMs = -1;
  ledger->Refound = again;
  ++ledger->Ordinal;
}

// The report of the current selection, whose transport calls it id.
template <typename Time>
SelectionReport ReportOf(const SelectionLedger<Time>& ledger, std::uint64_t id) {
  return SelectionReport{id, ledger.Ordinal, ledger.EmptyForMs, ledger.Refound};
}
