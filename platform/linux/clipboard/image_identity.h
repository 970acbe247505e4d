// What an image offered on the clipboard is, apart from how its owner encoded it: its size and its
// pixels. Two offers of one picture (a PNG, and the PNG a clipboard manager made of it again, or
// the same pixels as a BMP) have the same identity.
#pragma once

#include <cstddef>
#include <cstdint>

struct ImageIdentity {
  std::uint64_t Hash = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  bool Decoded = false;  // from the pixels; otherwise from the bytes of data no reader took
  bool operator==(const ImageIdentity&) const = default;
};

// The identity of the packed DIB dib[0, size): its width, height and every pixel as blue, green,
// red and alpha (255 where the image is opaque), whatever its bit depth, row order or header kind.
// For a DIB the reader refuses, the identity of its bytes.
ImageIdentity IdentityOfDib(const std::uint8_t* dib, std::size_t size);

// The identity of bytes that are no image dibsnap reads.
ImageIdentity IdentityOfBytes(const std::uint8_t* data, std::size_t size);
