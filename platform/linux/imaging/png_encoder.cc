// The PNG encoder: rows filtered with the best filter per row, compressed as independent deflate
// bands on a few threads and joined into one zlib stream, written as IDAT chunks.
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/linux/imaging/encoders.h"
#include "platform/linux/imaging/fd_output.h"
#include "platform/linux/imaging/worker_threads.h"

namespace {

// Filtered bytes each band aims at: enough to keep the cost of a band's start and end small,
// few enough that a screenshot gives every core several bands.
constexpr std::size_t kBandBytes = 256 * 1024;
// zlib's default level with the strategy libpng picks for filtered rows: files no larger than
// libpng's own, the speed coming from the threads.
constexpr int kLevel = 6;
constexpr int kMemLevel = 8;
// Room for the chunk length and type before a band's deflate bytes.
constexpr std::size_t kChunkHead = 8;
// Room after them: the zlib trailer and the chunk CRC.
constexpr std::size_t kChunkTail = 8;

enum FilterType : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

struct PngShape {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::size_t Channels = 3;  // RGB, or RGBA for images with alpha
  std::size_t RowBytes = 0;  // unfiltered, without the filter type byte
};

void PutBigEndian32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

// Turns one image row into the PNG's RGB or RGBA samples.
void ConvertRow(const std::uint8_t* __restrict source, PixelLayout layout, std::uint32_t width,
                std::uint8_t* __restrict out) {
  switch (layout) {
    case PixelLayout::Bgr24:
      for (std::uint32_t x = 0; x < width; ++x) {
        out[3 * x + 0] = source[3 * x + 2];
        out[3 * x + 1] = source[3 * x + 1];
        out[3 * x + 2] = source[3 * x + 0];
      }
      break;
    case PixelLayout::Bgrx32:
      for (std::uint32_t x = 0; x < width; ++x) {
        out[3 * x + 0] = source[4 * x + 2];
        out[3 * x + 1] = source[4 * x + 1];
        out[3 * x + 2] = source[4 * x + 0];
      }
      break;
    case PixelLayout::Bgra32:
      for (std::uint32_t x = 0; x < width; ++x) {
        out[4 * x + 0] = source[4 * x + 2];
        out[4 * x + 1] = source[4 * x + 1];
        out[4 * x + 2] = source[4 * x + 0];
        out[4 * x + 3] = source[4 * x + 3];
      }
      break;
  }
}

// A filtered byte's weight in libpng's heuristic: its value taken as signed, made positive.
inline std::uint8_t Weight(std::uint8_t v) { return std::min(v, static_cast<std::uint8_t>(-v)); }

// The sum of the weights of n filtered bytes.
unsigned WeightSum(const std::uint8_t* bytes, std::size_t n) {
  std::size_t i = 0;
  unsigned sum = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i total = zero;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    total = _mm_add_epi64(total, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
  }
  sum = static_cast<unsigned>(_mm_cvtsi128_si32(total) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(total, total)));
#endif
  for (; i < n; ++i) sum += Weight(bytes[i]);
  return sum;
}

// The Paeth predictor in 16-bit arithmetic, which vectorizes eight lanes at a time.
inline std::uint8_t PaethPredictor(std::int16_t a, std::int16_t b, std::int16_t c) {
  const std::int16_t pa = static_cast<std::int16_t>(std::abs(b - c));
  const std::int16_t pb = static_cast<std::int16_t>(std::abs(a - c));
  const std::int16_t pc = static_cast<std::int16_t>(std::abs(a + b - c - c));
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : (pb <= pc ? b : c));
}

