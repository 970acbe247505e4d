// The JPEG encoder: baseline, 4:2:0, through libjpeg-turbo with the settings its TurboJPEG API
// uses, fed the image's own rows and writing to the file as it goes.
#include <setjmp.h>
#include <stdio.h>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "platform/linux/imaging/encoders.h"
#include "platform/linux/imaging/fd_output.h"

namespace {

constexpr std::size_t kOutputBytes = 64 * 1024;
// Rows handed to libjpeg at once: a multiple of the 16 rows a 4:2:0 MCU row takes.
constexpr std::uint32_t kRowBatch = 32;

struct FileDestination {
  jpeg_destination_mgr Manager;  // first, so libjpeg's pointer to it is a pointer to this
  int Fd = -1;
  JOCTET Buffer[kOutputBytes];
};

void InitDestination(j_compress_ptr cinfo) {
  auto* destination = reinterpret_cast<FileDestination*>(cinfo->dest);
  destination->Manager.next_output_byte = destination->Buffer;
  destination->Manager.free_in_buffer = kOutputBytes;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* destination = reinterpret_cast<FileDestination*>(cinfo->dest);
  if (!WriteAll(destination->Fd, destination->Buffer, kOutputBytes)) ERREXIT(cinfo, JERR_FILE_WRITE);
  destination->Manager.next_output_byte = destination->Buffer;
  destination->Manager.free_in_buffer = kOutputBytes;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  auto* destination = reinterpret_cast<FileDestination*>(cinfo->dest);
  const std::size_t used = kOutputBytes - destination->Manager.free_in_buffer;
  if (!WriteAll(destination->Fd, destination->Buffer, used)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

struct ErrorJump {
  jpeg_error_mgr Manager;  // first, so libjpeg's pointer to it is a pointer to this
  jmp_buf Jump;
};

[[noreturn]] void JumpOnError(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->Jump, 1); }

void IgnoreMessage(j_common_ptr, int) {}
void IgnoreOutput(j_common_ptr) {}

// Composites straight alpha rows over white into BGR rows.
void BlendOverWhite(const GpImage& image, std::uint32_t firstRow, std::uint32_t rows, std::uint8_t* out,
                    JSAMPROW* rowPointers) {
  const std::size_t outStride = static_cast<std::size_t>(image.Width) * 3;
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint8_t* source = image.Row(firstRow + r);
    std::uint8_t* target = out + r * outStride;
    for (std::uint32_t x = 0; x < image.Width; ++x) {
      const unsigned alpha = source[4 * x + 3];
      const unsigned white = 255 * (255 - alpha) + 127;
      for (int c = 0; c < 3; ++c) {
        target[3 * x + c] = static_cast<std::uint8_t>((source[4 * x + c] * alpha + white) / 255);
      }
    }
    rowPointers[r] = target;
  }
}

// Compresses the image into the destination; false when libjpeg reports an error, a failed
// write included. The caller destroys the compressor on every path.
// NOTE: libjpeg reports errors by a long jump back into this function; nothing here has a
// destructor for the jump to skip.
bool Compress(jpeg_compress_struct* cinfo, ErrorJump* errors, FileDestination* destination,
              const GpImage& image, int quality, std::uint8_t* blended) {
  if (setjmp(errors->Jump)) return false;
  jpeg_create_compress(cinfo);
  cinfo->dest = &destination->Manager;
  cinfo->image_width = image.Width;
  cinfo->image_height = image.Height;
  if (image.Layout == PixelLayout::Bgrx32) {
    cinfo->in_color_space = JCS_EXT_BGRX;
    cinfo->input_components = 4;
  } else {  // BGR rows, or alpha rows blended into BGR ones
    cinfo->in_color_space = JCS_EXT_BGR;
    cinfo->input_components = 3;
  }
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  // NOTE: the DCT TurboJPEG picks: the fast one, and the accurate one at the qualities where the
  // fast one's error would show.
  cinfo->dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
  jpeg_set_colorspace(cinfo, JCS_YCbCr);
  cinfo->comp_info[0].h_samp_factor = 2;
  cinfo->comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    cinfo->comp_info[c].h_samp_factor = 1;
    cinfo->comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(cinfo, TRUE);

  JSAMPROW rows[kRowBatch];
  while (cinfo->next_scanline < cinfo->image_height) {
    const std::uint32_t first = cinfo->next_scanline;
    const std::uint32_t count = std::min(kRowBatch, image.Height - first);
    if (blended != nullptr) {
      BlendOverWhite(image, first, count, blended, rows);
    } else {
      for (std::uint32_t r = 0; r < count; ++r) rows[r] = const_cast<JSAMPROW>(image.Row(first + r));
    }
    if (jpeg_write_scanlines(cinfo, rows, count) != count) return false;
  }
  jpeg_finish_compress(cinfo);
  return true;
}

bool EncodeJpeg(const GpImage& image, int quality, int fd) {
  if (image.Width == 0 || image.Height == 0 || image.Top == nullptr) return false;
  if (image.Width > JPEG_MAX_DIMENSION || image.Height > JPEG_MAX_DIMENSION) return false;
  const std::size_t stride = static_cast<std::size_t>(image.Stride < 0 ? -image.Stride : image.Stride);
  if (stride < image.Width * BytesPerPixel(image.Layout) && image.Height > 1) return false;

  std::vector<std::uint8_t> blended;
  if (image.Layout == PixelLayout::Bgra32) blended.resize(static_cast<std::size_t>(image.Width) * 3 * kRowBatch);
  std::unique_ptr<FileDestination> destination(new (std::nothrow) FileDestination);
  if (!destination) return false;
  destination->Fd = fd;
  destination->Manager.init_destination = InitDestination;
  destination->Manager.empty_output_buffer = EmptyOutputBuffer;
  destination->Manager.term_destination = TermDestination;

  ErrorJump errors;
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&errors.Manager);
  errors.Manager.error_exit = JumpOnError;
  errors.Manager.emit_message = IgnoreMessage;
  errors.Manager.output_message = IgnoreOutput;
  cinfo.mem = nullptr;  // until jpeg_create_compress succeeds, there is nothing to destroy
  const bool compressed = Compress(&cinfo, &errors, destination.get(), image, std::clamp(quality, 0, 100),
                                   blended.empty() ? nullptr : blended.data());
  jpeg_destroy_compress(&cinfo);
  return compressed;
}

}  // namespace

bool WriteJpeg(const GpImage& image, int quality, int fd) {
  PipeSignalBlock pipeSignal;
  try {
    return EncodeJpeg(image, quality, fd);
  } catch (...) {
    return false;
  }
}
