#include "platform/linux/clipboard/selection_model.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/linux/clipboard/clipboard_data.h"

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Targets that say something about the selection rather than hold its content.
bool IsMetaTarget(std::string_view target) {
  return target.empty() || target == "TARGETS" || target == "MULTIPLE" || target == "TIMESTAMP" ||
         target == "SAVE_TARGETS";
}

// How much an image target is preferred: 0 best, higher worse, -1 for a target that is no image
// dibsnap reads.
int ImageTargetRank(std::string_view target) {
  struct Ranked {
    std::string_view Target;
    int Rank;
  };
  static constexpr Ranked kRanked[] = {
      {"image/png", 0}, {"image/bmp", 1}, {"image/x-bmp", 1}, {"image/x-ms-bmp", 1}, {"image/jpeg", 2},
  };
  for (const Ranked& entry : kRanked) {
    if (SameIgnoringCase(target, entry.Target)) return entry.Rank;
  }
  return -1;
}

}  // namespace

void NoteSelection(SelectionModel* model, const SelectionReport& report) {
  if (report.Id == model->Current.Id) return;
  model->Current = report;
  model->Unread = true;
  model->ReadAgain = false;
}

bool ToRead(const SelectionModel& model) { return model.Unread || model.ReadAgain; }

bool ComesAsPutBack(const SelectionReport& selection) {
  const std::int64_t window = selection.AfterOwnerLeft ? PutBackAfterOwnerLeftMs : PutBackAfterEmptyingMs;
  return selection.EmptyForMs >= 0 && selection.EmptyForMs <= window;
}

Repeat RepeatOf(const SelectionModel& model, const SelectionReport& selection, const ImageIdentity& identity) {
  const PicturesRead& read = model.Pictures;
  if (read.Recent.empty() || selection.Ordinal < read.RestoreOrdinal) return Repeat::No;
  // NOTE: a clipboard manager that takes the clipboard over from an owner that exits (GTK's and
  // Qt's SAVE_TARGETS, xfsettingsd) offers the same picture as a selection of its own, with no
  // emptying between; one copied again on purpose comes once the copy was on the clipboard a while.
  if (selection.EmptyForMs < 0) {
    const bool soon = selection.ReplacedAfterMs >= 0 && selection.ReplacedAfterMs < HandOverWithinMs;
    const bool same = read.LastHeld == Held::Picture && identity == read.Recent.back();
    return selection.Ordinal == read.RestoreOrdinal && (soon || selection.ByManager) && same ? Repeat::HandOver
                                                                                             : Repeat::No;
  }
  // NOTE: clipboard managers put a picture back when the clipboard becomes empty: diodon and
  // mutter when its owner goes away, CopyQ's restoring command after any emptying, often encoded
  // anew; one that missed the newest picture puts back the one before it, also when that newest
  // went before dibsnap could read it. A copy read since (text) is the manager's newest.
  if (read.LastHeld == Held::NoImage || !ComesAsPutBack(selection)) return Repeat::No;
  return std::find(read.Recent.begin(), read.Recent.end(), identity) != read.Recent.end() ? Repeat::PutBack
                                                                                          : Repeat::No;
}

namespace {

// What a selection found when the link came back after breaking, holding the picture identity, is.
// NOTE: it may be the very one seen before the break (a put-back left alone, a capture whose
// emptying failed with the link, the picture at start), which the transport cannot tell: holding
// the picture read from it, it is that one; holding a picture it could have handed over or put
// back unread, it is that hand-over or put-back; not a new copy either way.
Repeat RefoundAs(const SelectionModel& model, const SelectionReport& selection, const ImageIdentity& identity) {
  if (model.HaveAtBreak && identity == model.AtBreak) return Repeat::Refound;
  const Repeat repeat = RepeatOf(model, selection, identity);
  if (repeat != Repeat::No || model.AtBreakReport.Id == 0) return repeat;
  return RepeatOf(model, model.AtBreakReport, identity);
}

}  // namespace

int ImageTargetIndex(const std::vector<std::string>& targets) {
  int best = -1, bestRank = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const int rank = ImageTargetRank(targets[i]);
    if (rank >= 0 && (best < 0 || rank < bestRank)) {
      best = static_cast<int>(i);
      bestRank = rank;
    }
  }
  return best;
}

bool ReadAgainLater(Answer answer, bool image) {
  switch (answer) {
    case Answer::Complete:
      return false;
    case Answer::Refused:
    case Answer::Silent:
    case Answer::Failed:
      return !image;
    case Answer::Pending:
    case Answer::Key:
    case Answer::Superseded:
    case Answer::Broken:
      break;
  }
  return true;
}