// Writes the Sub, Up, Average and Paeth filterings of row (prior: the unfiltered row above) and
// returns their weights together with that of the unfiltered row, in filter type order.
template <std::size_t Bpp>
void FilterAll(const std::uint8_t* __restrict row, const std::uint8_t* __restrict prior, std::size_t n,
               std::uint8_t* __restrict sub, std::uint8_t* __restrict up, std::uint8_t* __restrict average,
               std::uint8_t* __restrict paeth, unsigned weights[5]) {
  for (std::size_t i = 0; i < Bpp; ++i) {
    sub[i] = row[i];
    average[i] = static_cast<std::uint8_t>(row[i] - (prior[i] >> 1));
    paeth[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
  }
  for (std::size_t i = Bpp; i < n; ++i) {
    sub[i] = static_cast<std::uint8_t>(row[i] - row[i - Bpp]);
    average[i] = static_cast<std::uint8_t>(row[i] - ((row[i - Bpp] + prior[i]) >> 1));
    paeth[i] = static_cast<std::uint8_t>(row[i] - PaethPredictor(row[i - Bpp], prior[i], prior[i - Bpp]));
  }
  for (std::size_t i = 0; i < n; ++i) up[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
  weights[kNone] = WeightSum(row, n);
  weights[kSub] = WeightSum(sub, n);
  weights[kUp] = WeightSum(up, n);
  weights[kAverage] = WeightSum(average, n);
  weights[kPaeth] = WeightSum(paeth, n);
}

// Filters the rows of an image one after another, each with the filter of least weight, keeping
// the unfiltered row above for the next.
struct RowFilter {
  const GpImage* Image = nullptr;
  PngShape Shape;
  std::uint32_t NextRow = 0;
  // Two unfiltered rows, each after a filter type byte of 0 (so it is its own "None" filtering),
  // then the four other filterings, each after its type byte.
  std::vector<std::uint8_t> Buffer;
  std::uint8_t* Row = nullptr;
  std::uint8_t* Prior = nullptr;
  std::uint8_t* Filtered[5] = {};
};

void InitRowFilter(const GpImage& image, const PngShape& shape, RowFilter* filter) {
  const std::size_t stride = shape.RowBytes + 1;
  filter->Image = &image;
  filter->Shape = shape;
  filter->Buffer.assign(6 * stride, 0);
  std::uint8_t* base = filter->Buffer.data();
  filter->Prior = base;
  filter->Row = base + stride;
  for (int type = kSub; type <= kPaeth; ++type) {
    filter->Filtered[type] = base + (type + 1) * stride;
    filter->Filtered[type][0] = static_cast<std::uint8_t>(type);
  }
}

// Makes the filter continue at row y: the row above it becomes the prior row (it is held in Row
// until the next row is filtered).
void SeekRowFilter(RowFilter* filter, std::uint32_t y) {
  std::uint8_t* prior = filter->Row + 1;
  if (y == 0) {
    std::memset(prior, 0, filter->Shape.RowBytes);
  } else {
    ConvertRow(filter->Image->Row(y - 1), filter->Image->Layout, filter->Shape.Width, prior);
  }
  filter->NextRow = y;
}

// Filters the next row; returns its filter type byte followed by the filtered bytes.
const std::uint8_t* FilterNextRow(RowFilter* filter) {
  std::swap(filter->Row, filter->Prior);
  const std::size_t n = filter->Shape.RowBytes;
  std::uint8_t* row = filter->Row + 1;
  const std::uint8_t* prior = filter->Prior + 1;
  ConvertRow(filter->Image->Row(filter->NextRow), filter->Image->Layout, filter->Shape.Width, row);
  ++filter->NextRow;

  unsigned weights[5];
  std::uint8_t** out = filter->Filtered;
  if (filter->Shape.Channels == 3) {
    FilterAll<3>(row, prior, n, out[kSub] + 1, out[kUp] + 1, out[kAverage] + 1, out[kPaeth] + 1, weights);
  } else {
    FilterAll<4>(row, prior, n, out[kSub] + 1, out[kUp] + 1, out[kAverage] + 1, out[kPaeth] + 1, weights);
  }
  int best = kNone;
  for (int type = kSub; type <= kPaeth; ++type) {
    if (weights[type] < weights[best]) best = type;
  }
  return best == kNone ? filter->Row : out[best];
}

// One band of rows and, once compressed, its IDAT chunk: kChunkHead bytes left for the chunk's
// length and type, then the raw deflate bytes, with kChunkTail bytes of room after them.
struct Band {
  std::uint32_t FirstRow = 0;
  std::uint32_t RowCount = 0;
  std::unique_ptr<std::uint8_t[]> Bytes;
  std::size_t Size = 0;
  std::size_t Capacity = 0;
  uLong Adler = 1;  // of the band's filtered bytes
  uLong Crc = 0;    // of the chunk type and the deflate bytes
  bool Done = false;
  bool Ok = false;
};

// A deflate stream kept for all the bands one thread compresses.
struct Deflater {
  z_stream Stream{};
  bool Ready = false;
  RowFilter Filter;

  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (Ready) deflateEnd(&Stream);
  }
};

// Makes room for at least `more` bytes after the band's current end.
bool Reserve(Band* band, std::size_t more) {
  if (band->Capacity - band->Size >= more) return true;
  const std::size_t capacity = std::max(band->Capacity * 2, band->Size + more);
  std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[capacity]);
  if (!bytes) return false;
  std::memcpy(bytes.get(), band->Bytes.get(), band->Size);
  band->Bytes = std::move(bytes);
  band->Capacity = capacity;
  return true;
}

