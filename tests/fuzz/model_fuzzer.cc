// Fuzzes the whole Linux clipboard watch against a simulated desktop: the real seam (clipboard.cc),
// the real selection model and clipboard data code, and the core's own loop (clipboard/watch.cc),
// over a transport of this file's own. The input scripts the desktop: a picture, text or nothing
// on the clipboard at start; copies of a few small pictures (each in several encodings with the
// same pixels), of text and of bytes that are no image; owners that answer late, never, refuse or
// fail; owners that exit, during a save too; a clipboard manager that puts its last picture (or the
// one before it) back a scripted time after the clipboard became empty; the link to the display
// breaking, mid-pass too, and coming back a while later; and the key that ends the watch. Time is
// a fake clock that only the transport's waits, the seam's sleep and the writing of a capture
// move; what happens meanwhile reaches the transport at its next call, with the times it happened.
//
// Each written picture is decoded here and judged by what the desktop knows each selection holds:
// - one of the pictures read lately (RecentPicturesKept: written, put back, handed over, or read
//   at start) put back within PutBackAfterEmptyingMs of dibsnap emptying the clipboard
//   (PutBackAfterOwnerLeftMs of its owner exiting), with no text read since and only selections
//   nobody read since, or the picture read last handed over (the very next selection replacing it
//   within HandOverWithinMs, or the manager's), is never written; a hand-over is emptied in the
//   pass that read it;
// - only the selection whose image was taken in this pass is emptied, never a newer copy, and the
//   start-up clearing empties only the selection there at its start;
// - a new picture from an owner that answers and keeps the clipboard is written exactly once, the
//   same picture copied again after the window included, and within its own read, one save and
//   kLookWithinMs of the moment the transport could see it; what is written is that selection's
//   picture;
// - a picture whose save fails (a full disk) is neither emptied nor taken again until a new copy,
//   and the same picture copied again after it is a copy, never a picture put back;
// - a selection found again after the link came back is the one seen before: the picture taken
//   or discarded at start is not written again; whether a picture is one read before is judged by
//   what the transport could tell (its emptiness carried over a break), a put-back or hand-over the
//   break hid from it may be written;
// - a pass makes a bounded number of transport calls, and passes are at least MinPassGapMs apart.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "clipboard/clipboard_seam.h"
#include "clipboard/watch.h"
#include "imaging/capture.h"
#include "platform/linux/clipboard/selection_model.h"
#include "platform/linux/clipboard/transport.h"
#include "platform/linux/terminal/terminal.h"
#include "platform/linux/terminal/wait.h"
#include "tests/fuzz/fuzz_script.h"

