#include "platform/linux/clipboard/clipboard_data.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "imaging/dib_layout.h"
#include "platform/linux/imaging/bmp_file.h"
#include "platform/linux/clipboard/png_reader.h"

namespace {

constexpr std::size_t kInfoHeaderBytes = 40;
constexpr std::size_t kV5HeaderBytes = 124;
constexpr std::uint32_t kRgb = 0, kBitFields = 3;
constexpr std::uint32_t kSrgbColorSpace = 0x73524742;  // 'sRGB'
constexpr std::uint32_t kIntentImages = 4;

// NOTE: deflate never expands data more than about 1032 times; a PNG whose rows (at one bit a pixel)
// could not come out of its size is rejected before its DIB is allocated.
constexpr std::uint64_t kMaxInflateRatio = 2048;

// NOTE: Huffman coding gives every 8x8 block's DC coefficient a code of at least one bit, in a
// sequential scan and in a progressive DC scan alike, and a JPEG's widest component spans its full
// width and at least a quarter of its height (sampling factors are 1 to 4): so a JPEG codes at most
// 64 * 4 pixels a bit of its size, and one claiming more is refused before its DIB is allocated.
// Arithmetic coding can spend less than a bit on a block; such a stream is held to the same bound,
// which only an image almost without content at that coding exceeds.
constexpr std::uint64_t kMaxJpegPixelsPerByte = 8 * 64 * 4;

void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t GetU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

bool StartsWith(const std::uint8_t* data, std::size_t size, const char* magic, std::size_t length) {
  return size >= length && std::memcmp(data, magic, length) == 0;
}

// The shape of the top-down DIB an image is decoded into.
struct DibShape {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  bool Alpha = false;

