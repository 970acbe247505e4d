// An in-memory platform for unit tests: scripted imaging library, clipboard, files, key check,
// clock and console, each recording what was asked of it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clipboard_seam.h"
#include "imaging/imaging_seam.h"

namespace fake {

struct Encoder {
  std::wstring MimeType;
  CLSID Clsid{};
};

struct SavedFile {
  CLSID Encoder{};
  bool HadParameters = false;
  LONG Quality = 0;  // the value the quality parameter pointed at
};

struct ImagingState {
  // Script.
  Status StartupStatus = Ok;
  std::vector<Encoder> Encoders;
  std::optional<UINT> ReportedCount;     // overrides the count the size query reports
  std::optional<UINT> ReportedByteSize;  // overrides the byte size the size query reports
  bool MakeBitmaps = true;
  std::deque<Status> SaveResults;  // consumed one per save; Ok when empty
  int TakenNames = 0;              // the next saves find their file name taken by a file of another
  std::deque<BOOL> MoveResults;    // consumed one per rename that finds its file; TRUE when empty
  std::function<void()> DuringSave;
  DWORD SaveError = 0;          // the last error a failing save leaves
  DWORD CreateError = 0;        // when not 0, every CreateFile fails with it
  std::uint64_t FreeBytes = std::uint64_t{1} << 40;  // the room GetDiskFreeSpaceEx reports

  // Record.
  int Startups = 0;
  int Shutdowns = 0;
  UINT StartupVersion = 0;
  int TableFills = 0;
  int BitmapsMade = 0;
  int BitmapsLive = 0;
  const void* LastPixels = nullptr;
  std::vector<std::string> Calls;
  DWORD LastError = 0;
};

struct ClipboardState {
  // Script: what is on the clipboard, as the owner would answer.
  bool Busy = false;
  std::vector<UINT> Formats;
  std::vector<std::uint8_t> Dib;  // the CF_DIB block, when CF_DIB is among the formats
  bool NoHandle = false;
  bool LockFails = false;
  bool ConnectSucceeds = true;
  int ChecksWithoutKey = -1;  // checks that report no key before one is waiting; -1: never a key
  bool KeyWaiting = false;
  std::function<void(int sleeps)> AfterSleep;  // the world moves on while the loop sleeps

  // Record.
  std::vector<std::string> Calls;
  std::uint64_t ElapsedMs = 0;
  int Sleeps = 0;
  int KeyChecks = 0;
  int Opens = 0;
  bool IsOpen = false;
  int Locks = 0;
  DWORD Sequence = 1;  // the clipboard's sequence number: EmptyClipboard advances it, tests too
};

struct World {
  ImagingState Imaging;
  ClipboardState Clipboard;
  std::map<std::string, SavedFile> Files;  // what is on disk, by native name
  std::string Console;                     // everything printed
  std::string Errors;                      // everything written to the error stream
  bool ConsoleRefuses = false;             // standard output takes nothing (ERROR_HANDLE_DISK_FULL)
  std::vector<std::string> Created;        // the files CreateFile made, in order
};

// The world every fake operation acts on; Reset() starts a test from a clean one with a PNG and
// a JPEG encoder.
World& TheWorld();
void Reset();

// Common encoder class ids.
CLSID PngClsid();
CLSID JpegClsid();

}  // namespace fake
