// End to end on a real X server: a 4K screenshot offered as image/png by xclip, taken by one watch
// pass through the clipboard seam and saved as PNG, with the time of each step of that pass.
#pragma once

#include <string>

// On $DISPLAY, in a process of its own: offers the screenshot `captures` times (after one capture
// unmeasured) and prints medians as `name: value` lines, in ms: e2e_4k_png_ms (from the start of
// the pass that sees the new owner to the file complete), e2e_4k_transfer_ms (reading the
// selection: TARGETS and the image, INCR included), e2e_4k_decode_ms (clipboard bytes to packed
// DIB), e2e_4k_encode_ms (the save: bitmap, PNG, write, rename), and e2e_4k_offer_bytes. The
// saves' progress lines are silenced; files go to directory. Nonzero when a capture fails.
int EndToEndChild(const std::string& directory, int captures);