namespace {

constexpr std::int64_t kStartMs = 1000000;  // the fake clock when the watch starts
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// Most transport calls one pass may make: the sleep's few, then at most 8 selections followed
// while they replace each other (3 calls each), then the emptying's 3.
constexpr int kMostCallsPerPass = 40;
constexpr std::size_t kMostEvents = 48;
// How long after a cooperative owner's selection could be seen, beyond its answer delays and one
// save under way, a pass must have written it: a pass begins at once on news, no sooner than
// MinPassGapMs after the last look.
constexpr std::int64_t kLookWithinMs = 150;
// Reported selection ids: the desktop's id, numbered anew for each connection as a transport does.
constexpr std::uint64_t kIdsPerConnection = 1000000;

// ---- The pictures, and their encodings.

struct Picture {
  std::uint32_t Width, Height;
  std::vector<std::uint8_t> Rgb;  // top-down
};
constexpr int kPictures = 4;
enum Encoding { kPngRgb, kPngRgba, kBmpFile, kPackedDib, kEncodings };
const char* const kTargetOf[kEncodings] = {"image/png", "image/png", "image/bmp", "image/x-ms-bmp"};

Picture pictures[kPictures];
std::vector<std::uint8_t> encoded[kPictures][kEncodings];
const std::vector<std::uint8_t> kGarbage = [] {
  const char text[] = "these bytes are no image of any kind dibsnap reads";
  return std::vector<std::uint8_t>(text, text + sizeof(text));
}();

void Put32Be(std::vector<std::uint8_t>* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<std::uint8_t>(v >> shift));
}
void Put16Le(std::vector<std::uint8_t>* out, std::uint32_t v) {
  out->push_back(static_cast<std::uint8_t>(v));
  out->push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32Le(std::vector<std::uint8_t>* out, std::uint32_t v) {
  Put16Le(out, v & 0xFFFF);
  Put16Le(out, v >> 16);
}

void PngChunk(std::vector<std::uint8_t>* out, const char* kind, const std::vector<std::uint8_t>& body) {
  Put32Be(out, static_cast<std::uint32_t>(body.size()));
  std::vector<std::uint8_t> typed(kind, kind + 4);
  typed.insert(typed.end(), body.begin(), body.end());
  out->insert(out->end(), typed.begin(), typed.end());
  Put32Be(out, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

std::vector<std::uint8_t> Png(const Picture& p, bool alpha) {
  std::vector<std::uint8_t> rows;
  for (std::uint32_t y = 0; y < p.Height; ++y) {
    rows.push_back(0);
    for (std::uint32_t x = 0; x < p.Width; ++x) {
      const std::uint8_t* px = &p.Rgb[(y * p.Width + x) * 3];
      rows.insert(rows.end(), px, px + 3);
      if (alpha) rows.push_back(255);
    }
  }
  uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
  std::vector<std::uint8_t> packed(packedSize);
  if (compress(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size())) != Z_OK) std::abort();
  packed.resize(packedSize);
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  Put32Be(&header, p.Width);
  Put32Be(&header, p.Height);
  header.insert(header.end(), {8, static_cast<std::uint8_t>(alpha ? 6 : 2), 0, 0, 0});
  PngChunk(&out, "IHDR", header);
  PngChunk(&out, "IDAT", packed);
  PngChunk(&out, "IEND", {});
  return out;
}

// A 24-bit DIB with a 40-byte header, bottom-up or top-down; with the 14-byte file header before it.
std::vector<std::uint8_t> Dib24(const Picture& p, bool topDown, bool fileHeader) {
  const std::uint32_t stride = (p.Width * 3 + 3) / 4 * 4;
  const std::uint32_t pixelBytes = stride * p.Height;
  std::vector<std::uint8_t> out;
  if (fileHeader) {
    out = {'B', 'M'};
    Put32Le(&out, 54 + pixelBytes);
    Put32Le(&out, 0);
    Put32Le(&out, 54);
  }
  Put32Le(&out, 40);
  Put32Le(&out, p.Width);
  Put32Le(&out, topDown ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(p.Height)) : p.Height);
  Put16Le(&out, 1);
  Put16Le(&out, 24);
  Put32Le(&out, 0);
  Put32Le(&out, pixelBytes);
  Put32Le(&out, 2835);
  Put32Le(&out, 2835);
  Put32Le(&out, 0);
  Put32Le(&out, 0);
  for (std::uint32_t row = 0; row < p.Height; ++row) {
    const std::uint32_t y = topDown ? row : p.Height - 1 - row;
    for (std::uint32_t x = 0; x < p.Width; ++x) {
      const std::uint8_t* px = &p.Rgb[(y * p.Width + x) * 3];
      out.insert(out.end(), {px[2], px[1], px[0]});
    }
    out.resize(out.size() + (stride - p.Width * 3), 0);
  }
  return out;
}

void MakePictures() {
  // Two pictures of one size that differ in their pixels, and two of other sizes.
  const std::uint32_t sizes[kPictures][2] = {{3, 2}, {3, 2}, {4, 3}, {2, 5}};
  for (int k = 0; k < kPictures; ++k) {
    Picture& p = pictures[k];
    p.Width = sizes[k][0];
    p.Height = sizes[k][1];
    for (std::uint32_t y = 0; y < p.Height; ++y) {
      for (std::uint32_t x = 0; x < p.Width; ++x) {
        p.Rgb.push_back(static_cast<std::uint8_t>(k * 67 + x * 31 + y * 17));
        p.Rgb.push_back(static_cast<std::uint8_t>(k * 29 + x * 7 + 5));
        p.Rgb.push_back(static_cast<std::uint8_t>(k * 13 + y * 53 + 9));
      }
    }
    encoded[k][kPngRgb] = Png(p, false);
    encoded[k][kPngRgba] = Png(p, true);
    encoded[k][kBmpFile] = Dib24(p, false, true);
    encoded[k][kPackedDib] = Dib24(p, true, false);
  }
}

std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Which picture a packed DIB shows: 24-bit, or 32-bit with its alpha opaque, either row order;
// -1 for anything else.
int PictureOfDib(const std::uint8_t* dib, std::size_t size) {
  if (dib == nullptr || size < 40) return -1;
  const std::uint32_t headerBytes = Get32(dib);
  if (headerBytes < 40 || headerBytes > size) return -1;
  const std::int32_t width = static_cast<std::int32_t>(Get32(dib + 4));
  const std::int32_t height = static_cast<std::int32_t>(Get32(dib + 8));
  const std::uint32_t bits = dib[14] | dib[15] << 8;
  const std::uint32_t compression = Get32(dib + 16);
  if (width <= 0 || width > 64 || height == 0 || height < -64 || height > 64) return -1;
  if (!(bits == 24 && compression == 0) && !(bits == 32 && (compression == 0 || compression == 3))) return -1;
  const std::size_t offset = headerBytes + (headerBytes == 40 && compression == 3 ? 12 : 0);
  const std::uint32_t w = static_cast<std::uint32_t>(width);
  const std::uint32_t h = static_cast<std::uint32_t>(height < 0 ? -height : height);
  const std::size_t stride = bits == 24 ? (w * 3 + 3) / 4 * 4 : w * 4;
  if (offset + stride * h > size) return -1;
  for (int k = 0; k < kPictures; ++k) {
    const Picture& p = pictures[k];
    if (p.Width != w || p.Height != h) continue;
    bool same = true;
    for (std::uint32_t y = 0; y < h && same; ++y) {
      const std::uint8_t* row = dib + offset + stride * (height < 0 ? y : h - 1 - y);
      for (std::uint32_t x = 0; x < w && same; ++x) {
        const std::uint8_t* px = row + x * (bits / 8);
        const std::uint8_t* want = &p.Rgb[(y * w + x) * 3];
        same = px[0] == want[2] && px[1] == want[1] && px[2] == want[0] && (bits == 24 || px[3] == 255);
      }
    }
    if (same) return k;
  }
  return -1;
}

// ---- The desktop.

// What a selection holds and how its owner answers.
struct Owner {
  int Picture = -1;  // -1: no image target
  Encoding Encoded = kPngRgb;
  bool Garbage = false;    // the image target's bytes are no image
  bool NoBytes = false;    // with Garbage: the owner answers with no bytes at all
  bool AlsoBmp = false;    // offers its picture as image/bmp as well
  bool WithText = false;   // offers text beside it
  Answer Targets = Answer::Complete;
  std::int64_t TargetsDelayMs = 0;
  Answer FirstTargets = Answer::Complete;  // the answer to the first targets request only
  Answer Image = Answer::Complete;
  std::int64_t ImageDelayMs = 0;
  bool Manager = false;  // the clipboard manager putting a picture back
  bool Older = false;    // with Manager: the picture before its newest
  bool SaveFails = false;  // writing its picture fails (a full disk): the picture stays

  // Answers (perhaps only when asked again), in time, with a picture, and so must be written.
  bool Cooperative() const {
    return Picture >= 0 && !Garbage && Targets == Answer::Complete && Image == Answer::Complete &&
           TargetsDelayMs + ImageDelayMs < FirstReplyMs;
  }
  // How long a pass may take to have its picture, once the selection is there.
  std::int64_t ReadMs() const {
    const std::int64_t retry = FirstTargets == Answer::Silent ? FirstReplyMs + PollIntervalMs
                               : FirstTargets == Answer::Refused ? PollIntervalMs : 0;
    return retry + TargetsDelayMs + ImageDelayMs;
  }
};

struct Selection {
  Owner Holds;
  std::uint64_t Id = 0;
  std::uint64_t Ordinal = 0;
  std::int64_t SinceMs = 0;
  // As the transport reports it: its ordinal, how long the clipboard had been empty before it
  // (and whether dibsnap emptied it), how long the one it replaced directly had been there, and
  // whether the connection found it as it came back.
  std::uint64_t ReportedOrdinal = 0;
  std::int64_t ReportedEmptyForMs = -1;
  std::int64_t ReportedReplacedAfterMs = -1;
  bool ReportedAfterOwnerLeft = false;
  bool Refound = false;
  bool LikeAtRead = false;  // with Refound: RefoundLike when its image was read
  std::int64_t VisibleFromMs = 0;  // when the transport could first see it
  bool Discarded = false;  // the start-up clearing read it and meant to empty it
  bool WhileDown = false;  // it came while the link was down, or after an emptiness a break hid
  bool Reported = false;   // the transport reported it
  bool BeforeWatch = false;  // came before the start-up clearing looked at the clipboard
  bool TargetsAsked = false;
  bool Listed = false;       // its owner answered the targets request
  bool ImageRead = false;    // and the image request
  bool Taken = false;
  bool Repeated = false;     // its picture was one read before: put back or handed over
  bool HandedOver = false;
  bool Kept = false;  // its picture was read, its save failed, and it was left on the clipboard
};

struct Event {
  enum Kind { kCopy, kExit, kBreak };
  std::int64_t AtMs;
  Kind What;  // a copy of Holds, the owner exiting, or the link breaking for DownMs
  Owner Holds;
  std::int64_t DownMs = 0;
};

// One step of what happened, kept to be printed with a violation.
struct Step {
  std::int64_t AtMs;
  const char* What;
  long long A, B;
};

struct Desktop {
  std::int64_t Now = kStartMs;
  std::vector<Selection> Selections;
  int Current = -1;  // index into Selections; -1 while the clipboard is empty
  std::uint64_t NextId = 100;
  std::uint64_t Ordinal = 0;
  std::int64_t EmptySince = -1;
  std::vector<Event> Events;
  std::size_t NextEvent = 0;
  std::int64_t KeyAt = kNever;
  std::int64_t SaveMs = 0;  // how long writing a capture takes; the transport hears of copies afterwards
  // The clipboard manager.
  bool ManagerOn = false;
  std::int64_t ManagerDelayMs = 0;
  int ManagerEncoding = kEncodings;  // kEncodings: as the picture came
  int ManagerPicture = -1;
  Encoding ManagerPictureEncoding = kPngRgb;
  bool ManagerOlder = false;  // puts back the picture before its newest, when it has one
  int ManagerPrevious = -1;
  Encoding ManagerPreviousEncoding = kPngRgb;
  std::int64_t RestoreAt = kNever;
  // The link to the display: down from a break until DownUntil, then up again at the next
  // connect; each connection numbers the selections anew.
  bool LinkUp = true;
  std::int64_t DownUntil = 0;
  std::uint64_t Connection = 0;
  std::uint64_t ReportedOrdinal = 0;
  // Since when the clipboard has been empty as the transport knows it, on the desktop's clock:
  // what it saw while the link was up, carried over a break (from the break itself when a
  // selection was there then).
  bool SeenEmpty = false;
  std::int64_t SeenEmptySince = 0;
  bool SeenEmptiedByOwner = false;
  // Since when the current selection has been there as the transport knows it: never across a
  // break or an emptiness.
  bool SeenSinceKnown = false;
  std::int64_t SeenSince = 0;
  bool EmptiedUnseen = false;  // the clipboard became empty while the link was down
  bool BrokeSinceSeen = false;  // the link broke since the transport last saw a selection come
  // The watch as seen from here.
  bool WatchStarted = false;
  bool StartSeen = false;     // the start-up clearing has looked at the clipboard
  std::uint64_t StartId = 0;  // and found this selection there
  long long Passes = 0;
  int CallsThisPass = 0;
  bool TakenThisPass = false;
  int TakenSelection = -1;
  int LastListed = -1;  // the selection whose targets were asked for last
  int LastReadPicture = -1;  // the picture whose bytes were read last
  int LastReadGarbage = 0;  // the bytes read last were no image (1) or none (2)
  // The judge: the pictures read lately, as the user's rules define them, and what they were
  // before the last image read (ReadAgainOf: a selection found again, counted as read again).
  struct Reads {
    std::vector<int> Recent;  // the pictures read lately, newest last
    Held LastHeld = Held::NoImage;  // what the selection read last held
    std::uint64_t RestoreOrdinal = 0;  // the reported ordinal after the selection read last
  } Reads, ReadBefore;
  int ReadAgainOf = -1;
  bool LastFromStart = false;
  std::vector<Step> Trace;
};
Desktop desk;

void Note(const char* what, long long a = 0, long long b = 0) {
  if (desk.Trace.size() < 4000) desk.Trace.push_back(Step{desk.Now, what, a, b});
}

[[noreturn]] void Violation(const char* rule) {
  for (const Step& step : desk.Trace) {
    std::fprintf(stderr, "  %+8lld ms  %s %lld %lld\n", static_cast<long long>(step.AtMs - kStartMs), step.What,
                 step.A, step.B);
  }
  std::fprintf(stderr, "model_fuzzer: %s (at %+lld ms)\n", rule, static_cast<long long>(desk.Now - kStartMs));
  __builtin_trap();
}

std::uint64_t CurrentId() { return desk.Current < 0 ? 0 : desk.Selections[static_cast<std::size_t>(desk.Current)].Id; }

// The current selection's id as the transport reports it on this connection.
std::uint64_t ReportedId() { return desk.Current < 0 ? 0 : CurrentId() + desk.Connection * kIdsPerConnection; }

// The selection a reported id names; -1 for none.
int SelectionOfReported(std::uint64_t offer) {
  for (std::size_t i = 0; i < desk.Selections.size(); ++i) {
    if (desk.Selections[i].Id + desk.Connection * kIdsPerConnection == offer) return static_cast<int>(i);
  }
  return -1;
}

bool InRecent(int picture) { return std::find(desk.Reads.Recent.begin(), desk.Reads.Recent.end(), picture) != desk.Reads.Recent.end(); }

// Whether the model takes selection s for a picture read before, by what the transport reports of
// it: the very next selection after the one read last, within the window of the clipboard becoming
// empty, holding one of the pictures read lately (put back); or replacing that one directly and
// soon with its picture (handed over).
Repeat RepeatOf(const Selection& s) {
  if (s.ReportedOrdinal < desk.Reads.RestoreOrdinal || desk.Reads.Recent.empty() || s.Holds.Picture < 0 || s.Holds.Garbage) {
    return Repeat::No;
  }
  if (s.ReportedEmptyForMs < 0) {
    const bool soon = s.ReportedReplacedAfterMs >= 0 && s.ReportedReplacedAfterMs < HandOverWithinMs;
    const bool same = desk.Reads.LastHeld == Held::Picture && desk.Reads.Recent.back() == s.Holds.Picture;
    return s.ReportedOrdinal == desk.Reads.RestoreOrdinal && (soon || s.Holds.Manager) && same ? Repeat::HandOver
                                                                                         : Repeat::No;
  }
  if (desk.Reads.LastHeld == Held::NoImage) return Repeat::No;
  if (s.ReportedEmptyForMs > (s.ReportedAfterOwnerLeft ? PutBackAfterOwnerLeftMs : PutBackAfterEmptyingMs)) {
    return Repeat::No;
  }
  return InRecent(s.Holds.Picture) ? Repeat::PutBack : Repeat::No;
}

// Notes that the selection of (reported) ordinal was read, holding picture (-1: an image none
// could read; held says when it held no image at all).
void NoteRead(std::uint64_t ordinal, int picture, Held held = Held::Picture) {
  desk.Reads.RestoreOrdinal = ordinal + 1;
  desk.Reads.LastHeld = held == Held::Picture && picture < 0 ? Held::Unreadable : held;
  if (desk.Reads.LastHeld != Held::Picture) return;
  desk.Reads.Recent.erase(std::remove(desk.Reads.Recent.begin(), desk.Reads.Recent.end(), picture), desk.Reads.Recent.end());
  if (desk.Reads.Recent.size() >= RecentPicturesKept) desk.Reads.Recent.erase(desk.Reads.Recent.begin());
  desk.Reads.Recent.push_back(picture);
}

// Whether the model may take selection s, found again after the link came back, for the very
// selection it saw before the break, or one that selection could have been: it holds the picture
// read last, one of those read lately (put back, handed over), or was put back; judged as its
// image was read, once it was.
// NOTE: a user copying that same picture again while the link is down is taken for it too.
bool RefoundLike(const Selection& s) {
  if (!s.Refound || s.Holds.Picture < 0) return false;
  if (s.ImageRead) return s.LikeAtRead;
  // The same bytes that are no image, read last: nothing tells the two apart either.
  if (s.Holds.Garbage) return desk.LastReadGarbage == (s.Holds.NoBytes ? 2 : 1);
  return InRecent(s.Holds.Picture) || s.Holds.Picture == desk.LastReadPicture || s.Holds.Manager;
}

// Whether selection s holds a new picture that must be written: its owner answers in time with
// a picture, it is no picture read before (put back, handed over, found again), its save did not
// fail, and it came once the start-up clearing had looked.
// NOTE: a picture read lately coming after an emptiness the link's break hid part of may be taken
// for its put-back.
bool MustBeWritten(const Selection& s) {
  return !s.BeforeWatch && !s.Kept && !s.Repeated && s.Holds.Cooperative() && RepeatOf(s) == Repeat::No &&
         !RefoundLike(s) && !(s.WhileDown && InRecent(s.Holds.Picture));
}

// The current selection ends at endMs: a cooperative owner's new picture must have been written.
void EndCurrent(std::int64_t endMs) {
  if (desk.Current < 0) return;
  const Selection& s = desk.Selections[static_cast<std::size_t>(desk.Current)];
  Note("selection ends", static_cast<long long>(s.Id));
  const std::int64_t need = s.Holds.ReadMs() + desk.SaveMs + kLookWithinMs;
  if (!s.Taken && MustBeWritten(s) && endMs - s.VisibleFromMs >= need) {
    Violation("a cooperative owner's new picture was never written");
  }
  desk.Current = -1;
}

// The clipboard became empty at atMs: dibsnap emptied it, or (byOwner) its owner exited.
void BecomeEmpty(std::int64_t atMs, bool byOwner) {
  desk.EmptySince = atMs;
  desk.EmptiedUnseen = !desk.LinkUp;
  if (desk.LinkUp) desk.SeenSinceKnown = false;
  if (desk.LinkUp && !desk.SeenEmpty) {
    desk.SeenEmpty = true;
    desk.SeenEmptySince = atMs;
    desk.SeenEmptiedByOwner = byOwner;
  }
  if (desk.ManagerOn && desk.ManagerPicture >= 0) desk.RestoreAt = atMs + desk.ManagerDelayMs;
}

// A new selection holding holds, made at atMs.
void NewSelection(const Owner& holds, std::int64_t atMs) {
  EndCurrent(atMs);
  Selection s;
  s.Holds = holds;
  s.Id = desk.NextId++;
  s.Ordinal = ++desk.Ordinal;
  s.SinceMs = atMs;
  s.VisibleFromMs = desk.LinkUp ? atMs : std::max(atMs, desk.DownUntil + PollIntervalMs);
  s.WhileDown = !desk.LinkUp || desk.EmptiedUnseen || desk.BrokeSinceSeen;
  if (desk.LinkUp) desk.BrokeSinceSeen = false;
  if (desk.LinkUp) {
    s.ReportedOrdinal = ++desk.ReportedOrdinal;
    s.ReportedEmptyForMs = desk.SeenEmpty ? atMs - desk.SeenEmptySince : -1;
    s.ReportedAfterOwnerLeft = desk.SeenEmpty && desk.SeenEmptiedByOwner;
    s.ReportedReplacedAfterMs = !desk.SeenEmpty && desk.SeenSinceKnown ? atMs - desk.SeenSince : -1;
    desk.SeenEmpty = false;
    desk.SeenSinceKnown = true;
    desk.SeenSince = atMs;
  }
  s.BeforeWatch = !desk.StartSeen;
  desk.EmptySince = -1;
  desk.RestoreAt = kNever;
  if (holds.Picture >= 0 && !holds.Garbage && !holds.Manager &&
      !(holds.Picture == desk.ManagerPicture && holds.Encoded == desk.ManagerPictureEncoding)) {
    desk.ManagerPrevious = desk.ManagerPicture;
    desk.ManagerPreviousEncoding = desk.ManagerPictureEncoding;
    desk.ManagerPicture = holds.Picture;
    desk.ManagerPictureEncoding = holds.Encoded;
  }
  desk.Selections.push_back(s);
  desk.Current = static_cast<int>(desk.Selections.size()) - 1;
  Note(holds.Manager ? "manager puts back picture" : holds.Picture >= 0 ? "copy of picture" : "copy of text",
       holds.Picture, static_cast<long long>(s.Id));
}

void PutBack(std::int64_t atMs) {
  Owner holds;
  holds.Older = desk.ManagerOlder && desk.ManagerPrevious >= 0 && desk.ManagerPrevious != desk.ManagerPicture;
  holds.Picture = holds.Older ? desk.ManagerPrevious : desk.ManagerPicture;
  const Encoding came = holds.Older ? desk.ManagerPreviousEncoding : desk.ManagerPictureEncoding;
  holds.Encoded = desk.ManagerEncoding == kEncodings ? came : static_cast<Encoding>(desk.ManagerEncoding);
  holds.Manager = true;
  NewSelection(holds, atMs);
}

enum class Advanced { Deadline, Changed, Key };

// Moves the clock towards untilMs through the desktop's events: a change of the selection (when
// asked) or the key (when watched) stops it there.
Advanced Advance(std::int64_t untilMs, bool stopOnChange, bool watchKey) {
  for (;;) {
    const std::int64_t event = desk.NextEvent < desk.Events.size() ? desk.Events[desk.NextEvent].AtMs : kNever;
    const std::int64_t next = std::min(event, desk.RestoreAt);
    if (watchKey && desk.KeyAt <= untilMs && desk.KeyAt <= next) {
      desk.Now = std::max(desk.Now, desk.KeyAt);
      return Advanced::Key;
    }
    if (next > untilMs) {
      desk.Now = std::max(desk.Now, untilMs);
      return Advanced::Deadline;
    }
    desk.Now = std::max(desk.Now, next);
    const std::uint64_t before = CurrentId();
    const bool wasUp = desk.LinkUp;
    if (next == desk.RestoreAt) {
      desk.RestoreAt = kNever;
      if (desk.Current < 0) PutBack(next);
    } else {
      const Event& e = desk.Events[desk.NextEvent++];
      if (e.What == Event::kCopy) {
        NewSelection(e.Holds, e.AtMs);
      } else if (e.What == Event::kExit && desk.Current >= 0) {
        Note("owner exits", static_cast<long long>(CurrentId()));
        EndCurrent(e.AtMs);
        BecomeEmpty(e.AtMs, true);
      } else if (e.What == Event::kBreak && desk.LinkUp) {
        desk.LinkUp = false;
        desk.DownUntil = e.AtMs + e.DownMs;
        if (!desk.SeenEmpty) {
          desk.SeenEmptySince = e.AtMs;
          desk.SeenEmptiedByOwner = true;
        }
        desk.SeenEmpty = false;
        desk.SeenSinceKnown = false;
        desk.BrokeSinceSeen = true;
        Note("the link breaks until", static_cast<long long>(desk.DownUntil - kStartMs));
        if (desk.Current >= 0) {
          Selection& s = desk.Selections[static_cast<std::size_t>(desk.Current)];
          s.VisibleFromMs = std::max(s.VisibleFromMs, desk.DownUntil + PollIntervalMs);
          if (!s.Reported) s.WhileDown = true;  // the transport never saw it before the break
        }
      }
    }
    if (stopOnChange && (CurrentId() != before || desk.LinkUp != wasUp)) return Advanced::Changed;
  }
}

// An owner's answer after delayMs: a newer selection or the key cuts it short.
Answer Reply(Answer answer, std::int64_t delayMs) {
  if (answer == Answer::Silent || delayMs >= FirstReplyMs) {
    answer = Answer::Silent;
    delayMs = FirstReplyMs;
  }
  switch (Advance(desk.Now + delayMs, true, true)) {
    case Advanced::Changed:
      return desk.LinkUp ? Answer::Superseded : Answer::Broken;
    case Advanced::Key:
      return Answer::Key;
    case Advanced::Deadline:
      break;
  }
  return answer;
}

void Call(const char* what, long long a = 0) {
  Note(what, a);
  if (++desk.CallsThisPass > kMostCallsPerPass) Violation("a pass made more transport calls than its bound");
}

// ---- The fake transport.

// The link comes back once its break is over: the selection there now is found again, with an
// ordinal of its own and no emptiness known, as a transport's connect reports it.
ConnectEnd FakeConnect(std::string* trouble) {
  Call("Connect");
  if (desk.Connection == 0) {
    ++desk.Connection;  // the first connect, before anything happened
    return ConnectEnd::Connected;
  }
  Advance(desk.Now, false, false);
  if (!desk.LinkUp && desk.Now < desk.DownUntil) {
    *trouble = "the display is away";
    return ConnectEnd::Failed;
  }
  desk.LinkUp = true;
  ++desk.Connection;
  desk.SeenEmpty = desk.Current < 0;
  if (desk.Current >= 0) {
    Selection& s = desk.Selections[static_cast<std::size_t>(desk.Current)];
    s.ReportedOrdinal = ++desk.ReportedOrdinal;
    s.ReportedEmptyForMs = -1;
    s.ReportedReplacedAfterMs = -1;
    s.ReportedAfterOwnerLeft = false;
    s.Refound = true;
    Note("the link is back, finding", static_cast<long long>(s.Id));
  }
  return ConnectEnd::Connected;
}
bool FakeConnected() { return desk.LinkUp; }

bool FakePump() {
  Call("Pump");
  Advance(desk.Now, false, false);
  return desk.LinkUp;
}

SelectionReport FakeCurrent() {
  Call("Current");
  if (!desk.StartSeen) desk.StartId = desk.LinkUp ? ReportedId() : 0;
  desk.StartSeen = true;
  if (desk.Current < 0 || !desk.LinkUp) return SelectionReport{0, desk.ReportedOrdinal};
  Selection& s = desk.Selections[static_cast<std::size_t>(desk.Current)];
  s.Reported = true;
  return SelectionReport{ReportedId(),         s.ReportedOrdinal, s.ReportedEmptyForMs, s.ReportedReplacedAfterMs,
                         s.ReportedAfterOwnerLeft, s.Holds.Manager, s.Refound};
}

Answer FakeListTargets(std::uint64_t offer, std::vector<std::string>* targets) {
  Call("ListTargets", static_cast<long long>(offer));
  targets->clear();
  if (!desk.LinkUp) return Answer::Broken;
  if (offer == 0 || offer != ReportedId()) return Answer::Superseded;
  desk.LastListed = desk.Current;
  Selection& asked = desk.Selections[static_cast<std::size_t>(desk.Current)];
  const Owner holds = asked.Holds;
  const bool first = !asked.TargetsAsked;
  asked.TargetsAsked = true;
  const Answer answer = first && holds.FirstTargets != Answer::Complete ? Reply(holds.FirstTargets, 0)
                                                                         : Reply(holds.Targets, holds.TargetsDelayMs);
  if (answer != Answer::Complete) return answer;
  desk.Selections[static_cast<std::size_t>(desk.Current)].Listed = true;
  // A selection with no image is read whole with its targets.
  // Text that came as a put-back does (a manager's older item) is no copy read since.
  if (holds.Picture < 0) {
    const Selection& text = desk.Selections[static_cast<std::size_t>(desk.Current)];
    const std::int64_t window = text.ReportedAfterOwnerLeft ? PutBackAfterOwnerLeftMs : PutBackAfterEmptyingMs;
    if (text.ReportedEmptyForMs >= 0 && text.ReportedEmptyForMs <= window) {
      desk.Reads.RestoreOrdinal = text.ReportedOrdinal + 1;
    } else {
      NoteRead(text.ReportedOrdinal, -1, Held::NoImage);
    }
  }
  targets->push_back("TARGETS");
  if (holds.WithText) targets->push_back("UTF8_STRING");
  if (holds.Picture >= 0) {
    targets->push_back(kTargetOf[holds.Encoded]);
    if (holds.AlsoBmp) targets->push_back("image/bmp");
  } else {
    targets->push_back("text/plain;charset=utf-8");
  }
  targets->push_back("TIMESTAMP");
  return Answer::Complete;
}

Answer FakeReadBytes(std::uint64_t offer, const std::string& target, std::size_t limit,
                     std::vector<std::uint8_t>* data) {
  Call("ReadBytes", static_cast<long long>(offer));
  data->clear();
  if (!desk.LinkUp) return Answer::Broken;
  if (offer == 0 || offer != ReportedId()) return Answer::Superseded;
  const Owner holds = desk.Selections[static_cast<std::size_t>(desk.Current)].Holds;
  if (holds.Picture < 0) Violation("an image target read from text");
  const Answer answer = Reply(holds.Image, holds.ImageDelayMs);
  if (answer != Answer::Complete) return answer;
  Selection& read = desk.Selections[static_cast<std::size_t>(desk.Current)];
  // What the model may take a selection found again for, by what was read before this read.
  read.ImageRead = false;
  read.LikeAtRead = RefoundLike(read);
  read.ImageRead = true;
  if (!holds.Garbage) desk.LastReadPicture = holds.Picture;
  desk.LastReadGarbage = !holds.Garbage ? 0 : holds.NoBytes ? 2 : 1;
  // A picture read before is judged as the model judges it, as soon as it is read; one found again
  // that the model may take for the selection before the break counts as read again too, unless
  // the model writes it after all.
  desk.ReadBefore = desk.Reads;
  desk.ReadAgainOf = -1;
  const Repeat again = RepeatOf(read);
  if (again != Repeat::No) {
    read.Repeated = true;
    read.HandedOver = again == Repeat::HandOver;
    NoteRead(read.ReportedOrdinal, read.Holds.Picture);
  } else if (read.LikeAtRead) {
    desk.ReadAgainOf = desk.Current;
    NoteRead(read.ReportedOrdinal, read.Holds.Garbage ? -1 : read.Holds.Picture);
  }
  Encoding encoding = holds.Encoded;
  if (target == "image/bmp" && holds.AlsoBmp && std::string(kTargetOf[holds.Encoded]) != "image/bmp") encoding = kBmpFile;
  *data = holds.Garbage ? (holds.NoBytes ? std::vector<std::uint8_t>() : kGarbage) : encoded[holds.Picture][encoding];
  if (data->size() > limit) data->clear();
  return Answer::Complete;
}

bool FakeClear(std::uint64_t offer) {
  Call("Clear", static_cast<long long>(offer));
  if (!desk.WatchStarted) {
    if (offer == 0 || offer != desk.StartId) Violation("the start-up clearing emptied other than the selection at its start");
    if (!desk.LinkUp) return false;
    // A newer copy replaced it: that one is left for the watch.
    if (offer != ReportedId()) return false;
    // The judge's start: the selection there at the start is discarded; its picture, when it was
    // read, is one read lately. One its owner told nothing of is nothing dibsnap knows.
    Selection& s = desk.Selections[static_cast<std::size_t>(desk.Current)];
    s.Discarded = s.ImageRead && !s.Holds.Garbage;
    if (s.Discarded) NoteRead(s.ReportedOrdinal, s.Holds.Picture);
    desk.LastFromStart = true;
    EndCurrent(desk.Now);
    BecomeEmpty(desk.Now, false);
    return true;
  }
  if (!desk.LinkUp) return false;
  if (offer == 0) Violation("the watch emptied whatever was there");
  const int named = SelectionOfReported(offer);
  if (named < 0 || named != desk.Current) Violation("a newer copy was emptied");
  const Selection& emptied = desk.Selections[static_cast<std::size_t>(named)];
  // A capture whose emptying the link's break cut off is emptied when it is found again (or what
  // the model may take for it: the same picture found there); a hand-over is emptied as the copy
  // was.
  const bool owed = emptied.Refound && (emptied.Taken || RefoundLike(emptied));
  if (!desk.TakenThisPass && !owed && !emptied.HandedOver) {
    Violation("the clipboard emptied in a pass that took no image");
  }
  if (desk.TakenThisPass && named != desk.TakenSelection && !owed) {
    Violation("emptied a selection other than the one taken");
  }
  EndCurrent(desk.Now);
  BecomeEmpty(desk.Now, false);
  return true;
}

WaitEnd FakeWait(std::int64_t deadlineMs) {
  Call("Wait", deadlineMs - desk.Now);
  if (!desk.LinkUp) return WaitEnd::Broken;
  switch (Advance(deadlineMs, true, true)) {
    case Advanced::Changed:
      return desk.LinkUp ? WaitEnd::Ready : WaitEnd::Broken;
    case Advanced::Key:
      return WaitEnd::Key;
    case Advanced::Deadline:
      break;
  }
  return WaitEnd::Deadline;
}

const TransportOps kFakeTransport = {
    FakeConnect,   FakeConnected, FakePump,  FakeCurrent, FakeListTargets,
    FakeReadBytes, FakeClear,     FakeWait,      nullptr,
};
const TransportOps* const kDesktopTransports[] = {&kFakeTransport};

// ---- The script.

Owner ReadOwner(Script* script, int picture) {
  Owner holds;
  const std::uint8_t look = script->Byte();
  holds.Picture = picture >= 0 ? picture : look & 3;
  holds.Encoded = static_cast<Encoding>((look >> 2) % kEncodings);
  holds.WithText = (look & 0x40) != 0;
  holds.SaveFails = (look & 0x10) != 0;
  holds.AlsoBmp = (look & 0x80) != 0;
  const std::uint8_t image = script->Byte();
  const std::int64_t slow = image >> 3;
  switch (image & 7) {
    case 0: case 1: case 2: case 3:
      holds.ImageDelayMs = (slow & 3) * 50;
      break;
    case 4:
      holds.ImageDelayMs = slow * 500;  // past FirstReplyMs it is silence
      break;
    case 5:
      holds.Image = Answer::Refused;
      break;
    case 6:
      holds.Image = Answer::Silent;
      break;
    case 7:
      if ((slow & 1) != 0) {
        holds.Garbage = true;
        holds.NoBytes = (slow & 2) != 0;
      } else {
        holds.Image = Answer::Failed;
        holds.ImageDelayMs = (slow >> 1) * 300;
      }
      break;
  }
  const std::uint8_t targets = script->Byte();
  switch (targets & 7) {
    case 5:
      // Asked again on a later pass, it answers.
      holds.FirstTargets = (targets & 8) != 0 ? Answer::Silent : Answer::Refused;
      break;
    case 6:
      holds.Targets = Answer::Refused;
      break;
    case 7:
      holds.Targets = Answer::Silent;
      break;
    default:
      holds.TargetsDelayMs = (targets >> 3) * 10;
  }
  return holds;
}

void ReadScript(Script* script) {
  const std::uint8_t setup = script->Byte();
  desk.ManagerOn = (setup & 4) != 0;
  desk.ManagerDelayMs = std::int64_t{script->Byte()} * 12;
  const std::uint8_t manager = script->Byte();
  desk.ManagerEncoding = (manager & 0x7f) % (kEncodings + 1);
  desk.ManagerOlder = (manager & 0x80) != 0;
  desk.SaveMs = std::int64_t{script->Byte()} * 2;
  switch (setup & 3) {
    case 1:
    case 3:
      NewSelection(ReadOwner(script, -1), desk.Now);
      break;
    case 2: {
      Owner text;
      text.Targets = (setup & 8) != 0 ? Answer::Silent : Answer::Complete;
      NewSelection(text, desk.Now);
      break;
    }
    default:
      break;
  }
  std::int64_t at = kStartMs;
  int lastPicture = 0;
  for (std::size_t ops = 0; !script->Done() && ops < 2 * kMostEvents && desk.Events.size() < kMostEvents; ++ops) {
    const std::uint8_t op = script->Byte();
    at += std::int64_t{script->Byte()} * 12;
    Event e{at, Event::kCopy, Owner{}};
    switch (op % 8) {
      case 0: case 1: case 2: case 3:
        e.Holds = ReadOwner(script, -1);
        lastPicture = e.Holds.Picture;
        break;
      case 4:
        e.Holds.WithText = true;
        break;
      case 5:
        e.What = Event::kExit;
        break;
      case 6:
        if ((op & 0x80) == 0) continue;  // time passes
        e.What = Event::kBreak;  // the link breaks, for a while
        e.DownMs = std::int64_t{script->Byte()} * 12;
        break;
      case 7:
        // The picture copied last, copied again: in whatever encoding, with whatever owner.
        e.Holds = ReadOwner(script, lastPicture);
        break;
    }
    desk.Events.push_back(e);
  }
  // The key comes well after the last event, or (0x10) soon after it, while a pass may be reading.
  std::int64_t settled = at;
  for (const Event& e : desk.Events) settled = std::max(settled, e.AtMs + e.DownMs + PollIntervalMs);
  desk.KeyAt = (setup & 0x10) != 0 ? at + (setup >> 5) * 100 : settled + PutBackAfterOwnerLeftMs + 2000;
}

}  // namespace

