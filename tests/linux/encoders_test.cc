// The PNG and JPEG encoders: written files decoded again by libpng, zlib, libjpeg and ImageMagick.
#include "platform/linux/imaging/encoders.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pthread.h>
#include <signal.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/imaging/worker_threads.h"

namespace {

// An image over rows of its own, laid out as a DIB would hand them over.
struct TestImage {
  std::vector<std::uint8_t> Memory;
  GpImage Image;
};

// The value of a channel (0 blue, 1 green, 2 red, 3 alpha) at a pixel: bands of rows of noise,
// of ramps of a slope of their own, of a pattern repeated down the rows, of a noisy slope and of
// a plane, so that each PNG filter is the best for some rows.
std::uint8_t Sample(std::uint32_t x, std::uint32_t y, int channel) {
  std::uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (static_cast<std::uint32_t>(channel) * 83492791u);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  switch ((y / 4) % 5) {
    case 0:
      return static_cast<std::uint8_t>(h);
    case 1:
      return static_cast<std::uint8_t>(x * (1 + y % 3) + 7 * channel);
    case 2:
      return static_cast<std::uint8_t>(x * x / 97 + 29 * channel);
    case 3:
      return static_cast<std::uint8_t>(x + y + (h & 15) + 5 * channel);
    default:
      return static_cast<std::uint8_t>(2 * x + 3 * y + 11 * channel);
  }
}

// Makes an image of the layout; rows padded past their pixels, bottom-up when asked.
TestImage MakeImage(std::uint32_t width, std::uint32_t height, PixelLayout layout, bool bottomUp) {
  TestImage t;
  const std::size_t bpp = BytesPerPixel(layout);
  const std::size_t stride = (width * bpp + 3) / 4 * 4 + 4;
  t.Memory.assign(stride * height, 0xcd);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = t.Memory.data() + (bottomUp ? height - 1 - y : y) * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) row[x * bpp + c] = Sample(x, y, c);
      if (layout == PixelLayout::Bgrx32) row[x * bpp + 3] = static_cast<std::uint8_t>(x * 7 + y);  // not alpha
      if (layout == PixelLayout::Bgra32) row[x * bpp + 3] = Sample(x, y, 3);
    }
  }
  t.Image.Width = width;
  t.Image.Height = height;
  t.Image.Layout = layout;
  t.Image.Stride = bottomUp ? -static_cast<std::ptrdiff_t>(stride) : static_cast<std::ptrdiff_t>(stride);
  t.Image.Top = t.Memory.data() + (bottomUp ? (height - 1) * stride : 0);
  return t;
}

// The pixels a PNG of the image holds: RGB, or RGBA when the image has alpha.
std::vector<std::uint8_t> ExpectedPng(const GpImage& image) {
  const bool alpha = image.Layout == PixelLayout::Bgra32;
  const std::size_t bpp = BytesPerPixel(image.Layout);
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t y = 0; y < image.Height; ++y) {
    const std::uint8_t* row = image.Row(y);
    for (std::uint32_t x = 0; x < image.Width; ++x) {
      pixels.push_back(row[x * bpp + 2]);
      pixels.push_back(row[x * bpp + 1]);
      pixels.push_back(row[x * bpp + 0]);
      if (alpha) pixels.push_back(row[x * bpp + 3]);
    }
  }
  return pixels;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dibsnap-codecs-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Encodes into a new file; false when the encoder fails.
bool Save(const GpImage& image, const std::string& path, int jpegQuality = 0) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = jpegQuality > 0 ? WriteJpeg(image, jpegQuality, fd) : WritePng(image, fd);
  return close(fd) == 0 && ok;
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

struct DecodedPng {
  bool Ok = false;
  std::uint32_t Format = 0;
  std::vector<std::uint8_t> Pixels;
};

