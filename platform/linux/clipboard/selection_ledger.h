// The bookkeeping of selections every transport keeps for its reports: how many there have been,
// how long the clipboard had been empty before the current one came and whether dibsnap emptied
// it, and how long the one it replaced directly had been there, across breaks of the link too. Fed
// the time of each change of selection, on a clock of the transport's own.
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
  bool EmptiedByUs = false;      // dibsnap's emptying began it
  bool SinceKnown = false;       // the current selection came at Since
  Time Since{};
  std::int64_t EmptyForMs = -1;       // of the current selection, as SelectionReport has it
  std::int64_t ReplacedAfterMs = -1;  // likewise
  bool AfterOwnerLeft = false;        // likewise
  bool Refound = false;               // likewise
  bool EverConnected = false;    // a connection came up before
  // While the link is down: the monotonic time (NowMs) from which the clipboard may have been
  // empty: since when it was, when the link broke with it empty, else the break itself. -1: none.
  std::int64_t EmptyFromAtBreakMs = -1;
  bool EmptiedByUsAtBreak = false;  // the link broke with the clipboard empty by dibsnap's emptying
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
  ledger->Refound = false;
  ++ledger->Ordinal;
}

// Notes that the link broke at monotonic time nowMs, when the clipboard had been empty since
// monotonic time emptySinceMs (when it was empty; otherwise nowMs itself): what the next
// connection finds is measured from there. How long the current selection had been there is
// forgotten; the count of selections goes on.
template <typename Time>
void NoteBreak(SelectionLedger<Time>* ledger, std::int64_t nowMs, std::int64_t emptySinceMs) {
  // A connect that failed half-way breaks nothing more: what the first break carried stands.
  if (ledger->EmptyFromAtBreakMs >= 0) return;
  ledger->EmptyFromAtBreakMs = ledger->EmptyKnown ? emptySinceMs : nowMs;
  ledger->EmptiedByUsAtBreak = ledger->EmptyKnown && ledger->EmptiedByUs;
  ledger->EmptyKnown = false;
  ledger->EmptyForMs = -1;
  ledger->SinceKnown = false;
  ledger->ReplacedAfterMs = -1;
  ledger->AfterOwnerLeft = false;
  ledger->Refound = false;
}

// Notes what a connection found as it came up, at now on the transport's clock (nowMs on the
// monotonic one): an empty clipboard, or a selection. After a break, an empty clipboard has been
// empty since the break found it so, or since the break itself, never only since the connect
// (emptied by dibsnap only when the break found it so); and a selection found may be the very one
// seen before the break (Refound), whose emptiness is not known.
template <typename Time>
void NoteConnected(SelectionLedger<Time>* ledger, Time now, std::int64_t nowMs, bool empty) {
  const bool again = ledger->EverConnected && ledger->EmptyFromAtBreakMs >= 0;
  const std::int64_t emptyFrom = ledger->EmptyFromAtBreakMs;
  ledger->EverConnected = true;
  ledger->EmptyFromAtBreakMs = -1;
  // NOTE: a selection found as the link came back has been there since some time unknown.
  ledger->SinceKnown = !empty && !again;
  ledger->Since = now;
  if (empty) {
    ledger->EmptyKnown = true;
    ledger->EmptySince = again ? static_cast<Time>(now - static_cast<Time>(std::max<std::int64_t>(nowMs - emptyFrom, 0))) : now;
    ledger->EmptiedByUs = again && ledger->EmptiedByUsAtBreak;
    return;
  }
  ledger->EmptyKnown = false;
  ledger->EmptyForMs = -1;
  ledger->ReplacedAfterMs = -1;
  ledger->AfterOwnerLeft = false;
  ledger->Refound = again;
  ++ledger->Ordinal;
}

// The report of the current selection, whose transport calls it id; byManager as SelectionReport
// has it.
template <typename Time>
SelectionReport ReportOf(const SelectionLedger<Time>& ledger, std::uint64_t id, bool byManager = false) {
  return SelectionReport{id,         ledger.Ordinal, ledger.EmptyForMs, ledger.ReplacedAfterMs, ledger.AfterOwnerLeft,
                         byManager, ledger.Refound};
}
