// The rules dibsnap reads a clipboard selection by, the same on every transport (X11, Wayland):
// which of its targets is read, what a read that ended without an answer leads to, when a picture
// is one read before (handed over or put back) rather than a new copy, and emptying only what was
// read.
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
// back rather than copied again: after dibsnap emptied it, and after its owner went away. Measured
// with the managers of Debian 12, a picture comes back within 0.13 s of dibsnap's emptying (CopyQ's
// restoring command; xfsettingsd finishing a hand-over), and within 0.64 s of an owner going away
// (diodon and mutter at once, CopyQ's command with an older picture up to 0.64 s later). The same
// picture copied again on purpose 0.5 s after dibsnap emptied the clipboard is a copy.
inline constexpr std::int64_t PutBackAfterEmptyingMs = 400;
inline constexpr std::int64_t PutBackAfterOwnerLeftMs = 1000;
// Longest a selection may have been on the clipboard for one that replaces it directly with the
// same picture to be the same copy handed over rather than the picture copied again on purpose; a
// selection of the clipboard manager's is a hand-over however late it comes (xfsettingsd takes the
// clipboard 0.6-1.5 s after a screenshot tool's copy, as the tool exits).
inline constexpr std::int64_t HandOverWithinMs = 500;
// How many of the pictures read last a picture put back may be: a manager that missed the newest
// puts back one before it.
inline constexpr std::size_t RecentPicturesKept = 16;
// Format numbers given to targets that are not images, in the order the owner lists them.
inline constexpr UINT FirstOtherFormat = 0xC000;

// Whether a read of a selection that ended with answer is tried again on a later pass, rather than
// taken as what the selection offers. Its targets count only when they came whole: an owner may
// answer a later request. Its image is also had when its owner refused it, never answered or
// failed it: that image is taken all the same, says "Failed" and is emptied. An image still Pending
// with its owner is read again, and left on the clipboard meanwhile.
bool ReadAgainLater(Answer answer, bool image);

// Whether a selection's picture is one read before rather than a new copy.
enum class Repeat {
  No,
  // The selection replaced the one read last directly, soon, with the same picture: the same copy
  // handed over to a new owner. It is emptied, not written.
  HandOver,
  // It came soon after the clipboard became empty with one of the pictures read lately: put back
  // by a clipboard manager. It is left where it is.
  PutBack,
  // It was there when the link to the display came back after breaking, and holds the picture read
  // from the selection current at the break: that selection, found again. It is left where it is,
  // or emptied when the break cut off its emptying.
  Refound,
};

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
  Repeat Again = Repeat::No;      // the picture is no new copy: not offered
  bool AsPutBack = false;         // it came as soon after an emptiness as a put-back does
};

// What the selection read last held.
enum class Held {
  Picture,    // a picture whose pixels were read: Recent's newest
  Unreadable, // an image whose pixels could not be had
  NoImage,    // no image at all (text)
};

// The pictures read lately, newest last: taken, put back, handed over or discarded at the start.
struct PicturesRead {
  std::vector<ImageIdentity> Recent;
  // The ordinal after the selection read last: that one can hand a picture over, and from it on
  // one can put a picture back (those between came and went before anybody read them).
  std::uint64_t RestoreOrdinal = 0;
  Held LastHeld = Held::NoImage;
};

// What dibsnap knows of the clipboard between passes, whatever the transport: which selection is
// current, what it offered when it was read, and the pictures read lately. The transports read;
// these functions decide.
struct SelectionModel {
  SelectionReport Current;  // the selection as the transport last reported it
  bool Unread = true;       // the current selection is new: it has not been read yet
  // The current selection's read ended without what it offers (ReadAgainLater): it is read
  // again on a later pass.
  bool ReadAgain = false;
  SelectionContent Content;  // of the selection read last
  PicturesRead Pictures;
  // The selection current when the link to the display broke, as reported, and its picture as it
  // was read.
  SelectionReport AtBreakReport;
  ImageIdentity AtBreak;
  bool HaveAtBreak = false;
  // A picture was read, and its selection could not be emptied because the link to the display
  // broke: when that selection is found again, it is emptied then.
  bool EmptyingOwed = false;
};

// Notes the selection the transport reports now; a new one is Unread.
void NoteSelection(SelectionModel* model, const SelectionReport& report);

// Whether the current selection is to be read on this pass: it is Unread, or to be read again.
bool ToRead(const SelectionModel& model);

// Whether selection came as soon after the clipboard became empty as a manager puts something
// back: within PutBackAfterEmptyingMs of dibsnap's emptying, PutBackAfterOwnerLeftMs of its owner
// going away.
bool ComesAsPutBack(const SelectionReport& selection);

// Whether a selection holding the picture identity is one read before, and how it came back.
Repeat RepeatOf(const SelectionModel& model, const SelectionReport& selection, const ImageIdentity& identity);

// The target an image is read from: image/png first, then image/bmp and its aliases, then
// image/jpeg (any case); -1 when none is offered.
int ImageTargetIndex(const std::vector<std::string>& targets);

// What selection offers, from its targets and, when imageIndex names one, how reading it ended
// and (when Complete) its bytes. An image that could not be had is still offered, so that taking it
// says "Failed" and empties the clipboard. A picture read before (RepeatOf) is not offered, nor a
// selection found again after the link broke (Refound) that holds the picture of the selection
// current at the break, or a picture that selection could have handed over or put back; any other
// picture is, the same picture copied again too.
SelectionContent ContentOf(const SelectionModel& model, const SelectionReport& selection,
                      const std::vector<std::string>& targets, int imageIndex, Answer imageAnswer,
                      const std::vector<std::uint8_t>& bytes);

// Keeps content as what the current selection offers; a picture read before counts as read again.
void KeepContent(SelectionModel* model, SelectionContent content);

// The format after format in the content (the first for 0); 0 after the last.
UINT NextFormat(const SelectionModel& model, UINT format);

// Takes the offered image, once, whatever becomes of it: false when none is offered. Its packed DIB
// goes into dib, which stays empty when it could not be read. Only a picture that was read becomes
// the last picture.
bool TakeImage(SelectionModel* model, DibBytes* dib);

// Notes the image of the selection the start-up clearing discards, so that a program putting it
// back is not taken for a copy. An image that could not be read is nothing dibsnap knows: any
// picture after it is taken.
void NoteDiscarded(SelectionModel* model);

// Notes that the link to the display broke when the transport had last reported lastSeen: that
// selection (and its picture, when it is the one read) is what a selection found when the link
// comes back may be.
void NoteLinkBroke(SelectionModel* model, const SelectionReport& lastSeen);

// Notes what the selection just read (model.Content) settles: true when it is the selection whose
// emptying the break cut off, found again: it is to be emptied now.
bool SettleEmptyingOwed(SelectionModel* model);

// Whether emptying now would release exactly the selection that was read.
bool MayEmpty(const SelectionModel& model);

// Forgets what the selection offered once the clipboard is emptied.
void ForgetContent(SelectionModel* model);
