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
// How often a wait on an owner looks for a key press.
inline constexpr std::int64_t KeyCheckMs = 100;

// How asking an owner for the selection's content ended.
enum class Answer {
  Complete,    // the value is in
  Refused,     // the owner said no
  Silent,      // no reply within FirstReplyMs
  Failed,      // a transfer begun stalled, ran too long, sent too much, or ended with nothing
  Key,         // a key was pressed while waiting
  Superseded,  // another copy replaced the selection while waiting
  Broken,      // the link to the display server broke, or the server did not answer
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
  }
  return "?";
}

// Format numbers given to targets that are not images, in the order the owner lists them.
inline constexpr UINT FirstOtherFormat = 0xC000;

// What a selection offered when it was read.
struct Listing {
  std::uint64_t Offer = 0;        // the transport's name for the selection that was read
  bool Read = false;              // its targets were read (and its image, if it offered one)
  std::vector<UINT> Formats;      // CF_DIB first when an image is offered
  DibBytes Dib;                   // the offered image as a packed DIB, until taken
  ImageIdentity Identity;
  bool Identified = false;        // the image's bytes came, so Identity says what it is
};

// What dibsnap knows of the clipboard between passes, whatever the transport: which selection is
// current, what it offered when it was read, the image handed out, and the picture taken last.
// The transports read; these functions decide.
struct SelectionModel {
  std::uint64_t Current = 0;  // the selection as the transport last reported it; 0 for none
  bool Changed = true;        // the current selection is to be read (again)
  Listing Listed;
  bool Open = false;
  bool ListedThisPass = false;
  DibBytes Block;  // the CF_DIB block handed out
  bool BlockLive = false;
  ImageIdentity LastTaken;  // of the image taken last, or discarded at the start
  bool HaveLastTaken = false;
};

// How much an image target is preferred: 0 best, higher worse, -1 for a target that is no image
// dibsnap reads.
int ImageTargetRank(std::string_view target);

// Notes the selection the transport reports now; a new one is to be read.
void NoteSelection(SelectionModel* model, std::uint64_t offer);

// The target an image is read from: image/png first, then image/bmp and its aliases, then
// image/jpeg (any case); -1 when none is offered.
int ImageTargetIndex(const std::vector<std::string>& targets);

// The listing of selection offer from its targets and, when imageIndex names one, how reading it
// ended and (when Complete) its bytes. An image that could not be had is still offered, so that
// taking it says "Failed" and empties the clipboard; the picture taken last is not offered again.
Listing ListSelection(const SelectionModel& model, std::uint64_t offer, const std::vector<std::string>& targets,
                      int imageIndex, Answer imageAnswer, const std::vector<std::uint8_t>& bytes);

// The format after format in the listing (the first for 0); 0 after the last.
UINT NextFormat(const SelectionModel& model, UINT format);

// Takes the listed image: the block handed out as CF_DIB, or nullptr when there is none or it could
// not be read (it is taken all the same: once, whatever becomes of it).
HANDLE TakeImage(SelectionModel* model);

// Notes the image of the selection the start-up clearing discards, so that it is never taken.
void NoteDiscarded(SelectionModel* model);

// Whether emptying now would release exactly the selection that was read.
bool MayEmpty(const SelectionModel& model);

// Forgets what was listed once the clipboard is emptied.
void ForgetListing(SelectionModel* model);

void ReleaseBlock(SelectionModel* model);
bool IsBlock(const SelectionModel& model, HGLOBAL memory);
