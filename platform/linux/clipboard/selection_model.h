// The rules dibsnap reads a clipboard selection by, the same on every transport (X11, Wayland):
// the deadlines an owner gets, how a wait for it can end, which of its targets is read, the
// identical-image rule, and emptying only what was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/clipboard_seam.h"
#include "platform/linux/clipboard/image_identity.h"
#include "platform/linux/imaging/dib_bytes.h"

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

// Longest the clipboard may have been empty before a picture comes back for it to count as put
// back rather than copied again: clipboard managers put the last picture back within
// milliseconds of the clipboard being emptied, and mutter re-offers it the moment its owner exits.
inline constexpr std::int64_t RestoreWindowMs = 2000;
// Shortest wait between the end of one pass and the start of the next, however often the
// clipboard changes: programs that take it from each other cannot make the watch spin.
inline constexpr std::int64_t MinPassGapMs = 30;

// A selection as a transport reports it.
struct SelectionReport {
  std::uint64_t Id = 0;       // the transport's name for it, new with every selection; 0: empty
  std::uint64_t Ordinal = 0;  // how many selections the transport has seen, this one included
  // How long the clipboard had been empty when this selection came; -1 when it replaced another
  // selection directly, or when that is not known.
  std::int64_t EmptyForMs = -1;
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

// Format numbers given to targets that are not images, in the order the owner lists them.
inline constexpr UINT FirstOtherFormat = 0xC000;

// Whether a read of a selection that ended with answer is tried again on a later pass, rather than
// taken as what the selection offers. Its targets count only when they came whole: an owner may
// answer a later request. Its image is also had when its owner refused it, never answered or
// failed it: that image is taken all the same, says "Failed" and is emptied. An image still Pending
// with its owner is read again, and left on the clipboard meanwhile.
bool ReadAgainLater(Answer answer, bool image);

// What a selection offered when it was read.
struct SelectionContent {
  std::uint64_t Offer = 0;        // the transport's name for the selection that was read
  std::uint64_t Ordinal = 0;      // and its ordinal
  bool Known = false;             // its targets were read (and its image, if it offered one)
  std::vector<UINT> Formats;      // CF_DIB first when an image is offered
  DibBytes Dib;                   // the offered image as a packed DIB, until taken
  ImageIdentity Identity;
  bool Identified = false;        // the image's bytes came, so Identity says what it is
  bool ImageOffered = false;      // an image target was offered, whether or not it could be read
};

// What dibsnap knows of the clipboard between passes, whatever the transport: which selection is
// current, what it offered when it was read, and the picture read last. The transports read;
// these functions decide.
struct SelectionModel {
  SelectionReport Current;  // the selection as the transport last reported it
  bool Changed = true;      // the current selection is to be read (again)
  SelectionContent Content;  // of the selection read last
  // The picture read last: taken, or discarded at the start. Unknown when the start-up clearing
  // discarded an image it could not read.
  ImageIdentity LastPicture;
  bool HaveLastPicture = false;
  bool LastPictureUnknown = false;
  // The ordinal a selection that puts the last picture back has: the one after the selection
  // emptied last.
  std::uint64_t RestoreOrdinal = 0;
};

// How much an image target is preferred: 0 best, higher worse, -1 for a target that is no image
// dibsnap reads.
int ImageTargetRank(std::string_view target);

// Notes the selection the transport reports now; a new one is to be read.
void NoteSelection(SelectionModel* model, const SelectionReport& report);

// Whether selection could be a program putting the last picture back: it came within
// RestoreWindowMs of the clipboard becoming empty, as the very next selection after the one
// emptied last, and a picture was read last.
bool MayBeRestore(const SelectionModel& model, const SelectionReport& selection);

// When the pass after a sleep that began at sleepStartMs begins, for a clipboard that changed at
// newsMs: at once, but no sooner than MinPassGapMs after the sleep began; without news (-1) after
// intervalMs.
std::int64_t PassStartMs(std::int64_t sleepStartMs, std::int64_t intervalMs, std::int64_t newsMs);

// The target an image is read from: image/png first, then image/bmp and its aliases, then
// image/jpeg (any case); -1 when none is offered.
int ImageTargetIndex(const std::vector<std::string>& targets);

// What selection offers, from its targets and, when imageIndex names one, how reading it ended
// and (when Complete) its bytes. An image that could not be had is still offered, so that taking it
// says "Failed" and empties the clipboard. A restore (MayBeRestore) of the picture read last is
// not offered; any other picture is, the same picture copied again too.
SelectionContent ContentOf(const SelectionModel& model, const SelectionReport& selection,
                      const std::vector<std::string>& targets, int imageIndex, Answer imageAnswer,
                      const std::vector<std::uint8_t>& bytes);

// The format after format in the content (the first for 0); 0 after the last.
UINT NextFormat(const SelectionModel& model, UINT format);

// Takes the offered image, once, whatever becomes of it: false when none is offered. Its packed DIB
// goes into dib, which stays empty when it could not be read. Only a picture that was read becomes
// the last picture.
bool TakeImage(SelectionModel* model, DibBytes* dib);

// Notes the image of the selection the start-up clearing discards, so that a program putting it
// back is not taken for a copy. When its image or even its targets could not be read, any picture
// put back at once counts as that one.
void NoteDiscarded(SelectionModel* model);

// Whether emptying now would release exactly the selection that was read.
bool MayEmpty(const SelectionModel& model);

// Forgets what the selection offered once the clipboard is emptied.
void ForgetContent(SelectionModel* model);
