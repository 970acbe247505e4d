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

}  // namespace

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

void NoteSelection(SelectionModel* model, const SelectionReport& report) {
  if (report.Id == model->Current.Id) return;
  model->Current = report;
  model->Changed = true;
}

bool MayBeRestore(const SelectionModel& model, const SelectionReport& selection) {
  return (model.HaveLastPicture || model.LastPictureUnknown) && selection.Ordinal == model.RestoreOrdinal &&
         selection.EmptyForMs >= 0 && selection.EmptyForMs <= RestoreWindowMs;
}

std::int64_t PassStartMs(std::int64_t sleepStartMs, std::int64_t intervalMs, std::int64_t newsMs) {
  const std::int64_t latest = sleepStartMs + intervalMs;
  if (newsMs < 0) return latest;
  return std::min(latest, std::max(newsMs, sleepStartMs + std::min(MinPassGapMs, intervalMs)));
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

Listing ListSelection(const SelectionModel& model, const SelectionReport& selection,
                      const std::vector<std::string>& targets, int imageIndex, Answer imageAnswer,
                      const std::vector<std::uint8_t>& bytes) {
  Listing listing;
  listing.Offer = selection.Id;
  listing.Ordinal = selection.Ordinal;
  listing.Read = true;
  listing.ImageOffered = imageIndex >= 0;
  if (imageIndex >= 0) {
    bool fresh = true;
    if (imageAnswer == Answer::Complete) {
      if (PackedDibFromClipboardData(bytes.data(), bytes.size(), &listing.Dib)) {
        listing.Identity = IdentityOfDib(listing.Dib.data(), listing.Dib.size());
      } else {
        listing.Identity = IdentityOfBytes(bytes.data(), bytes.size());
      }
      listing.Identified = true;
      // NOTE: a clipboard manager puts the last picture back as soon as the clipboard is emptied,
      // often encoded anew, and mutter re-offers it when its owner exits: that picture is left
      // where it is rather than written again. The same picture copied again later is a copy.
      const bool restored = MayBeRestore(model, selection) &&
                            (model.LastPictureUnknown || listing.Identity == model.LastPicture);
      fresh = !restored;
      if (!fresh) DibBytes().swap(listing.Dib);
    }
    if (fresh) listing.Formats.push_back(CF_DIB);
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (ImageTargetRank(targets[i]) < 0 && !IsMetaTarget(targets[i])) {
      listing.Formats.push_back(FirstOtherFormat + static_cast<UINT>(i));
    }
  }
  return listing;
}

UINT NextFormat(const SelectionModel& model, UINT format) {
  const std::vector<UINT>& formats = model.Listed.Formats;
  if (format == 0) return formats.empty() ? 0 : formats.front();
  auto at = std::find(formats.begin(), formats.end(), format);
  if (at == formats.end() || ++at == formats.end()) return 0;
  return *at;
}

HANDLE TakeImage(SelectionModel* model) {
  std::vector<UINT>& formats = model->Listed.Formats;
  const auto offered = std::find(formats.begin(), formats.end(), CF_DIB);
  if (offered == formats.end()) return nullptr;
  formats.erase(offered);
  ReleaseBlock(model);
  model->Block.swap(model->Listed.Dib);
  model->RestoreOrdinal = model->Listed.Ordinal + 1;
  if (!model->Block.empty()) {
    model->LastPicture = model->Listed.Identity;
    model->HaveLastPicture = true;
    model->LastPictureUnknown = false;
  }
  if (model->Block.empty()) return nullptr;
  model->BlockLive = true;
  return &model->Block;
}

void NoteDiscarded(SelectionModel* model) {
  const Listing& listed = model->Listed;
  if (!listed.Read) return;
  model->RestoreOrdinal = listed.Ordinal + 1;
  model->HaveLastPicture = listed.Identified;
  model->LastPicture = listed.Identity;
  // NOTE: an owner that did not answer at the start still had a picture; whatever picture comes
  // back at once is that one, put back.
  model->LastPictureUnknown = listed.ImageOffered && !listed.Identified;
}

bool MayEmpty(const SelectionModel& model) {
  return model.Listed.Read && !model.Changed && model.Listed.Offer == model.Current.Id && model.Current.Id != 0;
}

void ForgetListing(SelectionModel* model) {
  model->Listed.Formats.clear();
  DibBytes().swap(model->Listed.Dib);
}

void ReleaseBlock(SelectionModel* model) {
  model->BlockLive = false;
  DibBytes().swap(model->Block);
}

bool IsBlock(const SelectionModel& model, HGLOBAL memory) { return model.BlockLive && memory == &model.Block; }