SelectionContent ContentOf(const SelectionModel& model, const SelectionReport& selection,
                           const std::vector<std::string>& targets, int imageIndex, Answer imageAnswer,
                           const std::vector<std::uint8_t>& bytes) {
  SelectionContent content;
  content.Offer = selection.Id;
  content.Ordinal = selection.Ordinal;
  content.Known = true;
  content.ImageOffered = imageIndex >= 0;
  content.AsPutBack = ComesAsPutBack(selection);
  if (imageIndex >= 0) {
    if (imageAnswer == Answer::Complete) {
      if (PackedDibFromClipboardData(bytes.data(), bytes.size(), &content.Dib)) {
        content.Identity = IdentityOfDib(content.Dib.data(), content.Dib.size());
      } else {
        content.Identity = IdentityOfBytes(bytes.data(), bytes.size());
      }
      content.Identified = true;
      content.Again = selection.Refound ? RefoundAs(model, selection, content.Identity)
                                        : RepeatOf(model, selection, content.Identity);
      if (content.Again != Repeat::No) DibBytes().swap(content.Dib);
    }
    if (content.Again == Repeat::No) content.Formats.push_back(CF_DIB);
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (ImageTargetRank(targets[i]) < 0 && !IsMetaTarget(targets[i])) {
      content.Formats.push_back(FirstOtherFormat + static_cast<UINT>(i));
    }
  }
  return content;
}

UINT NextFormat(const SelectionModel& model, UINT format) {
  const std::vector<UINT>& formats = model.Content.Formats;
  if (format == 0) return formats.empty() ? 0 : formats.front();
  auto at = std::find(formats.begin(), formats.end(), format);
  if (at == formats.end() || ++at == formats.end()) return 0;
  return *at;
}

namespace {

// Notes that the selection of ordinal was read, holding what held says; identity is its picture's
// when its pixels were read.
void NoteRead(SelectionModel* model, std::uint64_t ordinal, Held held, const ImageIdentity* identity = nullptr) {
  model->Pictures.RestoreOrdinal = ordinal + 1;
  if (held == Held::Picture && (identity == nullptr || !identity->Decoded)) held = Held::Unreadable;
  model->Pictures.LastHeld = held;
  if (held != Held::Picture) return;
  std::vector<ImageIdentity>& recent = model->Pictures.Recent;
  recent.erase(std::remove(recent.begin(), recent.end(), *identity), recent.end());
  if (recent.size() >= RecentPicturesKept) recent.erase(recent.begin());
  recent.push_back(*identity);
}

}  // namespace

void KeepContent(SelectionModel* model, SelectionContent content) {
  model->Content = std::move(content);
  const SelectionContent& kept = model->Content;
  if (kept.Again != Repeat::No) NoteRead(model, kept.Ordinal, Held::Picture, &kept.Identity);
  if (kept.ImageOffered || kept.Offer == 0) return;
  // NOTE: a manager may put back text from its history, as diodon does when the owner of a picture
  // it never read goes away: that is no copy, and the pictures before it may still come back.
  if (kept.AsPutBack) {
    model->Pictures.RestoreOrdinal = kept.Ordinal + 1;
  } else {
    NoteRead(model, kept.Ordinal, Held::NoImage);
  }
}

bool TakeImage(SelectionModel* model, DibBytes* dib) {
  SelectionContent& content = model->Content;
  const auto offered = std::find(content.Formats.begin(), content.Formats.end(), CF_DIB);
  if (offered == content.Formats.end()) return false;
  content.Formats.erase(offered);
  dib->swap(content.Dib);
  DibBytes().swap(content.Dib);
  // Only a picture that was read is one a manager can put back.
  NoteRead(model, content.Ordinal, Held::Picture, dib->empty() ? nullptr : &content.Identity);
  return true;
}

void NoteDiscarded(SelectionModel* model) {
  const SelectionContent& content = model->Content;
  // NOTE: an owner that did not list its targets, or did not give its image, at the start held
  // nothing dibsnap knows: mutter's own window owns the clipboard at start and refuses TARGETS, and
  // on mutter every X11 selection has that same owner. Any picture after it is a copy.
  if (!content.Known || content.Offer != model->Current.Id || !content.ImageOffered) return;
  NoteRead(model, content.Ordinal, Held::Picture, content.Identified ? &content.Identity : nullptr);
}

void NoteLinkBroke(SelectionModel* model, const SelectionReport& lastSeen) {
  const SelectionContent& content = model->Content;
  const bool read = content.Identified && content.Offer == lastSeen.Id && lastSeen.Id != 0;
  if (read) model->AtBreak = content.Identity;
  // NOTE: a selection found again after an earlier break, and not replaced since, is still the
  // one that break knew of.
  if (lastSeen.Refound) {
    model->HaveAtBreak = model->HaveAtBreak || read;
    return;
  }
  model->AtBreakReport = lastSeen;
  model->HaveAtBreak = read;
}

bool SettleEmptyingOwed(SelectionModel* model) {
  const SelectionContent& content = model->Content;
  const bool refound = model->Current.Refound && model->Current.Id == content.Offer;
  const bool owed = model->EmptyingOwed && refound && content.Again != Repeat::No;
  if (!refound || owed) model->EmptyingOwed = false;
  return owed;
}

bool MayEmpty(const SelectionModel& model) {
  return model.Content.Known && !ToRead(model) && model.Content.Offer == model.Current.Id && model.Current.Id != 0;
}

void ForgetContent(SelectionModel* model) {
  model->Content.Formats.clear();
  DibBytes().swap(model->Content.Dib);
}
