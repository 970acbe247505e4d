// ReadDib on 3840 x 2160 DIBs of each kind: borrowed layouts cost a header read, converted ones a
// pass over every pixel.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/dib_layout.h"
#include "platform/linux/imaging/dib_reader.h"

namespace {

constexpr std::int32_t kWidth = 3840, kHeight = 2160;
constexpr std::uint32_t kRgb = 0, kRle8 = 1, kBitFields = 3;

void Put32(std::vector<std::uint8_t>* b, std::size_t at, std::uint32_t v) { std::memcpy(b->data() + at, &v, 4); }

// A 124-byte header DIB whose pixels are a deterministic pattern with screenshot-like runs.
std::vector<std::uint8_t> MakeDib(std::uint16_t bitCount, std::uint32_t compression,
                                  std::initializer_list<std::uint32_t> masks) {
  std::vector<std::uint8_t> dib(124, 0);
  Put32(&dib, 0, 124);
  Put32(&dib, 4, kWidth);
  Put32(&dib, 8, kHeight);
  dib[12] = 1;
  dib[14] = static_cast<std::uint8_t>(bitCount);
  Put32(&dib, 16, compression);
  std::size_t at = 40;
  for (std::uint32_t m : masks) Put32(&dib, (at += 4) - 4, m);
  if (bitCount <= 8) {
    for (int i = 0; i < 256; ++i) {
      const std::uint32_t c = static_cast<std::uint32_t>(i) * 0x010203u;
      dib.insert(dib.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                             static_cast<std::uint8_t>(c >> 16), 0});
    }
  }
  std::uint32_t state = 12345;
  if (compression == kRle8) {
    for (std::int32_t y = 0; y < kHeight; ++y) {
      for (std::int32_t x = 0; x < kWidth; x += 240) {
        dib.insert(dib.end(), {200, static_cast<std::uint8_t>(x / 16)});           // a run
        dib.insert(dib.end(), {0, 40});                                            // an absolute run
        for (int k = 0; k < 40; ++k) dib.push_back(static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24));
      }
      dib.insert(dib.end(), {0, 0});
    }
    dib.insert(dib.end(), {0, 1});
    Put32(&dib, 20, static_cast<std::uint32_t>(dib.size() - 124 - 1024));
    return dib;
  }
  const std::size_t stride = (std::size_t{kWidth} * bitCount + 31) / 32 * 4;
  const std::size_t start = dib.size();
  dib.resize(start + stride * kHeight);
  for (std::size_t i = start; i < dib.size(); i += 16) {
    state = state * 1103515245u + 12345u;
    std::memset(dib.data() + i, static_cast<int>(state >> 24), 16 < dib.size() - i ? 16 : dib.size() - i);
  }
  return dib;
}

void ReadAll(benchmark::State& state, const std::vector<std::uint8_t>& dib) {
  DibLayout layout;
  if (!CheckDibLayout(dib.data(), dib.size(), &layout)) {
    state.SkipWithError("bad DIB");
    return;
  }
  for (auto _ : state) {
    GpImage image;
    if (!ReadDib(layout, dib.data(), dib.data() + layout.PixelOffset, layout.PixelBytes, &image)) {
      state.SkipWithError("refused");
      return;
    }
    benchmark::DoNotOptimize(image.Top);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_Rgb24Borrowed(benchmark::State& s) { static const auto d = MakeDib(24, kRgb, {}); ReadAll(s, d); }
void BM_Rgb32Borrowed(benchmark::State& s) { static const auto d = MakeDib(32, kRgb, {}); ReadAll(s, d); }
// Standard masks with an alpha channel that is zero everywhere: borrowed after a scan of every pixel.
void BM_Bgra32ZeroAlphaScan(benchmark::State& s) {
  static const auto d = [] {
    auto dib = MakeDib(32, kBitFields, {0xFF0000, 0xFF00, 0xFF, 0xFF000000});
    for (std::size_t i = 124 + 3; i < dib.size(); i += 4) dib[i] = 0;
    return dib;
  }();
  ReadAll(s, d);
}
void BM_Rgba32Converted(benchmark::State& s) {
  static const auto d = MakeDib(32, kBitFields, {0xFF000000, 0xFF0000, 0xFF00, 0xFF});
  ReadAll(s, d);
}
void BM_Rgb32_10bitConverted(benchmark::State& s) {
  static const auto d = MakeDib(32, kBitFields, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000});
  ReadAll(s, d);
}
void BM_Rgb16_565Converted(benchmark::State& s) {
  static const auto d = MakeDib(16, kBitFields, {0xF800, 0x07E0, 0x001F});
  ReadAll(s, d);
}
void BM_Pal8Converted(benchmark::State& s) { static const auto d = MakeDib(8, kRgb, {}); ReadAll(s, d); }
void BM_Pal4Converted(benchmark::State& s) { static const auto d = MakeDib(4, kRgb, {}); ReadAll(s, d); }
void BM_Rle8Converted(benchmark::State& s) { static const auto d = MakeDib(8, kRle8, {}); ReadAll(s, d); }

}  // namespace

BENCHMARK(BM_Rgb24Borrowed);
BENCHMARK(BM_Rgb32Borrowed);
BENCHMARK(BM_Bgra32ZeroAlphaScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rgba32Converted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rgb32_10bitConverted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rgb16_565Converted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pal8Converted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pal4Converted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rle8Converted)->Unit(benchmark::kMillisecond);