// ---- What the fuzzer provides in place of the terminal and the captures.

std::int64_t NowMs() { return desk.Now; }

WaitEnd WaitUntil(WaitFor* what, std::int64_t deadlineMs) {
  Note("WaitUntil", deadlineMs - desk.Now);
  return Advance(deadlineMs, false, what->WatchKey) == Advanced::Key ? WaitEnd::Key : WaitEnd::Deadline;
}

// The watch looks for the key first in every pass: a pass begins here.
int _kbhit() {
  if (!desk.WatchStarted) Note("the watch begins");
  desk.WatchStarted = true;
  ++desk.Passes;
  desk.CallsThisPass = 0;
  desk.TakenThisPass = false;
  if (desk.Passes > (desk.Now - kStartMs) / MinPassGapMs + 2) Violation("passes closer than MinPassGapMs");
  return desk.Now >= desk.KeyAt ? 1 : 0;
}

int KeyWaitFd() { return -1; }
void ForgetKeyWaitFd() {}

CaptureResult SaveCapture(const DibBlock& block, RunSettings& settings, const OutputFormat&) {
  ++settings.NextNumber;
  if (!desk.WatchStarted) Violation("a capture before the watch");
  if (desk.TakenThisPass) Violation("two captures in one pass");
  if (desk.LastListed < 0 || desk.LastListed != desk.Current) Violation("a capture of no current selection");
  Selection& s = desk.Selections[static_cast<std::size_t>(desk.LastListed)];
  const int shown = PictureOfDib(reinterpret_cast<const std::uint8_t*>(block.Header), block.ByteSize);
  Note("written", shown, static_cast<long long>(s.Id));
  // The model wrote a selection found again after all: it did not count it as read before.
  if (desk.ReadAgainOf == desk.LastListed) desk.Reads = desk.ReadBefore;
  desk.ReadAgainOf = -1;
  // NOTE: an image that could not be read has nothing to know it by when it is found again after
  // the link came back: it may say "Failed" once more.
  if (s.Taken && !(s.Refound && shown < 0)) Violation("a selection taken twice");
  if (s.Kept) Violation("a picture left after a failed save was taken again without a new copy");
  if (s.Discarded && shown >= 0) Violation("the picture discarded at start was written when found again");
  if (MustBeWritten(s) && desk.Now - s.VisibleFromMs > s.Holds.ReadMs() + desk.SaveMs + kLookWithinMs) {
    Violation("a new picture was written later than its read and one save allow");
  }
  if (s.Holds.Picture < 0) Violation("text taken for an image");
  if (shown >= 0 && (s.Holds.Garbage || shown != s.Holds.Picture)) Violation("the picture written is not the selection's");
  if (shown < 0 && s.Holds.Cooperative()) Violation("a readable picture written as Failed");
  if (shown >= 0 && (s.Repeated || RepeatOf(s) != Repeat::No)) {
    Violation(desk.LastFromStart ? "the picture discarded at start was written when put back"
                                 : "a picture put back or handed over was written");
  }
  // Writing takes a while; what the desktop does meanwhile reaches the transport at its next call.
  desk.Now += desk.SaveMs;
  if (shown >= 0 && s.Holds.SaveFails) {
    // The picture stays on the clipboard and is not the last picture taken: the same picture
    // copied again is a copy, whenever it comes.
    Note("save fails", shown, static_cast<long long>(s.Id));
    s.Kept = true;
    return CaptureResult::NotWritten;
  }
  s.Taken = true;
  desk.TakenThisPass = true;
  desk.TakenSelection = desk.LastListed;
  NoteRead(s.ReportedOrdinal, shown);
  desk.LastFromStart = false;
  return shown >= 0 ? CaptureResult::Saved : CaptureResult::Unreadable;
}

// The desktop's one transport, which the seam connects as it would a real one.
std::span<const TransportOps* const> Transports() { return kDesktopTransports; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakePictures();
  // The judge's own decoding knows the pictures as this file encodes them.
  for (int k = 0; k < kPictures; ++k) {
    if (PictureOfDib(encoded[k][kBmpFile].data() + 14, encoded[k][kBmpFile].size() - 14) != k ||
        PictureOfDib(encoded[k][kPackedDib].data(), encoded[k][kPackedDib].size()) != k) {
      std::abort();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  desk = Desktop{};
  desk.Now = kStartMs - 1000;
  Script script{data, size};
  ReadScript(&script);
  desk.Now = kStartMs;
  if (!ConnectClipboard()) std::abort();
  RunSettings settings;
  OutputFormat format;
  ClearClipboardAtStart();
  WatchClipboard(settings, format);
  EndCurrent(desk.KeyAt);
  return 0;
}
