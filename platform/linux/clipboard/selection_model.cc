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

void NoteSelection(SelectionModel* model, std::uint64_t offer) {
  if (offer == model->Current) return;
  model->Current = offer;
  model->Changed = true;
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

Listing ListSelection(const SelectionModel& model, std::uint64_t offer, const std::vector<std::string>& targets,
                      int imageIndex, Answer imageAnswer, const std::vector<std::uint8_t>& bytes) {
  Listing listing;
  listing.Offer = offer;
  listing.Read = true;
  if (imageIndex >= 0) {
    bool fresh = true;
    if (imageAnswer == Answer::Complete) {
      if (PackedDibFromClipboardData(bytes.data(), bytes.size(), &listing.Dib)) {
        listing.Identity = IdentityOfDib(listing.Dib.data(), listing.Dib.size());
      } else {
        listing.Identity = IdentityOfBytes(bytes.data(), bytes.size());
      }
      listing.Identified = true;
      // NOTE: a clipboard manager puts the last image back when the clipboard is emptied, often
      // encoded anew; the very picture taken last is left where it is rather than written again.
      fresh = !model.HaveLastTaken || !(listing.Identity == model.LastTaken);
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
  if (model->Listed.Identified) {
    model->LastTaken = model->Listed.Identity;
    model->HaveLastTaken = true;
  }
  if (model->Block.empty()) return nullptr;
  model->BlockLive = true;
  return &model->Block;
}

void NoteDiscarded(SelectionModel* model) {
  if (!model->Listed.Read || !model->Listed.Identified) return;
  model->LastTaken = model->Listed.Identity;
  model->HaveLastTaken = true;
}

bool MayEmpty(const SelectionModel& model) {
  return model.Listed.Read && !model.Changed && model.Listed.Offer == model.Current && model.Current != 0;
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