// Decodes a PNG file with libpng in the colour type it was written in.
DecodedPng DecodeWithLibpng(const std::string& path) {
  DecodedPng decoded;
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return decoded;
  decoded.Format = image.format;
  decoded.Pixels.resize(PNG_IMAGE_SIZE(image));
  decoded.Ok = png_image_finish_read(&image, nullptr, decoded.Pixels.data(), 0, nullptr) != 0;
  if (!decoded.Ok) ADD_FAILURE() << image.message;
  png_image_free(&image);
  return decoded;
}

struct PngStream {
  std::string Error;             // empty when every check held
  std::set<int> FiltersUsed;     // filter type bytes met at the starts of rows
  std::size_t IdatChunks = 0;
};

// Walks a PNG's chunks checking their CRCs, inflates the joined IDAT data with zlib (which checks
// the Adler-32) and notes the filter of each row.
PngStream CheckPngStream(const std::vector<std::uint8_t>& file, std::size_t rowBytes, std::uint32_t height) {
  PngStream result;
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return {"signature", {}, 0};
  std::vector<std::uint8_t> idat;
  std::size_t at = 8;
  bool ended = false;
  while (at + 12 <= file.size()) {
    const std::uint32_t length = BigEndian32(&file[at]);
    if (at + 12 + length > file.size()) return {"chunk runs past the end", {}, 0};
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    const uLong crc = crc32(0, &file[at + 4], 4 + length);
    if (crc != BigEndian32(&file[at + 8 + length])) return {"bad CRC on " + type, {}, 0};
    if (type == "IDAT") {
      idat.insert(idat.end(), &file[at + 8], &file[at + 8] + length);
      ++result.IdatChunks;
    }
    at += 12 + length;
    if (type == "IEND") {
      ended = true;
      break;
    }
  }
  if (!ended || at != file.size()) return {"no IEND at the end", {}, 0};

  std::vector<std::uint8_t> raw((rowBytes + 1) * height + 1);
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return {"inflateInit", {}, 0};
  stream.next_in = idat.data();
  stream.avail_in = static_cast<uInt>(idat.size());
  stream.next_out = raw.data();
  stream.avail_out = static_cast<uInt>(raw.size());
  const int status = inflate(&stream, Z_FINISH);
  const std::size_t produced = raw.size() - stream.avail_out;
  const bool allInput = stream.avail_in == 0;
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return {"zlib stream: " + std::to_string(status), {}, 0};
  if (!allInput) return {"bytes after the zlib stream", {}, 0};
  if (produced != (rowBytes + 1) * height) return {"wrong amount of image data", {}, 0};
  for (std::uint32_t y = 0; y < height; ++y) result.FiltersUsed.insert(raw[y * (rowBytes + 1)]);
  return result;
}