// Feeds bytes to the stream with the given flush, keeping every byte it puts out.
bool Deflate(z_stream* stream, const std::uint8_t* bytes, std::size_t size, int flush, Band* band) {
  stream->next_in = const_cast<Bytef*>(bytes);
  stream->avail_in = static_cast<uInt>(size);
  for (;;) {
    if (!Reserve(band, 64 + kChunkTail)) return false;
    const std::size_t room = band->Capacity - kChunkTail - band->Size;
    stream->next_out = band->Bytes.get() + band->Size;
    stream->avail_out = static_cast<uInt>(std::min<std::size_t>(room, std::numeric_limits<uInt>::max()));
    const uInt offered = stream->avail_out;
    const int result = deflate(stream, flush);
    band->Size += offered - stream->avail_out;
    if (result == Z_STREAM_ERROR) return false;
    if (flush == Z_FINISH) {
      if (result == Z_STREAM_END) return true;
    } else if (stream->avail_in == 0 && stream->avail_out != 0) {
      return true;
    }
  }
}

// Compresses a band into a raw deflate stream of its own: the last band ends the stream, the
// others end on a byte boundary (an empty stored block) so that the next can follow. The first
// also carries the zlib header. The filters still see the row above the band.
bool CompressBand(const GpImage& image, const PngShape& shape, bool last, Deflater* deflater, Band* band) {
  z_stream* stream = &deflater->Stream;
  if (!deflater->Ready) {
    if (deflateInit2(stream, kLevel, Z_DEFLATED, -15, kMemLevel, Z_FILTERED) != Z_OK) return false;
    deflater->Ready = true;
    InitRowFilter(image, shape, &deflater->Filter);
  } else if (deflateReset(stream) != Z_OK) {
    return false;
  }

  const std::size_t filteredBytes = shape.RowBytes + 1;
  RowFilter* filter = &deflater->Filter;
  SeekRowFilter(filter, band->FirstRow);

  const std::size_t rawBytes = static_cast<std::size_t>(band->RowCount) * filteredBytes;
  band->Capacity = kChunkHead + 2 + deflateBound(stream, static_cast<uLong>(rawBytes)) + 64 + kChunkTail;
  band->Bytes.reset(new (std::nothrow) std::uint8_t[band->Capacity]);
  if (!band->Bytes) return false;
  band->Size = kChunkHead;
  if (band->FirstRow == 0) {
    band->Bytes[band->Size++] = 0x78;  // deflate with a 32 KiB window
    band->Bytes[band->Size++] = 0x9c;  // default compression level, header check bits
  }

  uLong adler = adler32(0, Z_NULL, 0);
  for (std::uint32_t i = 0; i < band->RowCount; ++i) {
    const std::uint8_t* row = FilterNextRow(filter);
    adler = adler32(adler, row, static_cast<uInt>(filteredBytes));
    const int flush = i + 1 < band->RowCount ? Z_NO_FLUSH : (last ? Z_FINISH : Z_SYNC_FLUSH);
    if (!Deflate(stream, row, filteredBytes, flush, band)) return false;
  }
  band->Adler = adler;
  band->Crc = crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>("IDAT"), 4);
  band->Crc = crc32(band->Crc, band->Bytes.get() + kChunkHead, static_cast<uInt>(band->Size - kChunkHead));
  return true;
}

// Writes one chunk of a type and data to fd.
bool WriteChunk(int fd, const char type[4], const std::uint8_t* data, std::uint32_t size) {
  std::uint8_t head[8];
  PutBigEndian32(head, size);
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(crc32(0, Z_NULL, 0), head + 4, 4);
  if (size > 0) crc = crc32(crc, data, size);  // NOTE: zlib takes a null buffer as a request to start over
  std::uint8_t tail[4];
  PutBigEndian32(tail, static_cast<std::uint32_t>(crc));
  return WriteAll(fd, head, sizeof(head)) && (size == 0 || WriteAll(fd, data, size)) &&
         WriteAll(fd, tail, sizeof(tail));
}

bool WriteHeader(int fd, const PngShape& shape) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::uint8_t header[13];
  PutBigEndian32(header, shape.Width);
  PutBigEndian32(header + 4, shape.Height);
  header[8] = 8;                            // bits per sample
  header[9] = shape.Channels == 4 ? 6 : 2;  // RGBA or RGB
  header[10] = 0;                           // deflate
  header[11] = 0;                           // adaptive filtering
  header[12] = 0;                           // not interlaced
  return WriteAll(fd, kSignature, sizeof(kSignature)) && WriteChunk(fd, "IHDR", header, sizeof(header));
}

// Finishes a compressed band as an IDAT chunk (the last with the zlib trailer, the Adler-32 of
// the whole stream) and writes it.
bool WriteBand(int fd, Band* band, bool last, uLong streamAdler) {
  std::uint8_t* bytes = band->Bytes.get();
  if (last) {
    PutBigEndian32(bytes + band->Size, static_cast<std::uint32_t>(streamAdler));
    band->Crc = crc32(band->Crc, bytes + band->Size, 4);
    band->Size += 4;
  }
  const std::size_t dataSize = band->Size - kChunkHead;
  if (dataSize > 0x7fffffffu) return false;
  PutBigEndian32(bytes, static_cast<std::uint32_t>(dataSize));
  std::memcpy(bytes + 4, "IDAT", 4);
  PutBigEndian32(bytes + band->Size, static_cast<std::uint32_t>(band->Crc));
  return WriteAll(fd, bytes, band->Size + 4);
}

