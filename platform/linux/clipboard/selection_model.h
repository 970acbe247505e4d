// The rules dibsnap reads a clipboard selection by, the same on every transport (X11, Wayland):
// which of its targets is read, what a read that ended without an answer leads to, the
// identical-image rule, and emptying only what was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clipboard/clipboard_seam.h"
#include "platform/linux/clipboard/image_identity.h"
#include "platform/linux/clipboard/transport.h"
#include "platform/linux/imaging/dib_bytes.h"

// Longest the clipboard may have been empty before a picture comes back for it to count as put
// back rather than copied again: clipboard managers put the last picture back within
// milliseconds of the clipboard being emptied, and mutter re-offers it the moment its owner exits.
inline constexpr std::int64_t RestoreWindowMs = 2000;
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
  bool Unread = true;       // the current selection is new: it has not been read yet
  // The current selection's read ended without what it offers (ReadAgainLater): it is read
  // again on a later pass.
  bool ReadAgain = false;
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

// Notes the selection the transport reports now; a new one is Unread.
void NoteSelection(SelectionModel* model, const SelectionReport& report);

// Whether the current selection is to be read on this pass: it is Unread, or to be read again.
bool ToRead(const SelectionModel& model);

// Whether selection could be a program putting the last picture back: it came within
// RestoreWindowMs of the clipboard becoming empty, as the very next selection after the one
// emptied last, and a picture was read last.
bool MayBeRestore(const SelectionModel& model, const SelectionReport& selection);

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