std::size_t ThreadCount() {
  std::size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

struct PngCase {
  const char* Name;
  std::uint32_t Width;
  std::uint32_t Height;
  PixelLayout Layout;
  bool BottomUp;
};

class PngRoundTrip : public testing::TestWithParam<PngCase> {};

// Every layout and orientation decodes back to exactly its pixels, through a stream that is valid
// to the byte; the large cases are compressed in several bands on several threads.
TEST_P(PngRoundTrip, DecodesToTheSamePixels) {
  const PngCase& c = GetParam();
  const TestImage t = MakeImage(c.Width, c.Height, c.Layout, c.BottomUp);
  TempDir dir;
  const std::string path = dir.File("image.png");
  const std::size_t threadsBefore = ThreadCount();
  ASSERT_TRUE(Save(t.Image, path));
  EXPECT_EQ(ThreadCount(), threadsBefore) << "a worker outlived the save";

  const bool alpha = c.Layout == PixelLayout::Bgra32;
  const DecodedPng decoded = DecodeWithLibpng(path);
  ASSERT_TRUE(decoded.Ok);
  EXPECT_EQ(decoded.Format, alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB);
  EXPECT_TRUE(decoded.Pixels == ExpectedPng(t.Image));

  const PngStream stream = CheckPngStream(ReadBytes(path), c.Width * (alpha ? 4 : 3), c.Height);
  EXPECT_EQ(stream.Error, "");
  if (c.Width * c.Height > 100000) {
    EXPECT_GT(stream.IdatChunks, 2u) << "expected a large image in several bands";
  }
  if (c.Height > 20) {
    EXPECT_EQ(stream.FiltersUsed, (std::set<int>{0, 1, 2, 3, 4})) << "the fixture should call for every filter";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PngRoundTrip,
    testing::Values(PngCase{"OnePixelBgr", 1, 1, PixelLayout::Bgr24, false},
                    PngCase{"OnePixelBgra", 1, 1, PixelLayout::Bgra32, true},
                    PngCase{"OddBgrTopDown", 37, 19, PixelLayout::Bgr24, false},
                    PngCase{"OddBgrBottomUp", 37, 19, PixelLayout::Bgr24, true},
                    PngCase{"OddBgrxTopDown", 33, 21, PixelLayout::Bgrx32, false},
                    PngCase{"OddBgraBottomUp", 33, 21, PixelLayout::Bgra32, true},
                    PngCase{"OneRowWide", 4099, 1, PixelLayout::Bgrx32, true},
                    PngCase{"BandsBgrxBottomUp", 1001, 777, PixelLayout::Bgrx32, true},
                    PngCase{"BandsBgrTopDown", 999, 700, PixelLayout::Bgr24, false},
                    PngCase{"BandsBgraBottomUp", 803, 905, PixelLayout::Bgra32, true},
                    PngCase{"BandsOfOneRow", 60000, 9, PixelLayout::Bgrx32, false}),
    [](const testing::TestParamInfo<PngCase>& info) { return std::string(info.param.Name); });

// ImageMagick, a decoder of its own, reads the same pixels.
TEST(PngEncoder, ImageMagickReadsTheSamePixels) {
  if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is not installed";
  const TestImage t = MakeImage(640, 480, PixelLayout::Bgra32, true);
  TempDir dir;
  const std::string png = dir.File("image.png");
  const std::string raw = dir.File("image.rgba");
  ASSERT_TRUE(Save(t.Image, png));
  ASSERT_EQ(std::system(("convert '" + png + "' rgba:'" + raw + "'").c_str()), 0);
  EXPECT_TRUE(ReadBytes(raw) == ExpectedPng(t.Image));
}

struct DecodedJpeg {
  bool Ok = false;
  int Width = 0, Height = 0, Subsampling = -1;
  std::vector<std::uint8_t> Bgr;
};

DecodedJpeg DecodeJpeg(const std::vector<std::uint8_t>& file) {
  DecodedJpeg d;
  tjhandle decoder = tjInitDecompress();
  int colorspace = 0;
  if (decoder != nullptr &&
      tjDecompressHeader3(decoder, file.data(), file.size(), &d.Width, &d.Height, &d.Subsampling, &colorspace) == 0) {
    d.Bgr.resize(static_cast<std::size_t>(d.Width) * d.Height * 3);
    d.Ok = tjDecompress2(decoder, file.data(), file.size(), d.Bgr.data(), d.Width, 0, d.Height, TJPF_BGR, 0) == 0;
  }
  if (decoder != nullptr) tjDestroy(decoder);
  return d;
}

// Fills a layout's pixels from a function of (x, y) giving blue, green, red and alpha.
template <typename Colour>
TestImage MakeFilled(std::uint32_t width, std::uint32_t height, PixelLayout layout, bool bottomUp, Colour colour) {
  TestImage t = MakeImage(width, height, layout, bottomUp);
  const std::size_t bpp = BytesPerPixel(layout);
  for (std::uint32_t y = 0; y < height; ++y) {
    auto* row = const_cast<std::uint8_t*>(t.Image.Row(y));
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::array<std::uint8_t, 4> bgra = colour(x, y);
      for (std::size_t c = 0; c < bpp; ++c) row[x * bpp + c] = bgra[c];
    }
  }
  return t;
}

std::array<std::uint8_t, 4> Smooth(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(128 + 100 * std::sin(x / 23.0)), static_cast<std::uint8_t>(y * 255 / 300),
          static_cast<std::uint8_t>((x + y) * 255 / 700), 0x55};
}

