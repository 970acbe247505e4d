// The clipboard watch: clear once, then take every CF_DIB image until a key is pressed.
#pragma once

#include "base/run_settings.h"
#include "imaging/output_format.h"

// Pause between two looks at the clipboard.
inline constexpr DWORD PollIntervalMs = 300;

// Empties the clipboard once, if it can be opened.
void ClearClipboardAtStart();

// Polls the clipboard, saving each CF_DIB image and emptying the clipboard after it, until a key
// press is waiting. An image that was read but could not be written is left on the clipboard and
// not taken again until the clipboard changes.
void WatchClipboard(RunSettings& settings, const OutputFormat& format);
