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

bool MayBeRestore(const SelectionModel& model, const SelectionReport& selection) {
  return (model.HaveLastPicture || model.LastPictureUnknown) && selection.Ordinal == model.RestoreOrdinal &&
         selection.EmptyForMs >= 0 && selection.EmptyForMs <= RestoreWindowMs;
}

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
  if (imageIndex >= 0) {
    bool fresh = true;
    if (imageAnswer == Answer::Complete) {
      if (PackedDibFromClipboardData(bytes.data(), bytes.size(), &content.Dib)) {
        content.Identity = IdentityOfDib(content.Dib.data(), content.Dib.size());
      } else {
        content.Identity = IdentityOfBytes(bytes.data(), bytes.size());
      }
      content.Identified = true;
      // NOTE: a clipboard manager puts the last picture back as soon as the clipboard is emptied,
      // often encoded anew, and mutter re-offers it when its owner exits: that picture is left
      // where it is rather than written again. The same picture copied again later is a copy.
      const bool restored = MayBeRestore(model, selection) &&
                            (model.LastPictureUnknown || content.Identity == model.LastPicture);
      fresh = !restored;
      if (!fresh) DibBytes().swap(content.Dib);
    }
    if (fresh) content.Formats.push_back(CF_DIB);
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

bool TakeImage(SelectionModel* model, DibBytes* dib) {
  SelectionContent& content = model->Content;
  const auto offered = std::find(content.Formats.begin(), content.Formats.end(), CF_DIB);
  if (offered == content.Formats.end()) return false;
  content.Formats.erase(offered);
  dib->swap(content.Dib);
  DibBytes().swap(content.Dib);
  model->RestoreOrdinal = content.Ordinal + 1;
  if (!dib->empty()) {
    model->LastPicture = content.Identity;
    model->HaveLastPicture = true;
    model->LastPictureUnknown = false;
  }
  return true;
}

void NoteDiscarded(SelectionModel* model) {
  const SelectionContent& content = model->Content;
  if (!content.Known) {
    // NOTE: an owner that did not even list its targets at the start may still have had a picture;
    // whatever picture comes back at once is that one, put back.
    if (model->Current.Id == 0) return;
    model->RestoreOrdinal = model->Current.Ordinal + 1;
    model->HaveLastPicture = false;
    model->LastPictureUnknown = true;
    return;
  }
  model->RestoreOrdinal = content.Ordinal + 1;
  model->HaveLastPicture = content.Identified;
  model->LastPicture = content.Identity;
  // NOTE: an owner that did not answer at the start still had a picture; whatever picture comes
  // back at once is that one, put back.
  model->LastPictureUnknown = content.ImageOffered && !content.Identified;
}

bool MayEmpty(const SelectionModel& model) {
  return model.Content.Known && !ToRead(model) && model.Content.Offer == model.Current.Id && model.Current.Id != 0;
}

void ForgetContent(SelectionModel* model) {
  model->Content.Formats.clear();
  DibBytes().swap(model->Content.Dib);
}