double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double squared = 0;
  for (std::size_t i = 0; i < a.size(); ++i) squared += (a[i] - b[i]) * (a[i] - b[i]);
  const double mse = squared / static_cast<double>(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

class JpegLayouts : public testing::TestWithParam<std::tuple<PixelLayout, bool>> {};

// A smooth image comes back close at quality 90, as a baseline 4:2:0 JPEG, in the right row order;
// a lower quality makes a smaller file.
TEST_P(JpegLayouts, SmoothImageComesBackClose) {
  const auto [layout, bottomUp] = GetParam();
  auto colour = [](std::uint32_t x, std::uint32_t y) {
    auto c = Smooth(x, y);
    c[3] = 255;  // opaque, so the blend over white changes nothing
    return c;
  };
  const TestImage t = MakeFilled(401, 299, layout, bottomUp, colour);
  TempDir dir;
  ASSERT_TRUE(Save(t.Image, dir.File("q90.jpg"), 90));
  ASSERT_TRUE(Save(t.Image, dir.File("q30.jpg"), 30));
  const std::vector<std::uint8_t> q90 = ReadBytes(dir.File("q90.jpg"));
  const std::vector<std::uint8_t> q30 = ReadBytes(dir.File("q30.jpg"));
  EXPECT_LT(q30.size(), q90.size());

  const DecodedJpeg decoded = DecodeJpeg(q90);
  ASSERT_TRUE(decoded.Ok);
  ASSERT_EQ(decoded.Width, 401);
  ASSERT_EQ(decoded.Height, 299);
  EXPECT_EQ(decoded.Subsampling, TJSAMP_420);
  const std::uint8_t kBaselineFrame[2] = {0xff, 0xc0};
  EXPECT_NE(std::search(q90.begin(), q90.end(), kBaselineFrame, kBaselineFrame + 2), q90.end());

  std::vector<std::uint8_t> expected;
  for (std::uint32_t y = 0; y < 299; ++y) {
    for (std::uint32_t x = 0; x < 401; ++x) {
      const auto c = colour(x, y);
      expected.insert(expected.end(), c.begin(), c.begin() + 3);
    }
  }
  EXPECT_GT(Psnr(decoded.Bgr, expected), 35.0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, JpegLayouts,
                         testing::Combine(testing::Values(PixelLayout::Bgr24, PixelLayout::Bgrx32, PixelLayout::Bgra32),
                                          testing::Bool()));

// Alpha is composited over white: transparent pixels turn white whatever their colour, opaque ones
// keep it, half-transparent ones land halfway.
TEST(JpegEncoder, AlphaIsCompositedOverWhite) {
  auto colour = [](std::uint32_t x, std::uint32_t) -> std::array<std::uint8_t, 4> {
    if (x < 64) return {0, 0, 0, 0};          // transparent black
    if (x < 128) return {0, 0, 200, 255};     // opaque red
    return {0, 0, 0, 128};                    // half-transparent black
  };
  const TestImage t = MakeFilled(192, 64, PixelLayout::Bgra32, true, colour);
  TempDir dir;
  ASSERT_TRUE(Save(t.Image, dir.File("alpha.jpg"), 95));
  const DecodedJpeg d = DecodeJpeg(ReadBytes(dir.File("alpha.jpg")));
  ASSERT_TRUE(d.Ok);
  auto pixel = [&d](int x, int y) { return &d.Bgr[(static_cast<std::size_t>(y) * d.Width + x) * 3]; };
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixel(30, 30)[c], 255, 4);
  EXPECT_NEAR(pixel(96, 30)[0], 0, 6);
  EXPECT_NEAR(pixel(96, 30)[2], 200, 6);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixel(160, 30)[c], 127, 4);
}