  std::size_t HeaderBytes() const { return Alpha ? kV5HeaderBytes : kInfoHeaderBytes; }
  std::size_t Stride() const {
    return Alpha ? std::size_t{Width} * 4 : (std::size_t{Width} * 3 + 3) / 4 * 4;
  }
};

bool WithinPixelLimit(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width * height <= MaxDibPixels;
}

// Sizes buffer for the DIB of shape, with pixelRoom bytes after the header when the decoder needs
// more than the rows, and writes the header and the row padding, leaving the pixels to the
// decoder. False when the memory cannot be had.
// NOTE: the buffer is not zeroed first: the decoder writes every pixel, and zeroing tens of MB
// only to overwrite them costs time, and the whole DIB in resident memory for a file cut short.
// libpng and TurboJPEG write a row's pixels and never the bytes that round a 24-bit row up to 4,
// so those are zeroed here.
bool StartDib(const DibShape& shape, DibBytes* buffer, std::size_t pixelRoom = 0) {
  const std::size_t pixelBytes = shape.Stride() * shape.Height;  // bounded by MaxDibPixels * 4
  try {
    buffer->clear();
    buffer->resize(shape.HeaderBytes() + std::max(pixelBytes, pixelRoom));
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::uint8_t* h = buffer->data();
  std::memset(h, 0, shape.HeaderBytes());
  PutU32(h + 0, static_cast<std::uint32_t>(shape.HeaderBytes()));
  PutU32(h + 4, shape.Width);
  PutU32(h + 8, static_cast<std::uint32_t>(-static_cast<std::int32_t>(shape.Height)));  // top-down
  PutU16(h + 12, 1);
  PutU16(h + 14, shape.Alpha ? 32 : 24);
  PutU32(h + 16, shape.Alpha ? kBitFields : kRgb);
  PutU32(h + 20, static_cast<std::uint32_t>(pixelBytes));
  if (shape.Alpha) {
    PutU32(h + 40, 0x00FF0000);  // red
    PutU32(h + 44, 0x0000FF00);  // green
    PutU32(h + 48, 0x000000FF);  // blue
    PutU32(h + 52, 0xFF000000);  // alpha
    PutU32(h + 56, kSrgbColorSpace);
    PutU32(h + 108, kIntentImages);
  }
  const std::size_t rowBytes = std::size_t{shape.Width} * (shape.Alpha ? 4 : 3);
  if (shape.Stride() > rowBytes) {
    std::uint8_t* row = h + shape.HeaderBytes();
    for (std::uint32_t y = 0; y < shape.Height; ++y, row += shape.Stride()) {
      std::memset(row + rowBytes, 0, shape.Stride() - rowBytes);
    }
  }
  return true;
}

// Frees a libpng simplified-API read on every way out.
struct PngRead {
  png_image Image{};
  PngRead() { Image.version = PNG_IMAGE_VERSION; }
  ~PngRead() { png_image_free(&Image); }
  PngRead(const PngRead&) = delete;
  PngRead& operator=(const PngRead&) = delete;
};

// The pixel count and the sizes that a PNG's rows could not come out of, refused before its DIB is
// allocated.
bool PlausiblePngSize(std::uint64_t width, std::uint64_t height, std::size_t size) {
  return WithinPixelLimit(width, height) && height * ((width + 7) / 8) <= std::uint64_t{size} * kMaxInflateRatio;
}

// A screenshot's PNG, read by the quick reader straight into its DIB; false for any PNG that
// reader leaves to libpng.
bool DibFromPlainPng(const std::uint8_t* data, std::size_t size, DibBytes* dib) {
  PlainPng png;
  if (!InspectPlainPng(data, size, &png) || !PlausiblePngSize(png.Width, png.Height, size)) return false;
  const DibShape shape{png.Width, png.Height, png.Alpha};
  const std::size_t room = PlainPngRoom(png, shape.Stride());
  DibBytes buffer;
  if (!StartDib(shape, &buffer, room) ||
      !ReadPlainPng(data, png, buffer.data() + shape.HeaderBytes(), shape.Stride(), room)) {
    return false;
  }
  buffer.resize(shape.HeaderBytes() + shape.Stride() * shape.Height);
  dib->swap(buffer);
  return true;
}

bool DibFromPng(const std::uint8_t* data, std::size_t size, DibBytes* dib) {
  if (DibFromPlainPng(data, size, dib)) return true;
  PngRead read;
  if (!png_image_begin_read_from_memory(&read.Image, data, size)) return false;
  const std::uint64_t width = read.Image.width, height = read.Image.height;
  if (!PlausiblePngSize(width, height, size)) return false;

  DibShape shape{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                 (read.Image.format & PNG_FORMAT_FLAG_ALPHA) != 0};
  read.Image.format = shape.Alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  // NOTE: without this libpng takes 16-bit samples lacking gAMA or sRGB to be linear and darkens
  // them on the way to 8 bits; other programs write them as sRGB.
  read.Image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;

  DibBytes buffer;
  if (!StartDib(shape, &buffer)) return false;
  if (!png_image_finish_read(&read.Image, nullptr, buffer.data() + shape.HeaderBytes(),
                             static_cast<png_int_32>(shape.Stride()), nullptr)) {
    return false;
  }
  dib->swap(buffer);
  return true;
}

// Destroys a TurboJPEG handle on every way out.
struct JpegDecoder {
  tjhandle Handle = tjInitDecompress();
  ~JpegDecoder() {
    if (Handle != nullptr) tjDestroy(Handle);
  }
  JpegDecoder() = default;
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
};

// The pixel count and the sizes that a JPEG's blocks could not be coded in, refused before its DIB
// is allocated.
bool PlausibleJpegSize(std::uint64_t width, std::uint64_t height, std::size_t size) {
  return WithinPixelLimit(width, height) && width * height <= std::uint64_t{size} * kMaxJpegPixelsPerByte;
}

bool DibFromJpeg(const std::uint8_t* data, std::size_t size, DibBytes* dib) {
  JpegDecoder decoder;
  if (decoder.Handle == nullptr) return false;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder.Handle, data, static_cast<unsigned long>(size), &width, &height,
                          &subsampling, &colorspace) != 0) {
    return false;
  }
  if (width <= 0 || height <= 0 || !PlausibleJpegSize(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), size))
    return false;

  DibShape shape{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), false};
  DibBytes buffer;
  if (!StartDib(shape, &buffer)) return false;
  // NOTE: a truncated or damaged stream is refused rather than taken with grey rows, and a
  // progressive stream with an absurd number of scans is cut short.
  if (tjDecompress2(decoder.Handle, data, static_cast<unsigned long>(size), buffer.data() + shape.HeaderBytes(),
                    width, static_cast<int>(shape.Stride()), height, TJPF_BGR,
                    TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
    return false;
  }
  dib->swap(buffer);
  return true;
}

// A packed DIB offered as it is: kept up to the end of its pixels when its layout is sound.
bool DibAsIs(const std::uint8_t* data, std::size_t size, DibBytes* dib) {
  if (size < 4) return false;
  const std::uint32_t headerSize = GetU32(data);
  if (headerSize != 12 && headerSize != 40 && headerSize != 52 && headerSize != 56 && headerSize != 108 &&
      headerSize != 124)
    return false;
  DibLayout layout;
  if (!CheckDibLayout(data, size, &layout)) return false;
  try {
    dib->assign(data, data + layout.PixelOffset + layout.PixelBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}


}  // namespace

bool PackedDibFromClipboardData(const std::uint8_t* data, std::size_t size, DibBytes* dib) {
  if (data == nullptr || dib == nullptr || size == 0 || size > MaxClipboardBytes) return false;
  if (StartsWith(data, size, "\x89PNG\r\n\x1a\n", 8)) return DibFromPng(data, size, dib);
  if (StartsWith(data, size, "\xff\xd8\xff", 3)) return DibFromJpeg(data, size, dib);
  if (StartsWith(data, size, "BM", 2)) return PackedDibFromBmpFile(data, size, dib);
  return DibAsIs(data, size, dib);
}
