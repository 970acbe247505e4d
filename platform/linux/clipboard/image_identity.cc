#include "platform/linux/clipboard/image_identity.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/dib_layout.h"
#include "platform/linux/imaging/bitmap.h"
#include "platform/linux/imaging/dib_reader.h"

namespace {

constexpr std::uint64_t kPrime = 0x9e3779b97f4a7c15ULL;

std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// A hash fed in pieces: four lanes over 32-byte blocks, whatever the sizes of the pieces.
struct StreamHash {
  std::uint64_t Lanes[4] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
                            0x082efa98ec4e6c89ULL};
  std::uint8_t Pending[32] = {};
  std::size_t PendingSize = 0;
  std::uint64_t Total = 0;

  void Block(const std::uint8_t* block) {
    for (int lane = 0; lane < 4; ++lane) {
      std::uint64_t word;
      std::memcpy(&word, block + 8 * lane, 8);
      Lanes[lane] = (Lanes[lane] ^ word) * kPrime;
      Lanes[lane] ^= Lanes[lane] >> 31;
    }
  }

  // NOTE: data may be null when size is 0 (an empty transfer's bytes), and memcpy may not be given
  // a null pointer even to copy nothing.
  void Add(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    Total += size;
    if (PendingSize > 0) {
      const std::size_t take = std::min(size, sizeof(Pending) - PendingSize);
      std::memcpy(Pending + PendingSize, data, take);
      PendingSize += take;
      data += take;
      size -= take;
      if (PendingSize < sizeof(Pending)) return;
      Block(Pending);
      PendingSize = 0;
    }
    for (; size >= 32; data += 32, size -= 32) Block(data);
    std::memcpy(Pending, data, size);
    PendingSize = size;
  }

  std::uint64_t Finish() const {
    std::uint64_t h = Mix(Lanes[0]) ^ Mix(Lanes[1] + 1) * 3 ^ Mix(Lanes[2] + 2) * 5 ^ Mix(Lanes[3] + 3) * 7;
    for (std::size_t i = 0; i < PendingSize; ++i) h = (h ^ Pending[i]) * kPrime;
    return Mix(h ^ Total);
  }
};

// One row of image as blue, green, red, alpha.
void CanonicalRow(const GpImage& image, std::uint32_t y, std::uint8_t* out) {
  const std::uint8_t* in = image.Row(y);
  switch (image.Layout) {
    case PixelLayout::Bgr24:
      for (std::uint32_t x = 0; x < image.Width; ++x, in += 3, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = 255;
      }
      break;
    case PixelLayout::Bgrx32:
      for (std::uint32_t x = 0; x < image.Width; ++x, in += 4, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = 255;
      }
      break;
    case PixelLayout::Bgra32:
      std::memcpy(out, in, std::size_t{image.Width} * 4);
      break;
  }
}

}  // namespace

ImageIdentity IdentityOfBytes(const std::uint8_t* data, std::size_t size) {
  StreamHash hash;
  hash.Add(data, size);
  return ImageIdentity{hash.Finish(), 0, 0, false};
}

ImageIdentity IdentityOfDib(const std::uint8_t* dib, std::size_t size) {
  DibLayout layout;
  GpImage image;
  if (!CheckDibLayout(dib, size, &layout) ||
      !ReadDib(layout, dib, dib + layout.PixelOffset, layout.PixelBytes, &image)) {
    return IdentityOfBytes(dib, size);
  }
  std::vector<std::uint8_t> row(std::size_t{image.Width} * 4);
  StreamHash hash;
  for (std::uint32_t y = 0; y < image.Height; ++y) {
    CanonicalRow(image, y, row.data());
    hash.Add(row.data(), row.size());
  }
  return ImageIdentity{hash.Finish(), image.Width, image.Height, true};
}