// Every write failure comes back as false: a full disk, a pipe nobody reads, a descriptor not
// open for writing. Small images and large ones, which take the threaded and buffered paths.
TEST(Encoders, WriteFailuresReturnFalse) {
  const TestImage small = MakeImage(16, 16, PixelLayout::Bgrx32, true);
  const TestImage large = MakeImage(1500, 1200, PixelLayout::Bgrx32, true);
  for (const TestImage* t : {&small, &large}) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_FALSE(WritePng(t->Image, full));
    EXPECT_FALSE(WriteJpeg(t->Image, 80, full));
    close(full);

    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    close(pipeEnds[0]);
    EXPECT_FALSE(WritePng(t->Image, pipeEnds[1]));  // and SIGPIPE does not end the test
    EXPECT_FALSE(WriteJpeg(t->Image, 80, pipeEnds[1]));
    close(pipeEnds[1]);

    const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_FALSE(WritePng(t->Image, readOnly));
    EXPECT_FALSE(WriteJpeg(t->Image, 80, readOnly));
    close(readOnly);
  }
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left pending";
}

// Reads the first bytes from a pipe, then closes it while the encoder is still writing.
template <typename Encode>
bool EncodeToPipeClosedPartWay(Encode encode, std::size_t bytesRead) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return true;
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(4096);
    std::size_t total = 0;
    while (total < bytesRead) {
      const ssize_t n = read(ends[0], buffer.data(), buffer.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    close(ends[0]);
  });
  const bool ok = encode(ends[1]);
  close(ends[1]);
  reader.join();
  return ok;
}

// A write that fails in the middle of a file, with bands still being compressed, is a failure
// too, and the workers are gone when the encoder returns.
TEST(Encoders, WriteFailingPartWayReturnsFalse) {
  const TestImage t = MakeImage(1500, 1200, PixelLayout::Bgrx32, false);
  const std::size_t threadsBefore = ThreadCount();
  EXPECT_FALSE(EncodeToPipeClosedPartWay([&t](int fd) { return WritePng(t.Image, fd); }, 100000));
  EXPECT_FALSE(EncodeToPipeClosedPartWay([&t](int fd) { return WriteJpeg(t.Image, 90, fd); }, 100000));
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

// An image no file format can hold is refused, not written.
TEST(Encoders, EmptyImageIsRefused) {
  TestImage t = MakeImage(4, 4, PixelLayout::Bgr24, false);
  t.Image.Height = 0;
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_FALSE(WritePng(t.Image, fd));
  EXPECT_FALSE(WriteJpeg(t.Image, 80, fd));
  close(fd);
}

// Workers block every signal whose handler gives the terminal back, the caller's own work runs on
// the calling thread, and the caller's signal mask is the same afterwards.
TEST(WorkerThreads, WorkersBlockSignalsAndAreJoined) {
  std::mutex lock;
  std::vector<bool> blockedAll;
  std::set<pthread_t> workerThreads;
  pthread_t ownThread{};
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  RunWithWorkers(
      3,
      [&] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        bool all = true;
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGCONT}) {
          all = all && sigismember(&mask, s) == 1;
        }
        std::lock_guard<std::mutex> hold(lock);
        blockedAll.push_back(all);
        workerThreads.insert(pthread_self());
      },
      [&] { ownThread = pthread_self(); });
  EXPECT_EQ(blockedAll, std::vector<bool>(3, true));
  EXPECT_EQ(workerThreads.size(), 3u);
  EXPECT_EQ(workerThreads.count(pthread_self()), 0u);
  EXPECT_TRUE(pthread_equal(ownThread, pthread_self()));
  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
}

}  // namespace