// The bands of one image, compressed by any number of threads and written in order by one.
struct BandJob {
  const GpImage* Image = nullptr;
  PngShape Shape;
  std::vector<Band> Bands;
  std::atomic<std::size_t> NextBand{0};
  std::atomic<bool> Cancelled{false};
  std::mutex Lock;
  std::condition_variable BandDone;
};

// Takes the next band nobody has taken and compresses it, or, once the job is cancelled, marks it
// failed; false when no band is left.
bool CompressNextBand(BandJob* job, Deflater* deflater) {
  const std::size_t index = job->NextBand.fetch_add(1);
  if (index >= job->Bands.size()) return false;
  Band& band = job->Bands[index];
  bool ok = false;
  if (!job->Cancelled.load()) {
    try {
      ok = CompressBand(*job->Image, job->Shape, index + 1 == job->Bands.size(), deflater, &band);
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) job->Cancelled.store(true);
  std::lock_guard<std::mutex> hold(job->Lock);
  band.Ok = ok;
  band.Done = true;
  job->BandDone.notify_all();
  return true;
}

void CompressBands(BandJob* job) {
  Deflater deflater;
  while (CompressNextBand(job, &deflater)) {
  }
}

// Writes the bands in order, each as soon as it is done, and releases it; while the next one is
// not done, compresses a band nobody has taken yet.
bool WriteBands(BandJob* job, int fd) {
  Deflater deflater;
  uLong adler = adler32(0, Z_NULL, 0);
  const std::size_t filteredBytes = job->Shape.RowBytes + 1;
  for (std::size_t i = 0; i < job->Bands.size(); ++i) {
    Band& band = job->Bands[i];
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(job->Lock);
        if (band.Done) break;
      }
      if (!CompressNextBand(job, &deflater)) {
        // NOTE: no deadline: the wait is for a worker busy compressing this very band, which ends
        // whatever happens outside the process.
        std::unique_lock<std::mutex> hold(job->Lock);
        job->BandDone.wait(hold, [&band] { return band.Done; });
        break;
      }
    }
    if (!band.Ok) return false;
    adler = adler32_combine(adler, band.Adler, static_cast<z_off_t>(band.RowCount * filteredBytes));
    const bool last = i + 1 == job->Bands.size();
    if (!WriteBand(fd, &band, last, adler)) return false;
    band.Bytes.reset();
  }
  return true;
}

bool EncodePng(const GpImage& image, int fd) {
  if (image.Width == 0 || image.Height == 0 || image.Top == nullptr) return false;
  if (image.Width > 0x7fffffffu || image.Height > 0x7fffffffu) return false;
  const std::size_t sourceBytes = static_cast<std::size_t>(image.Width) * BytesPerPixel(image.Layout);
  const std::size_t stride = static_cast<std::size_t>(image.Stride < 0 ? -image.Stride : image.Stride);
  if (stride < sourceBytes && image.Height > 1) return false;

  PngShape shape;
  shape.Width = image.Width;
  shape.Height = image.Height;
  shape.Channels = image.Layout == PixelLayout::Bgra32 ? 4 : 3;
  shape.RowBytes = static_cast<std::size_t>(image.Width) * shape.Channels;
  if (!WriteHeader(fd, shape)) return false;

  BandJob job;
  job.Image = &image;
  job.Shape = shape;
  const std::size_t rowsPerBand = std::max<std::size_t>(1, kBandBytes / (shape.RowBytes + 1));
  const std::size_t bandCount = (image.Height + rowsPerBand - 1) / rowsPerBand;
  job.Bands.resize(bandCount);
  for (std::size_t i = 0; i < bandCount; ++i) {
    job.Bands[i].FirstRow = static_cast<std::uint32_t>(i * rowsPerBand);
    job.Bands[i].RowCount = static_cast<std::uint32_t>(std::min<std::size_t>(rowsPerBand, image.Height - i * rowsPerBand));
  }

  // The calling thread compresses too, between writes.
  const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(UsableCores(), bandCount) - 1);
  bool written = false;
  RunWithWorkers(
      workers, [&job] { CompressBands(&job); },
      [&job, &written, fd] {
        try {
          written = WriteBands(&job, fd);
        } catch (...) {
          written = false;
        }
        if (!written) job.Cancelled.store(true);
      });
  return written && WriteChunk(fd, "IEND", nullptr, 0);
}

}  // namespace

bool WritePng(const GpImage& image, int fd) {
  PipeSignalBlock pipeSignal;
  try {
    return EncodePng(image, fd);
  } catch (...) {
    return false;
  }
}
