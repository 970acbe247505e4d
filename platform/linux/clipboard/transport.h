// What the clipboard seam asks of a transport, the Wayland compositor's data-control protocol or
// the X server: one table of operations each transport fills, and the words they share (the
// deadlines an owner and a server get, how asking for the selection ended, a selection as
// reported). The seam holds the table of the one that connected and calls through it. Depends on
// nothing above the transports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/terminal/wait.h"

// Longest wait for an owner's first reply to a request.
// NOTE: toolkits encode an image only when it is asked for; a 5K photo takes GTK and Qt over two
// seconds. The wait gives way at once to a key press or to a newer copy.
inline constexpr std::int64_t FirstReplyMs = 10000;
// Longest wait for the owner without any progress once its reply has begun; every chunk that
// arrives starts it anew.
inline constexpr std::int64_t TransferQuietMs = 1000;
// Longest a whole transfer may take from the owner's first reply on, however steadily it comes.
inline constexpr std::int64_t TransferTotalMs = 5000;
// Longest wait for the display server itself: connecting, and each of its replies.
inline constexpr std::int64_t ServerWaitMs = 2000;

// How asking an owner for the selection's content ended.
enum class Answer {
  Complete,    // the value is in
  Refused,     // the owner said no
  Silent,      // no reply within FirstReplyMs
  Failed,      // a transfer begun stalled, ran too long, sent too much, or ended with nothing
  Key,         // a key was pressed while waiting
  Superseded,  // another copy replaced the selection while waiting
  Broken,      // the link to the display server broke, or the server did not answer
  Pending,     // the owner does not have it yet (a clipboard manager saving a program's clipboard)
};

// A selection as a transport reports it.
struct SelectionReport {
  std::uint64_t Id = 0;       // the transport's name for it, new with every selection; 0: empty
  std::uint64_t Ordinal = 0;  // how many selections the transport has seen, this one included
  // How long the clipboard had been empty when this selection came; -1 when it replaced another
  // selection directly, or when that is not known.
  std::int64_t EmptyForMs = -1;
  // How long the selection this one replaced directly had been there; -1 when the clipboard was
  // empty before it, or when that is not known.
  std::int64_t ReplacedAfterMs = -1;
  // The clipboard was empty before it because its owner went away (or another program emptied
  // it), not by dibsnap's emptying.
  bool AfterOwnerLeft = false;
  // Its owner is the clipboard manager (on X11 the owner of CLIPBOARD_MANAGER).
  bool ByManager = false;
  // It was already there when the link to the display came back after breaking: it may be the
  // very selection seen before the break, which the transport cannot tell.
  bool Refound = false;
};

// The answer's name as written above ("Complete", "Superseded", ...).
constexpr const char* ToString(Answer answer) {
  switch (answer) {
    case Answer::Complete: return "Complete";
    case Answer::Refused: return "Refused";
    case Answer::Silent: return "Silent";
    case Answer::Failed: return "Failed";
    case Answer::Key: return "Key";
    case Answer::Superseded: return "Superseded";
    case Answer::Broken: return "Broken";
    case Answer::Pending: return "Pending";
  }
  return "?";
}

// How a transport's connect ended.
enum class ConnectEnd {
  Connected,
  Unset,   // the environment names no display of this kind; trouble is the variable that names one
  Failed,  // trouble says why, in the transport's own words
};

struct TransportOps {
  // Connects to the display the environment named at the first call, quietly and within
  // ServerWaitMs, dropping an earlier connection first; trouble as ConnectEnd says.
  ConnectEnd (*Connect)(std::string* trouble);
  // Whether the connection is up.
  bool (*Connected)();
  // Handles whatever the display has sent, without waiting; false, with the connection dropped,
  // when it broke.
  bool (*Pump)();
  // The selection as the display last reported it.
  SelectionReport (*Current)();
  // The targets (MIME types, or target names) selection offer offers.
  Answer (*ListTargets)(std::uint64_t offer, std::vector<std::string>* targets);
  // The bytes of one of those targets, at most limit of them.
  Answer (*ReadBytes)(std::uint64_t offer, const std::string& target, std::size_t limit,
                      std::vector<std::uint8_t>* data);
  // Empties the clipboard: whatever is there for offer 0, otherwise only selection offer; true when
  // it emptied.
  bool (*Clear)(std::uint64_t offer);
  // Handles what the display sends until the selection changes (Ready), the deadline passes or a
  // key waits on the terminal; Broken, with the connection dropped, when it broke.
  WaitEnd (*Wait)(std::int64_t deadlineMs);
  // Hears that the seam has what selection offer offers, its targets and its image if it has one:
  // a program that hands the clipboard over as it exits may go. Null where no program waits.
  void (*Known)(std::uint64_t offer);
};

// The transports ConnectClipboard tries, in order: for the program the Wayland compositor's, then
// the X server's; tests and fuzzing bring a list of their own.
std::span<const TransportOps* const> Transports();

// The transport ConnectClipboard connected, or nullptr.
const TransportOps* ConnectedTransport();

// Shortest time between one pass's look at the clipboard and the next pass, however often the
// clipboard changes: programs that take it from each other cannot make the watch spin. It counts
// from the look, not from the end of the pass, so a copy made during a long save is read as soon
// as the save ends.
inline constexpr std::int64_t MinPassGapMs = 30;

