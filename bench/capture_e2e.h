// End to end on a real X server or Wayland compositor: a 4K screenshot offered as image/png by
// xclip or wl-copy, taken by one watch pass through the clipboard seam and saved as PNG, with the
// time of each step of that pass.
#pragma once

#include <string>

// In a process of its own, on $DISPLAY through xclip, or with wayland on $WAYLAND_DISPLAY through
// wl-copy (the seam then reads data-control): offers the screenshot `captures` times (after one
// capture unmeasured) and prints medians as `name: value` lines, in ms: e2e_4k_png_ms (from the
// start of the pass that sees the new owner to the file complete), e2e_4k_transfer_ms (reading the
// selection: its targets and the image, INCR included, and the image decoded to a packed DIB,
// which the seam does as it lists), e2e_4k_decode_ms (GetClipboardData handing that DIB over),
// e2e_4k_encode_ms (the save: bitmap, PNG, write, rename), and e2e_4k_offer_bytes;
// with wayland each name begins with wayland_. The saves' progress lines are silenced; files go to
// directory. Nonzero when a capture fails.
int EndToEndChild(const std::string& directory, int captures, bool wayland);
