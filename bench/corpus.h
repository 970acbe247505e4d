// A deterministic corpus of clipboard bitmaps for the benchmarks: screenshot-like desktops (flat
// panels, rows of rendered glyphs, gradients, a photo-like region) and a photo-like picture, as
// bottom-up packed DIBs.
#pragma once

#include <cstdint>
#include <vector>

enum class CorpusKind { Screenshot, Photo };

// Makes a packed DIB (a BITMAPINFOHEADER, then bottom-up BI_RGB rows) of 24 or 32 bits a pixel.
// The same arguments always give the same bytes.
std::vector<std::uint8_t> MakeCorpusDib(CorpusKind kind, int width, int height, int bitCount);
