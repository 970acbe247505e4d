// Saving through the Linux imaging library: the temporary file is created afresh, never opened
// through whatever already has its name, and is known to the signal handlers only once it is ours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/imaging_seam.h"
#include "platform/linux/terminal/pending_file.h"

namespace {

std::string ReadText(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "(missing)";
  char buffer[256];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  return text;
}

void WriteText(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

class SaveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dibsnap-save-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // A 1 x 1 24-bit DIB.
    dib_.assign(40 + 4, 0);
    const std::uint32_t size = 40, width = 1, height = 1;
    const std::uint16_t planes = 1, bits = 24;
    std::memcpy(&dib_[0], &size, 4);
    std::memcpy(&dib_[4], &width, 4);
    std::memcpy(&dib_[8], &height, 4);
    std::memcpy(&dib_[12], &planes, 2);
    std::memcpy(&dib_[14], &bits, 2);
    ASSERT_EQ(GdipCreateBitmapFromGdiDib(reinterpret_cast<const BITMAPINFO*>(dib_.data()), dib_.data() + 40, &bitmap_),
              Ok);
    UINT count = 0, bytes = 0;
    ASSERT_EQ(GdipGetImageEncodersSize(&count, &bytes), Ok);
    std::vector<std::uint8_t> table(bytes);
    auto* encoders = reinterpret_cast<ImageCodecInfo*>(table.data());
    ASSERT_EQ(GdipGetImageEncoders(count, bytes, encoders), Ok);
    png_ = encoders[0].Clsid;
  }
  void TearDown() override {
    if (bitmap_ != nullptr) GdipDisposeImage(bitmap_);
    ClearPendingFile();
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  Status Save(const std::string& path) {
    SetLastError(0);
    return GdipSaveImageToFile(bitmap_, path.c_str(), &png_, nullptr);
  }

  std::string folder_;
  std::vector<std::uint8_t> dib_;
  GpBitmap* bitmap_ = nullptr;
  CLSID png_{};
};

// Whatever has the name already (a file, a link to one, a dangling link, a FIFO with a reader) is
// left as it was: the save fails at once with ERROR_FILE_EXISTS, and a signal handler would not
// remove it.
TEST_F(SaveFileTest, ANameThatIsTakenIsLeftAsItWas) {
  const std::string name = folder_ + "/.~taken1";
  const std::string target = folder_ + "/target";
  struct Case {
    const char* What;
    void (*Make)(const std::string& name, const std::string& target);
  };
  const Case cases[] = {
      {"file", [](const std::string& n, const std::string&) { WriteText(n, "someone's"); }},
      {"link to a file",
       [](const std::string& n, const std::string& t) {
         WriteText(t, "someone's");
         ASSERT_EQ(symlink(t.c_str(), n.c_str()), 0);
       }},
      {"dangling link", [](const std::string& n, const std::string& t) { ASSERT_EQ(symlink(t.c_str(), n.c_str()), 0); }},
      {"FIFO", [](const std::string& n, const std::string&) { ASSERT_EQ(mkfifo(n.c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    unlink(name.c_str());
    unlink(target.c_str());
    c.Make(name, target);
    struct stat before {};
    ASSERT_EQ(lstat(name.c_str(), &before), 0);
    // A reader on the FIFO, so that a save that opened it would not block but write into it.
    const int reader = S_ISFIFO(before.st_mode) ? open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    const std::string targetBefore = ReadText(target);

    EXPECT_NE(Save(name), Ok);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    RemovePendingFile();

    struct stat after {};
    EXPECT_EQ(lstat(name.c_str(), &after), 0) << "the name was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(ReadText(target), targetBefore);
    if (reader >= 0) {
      char byte;
      EXPECT_LE(read(reader, &byte, 1), 0) << "the save wrote into the FIFO";
      close(reader);
    }
  }
}

// A free name gets a new file of mode 0666 less the umask, which a signal handler removes until
// it is renamed into place.
TEST_F(SaveFileTest, AFreeNameIsCreatedWithThePlainModeAndRemovedBySignals) {
  for (const mode_t mask : {mode_t{0}, mode_t{027}}) {
    SCOPED_TRACE(mask);
    const std::string name = folder_ + "/.~fresh1";
    const std::string final = folder_ + "/cap0001.png";
    const mode_t saved = umask(mask);
    const Status status = Save(name);
    umask(saved);
    ASSERT_EQ(status, Ok);
    struct stat info {};
    ASSERT_EQ(stat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(ReadText(name).substr(1, 3), "PNG");

    RemovePendingFile();
    EXPECT_NE(access(name.c_str(), F_OK), 0) << "a signal now would leave the temporary file";

    ASSERT_EQ(Save(name), Ok);
    ASSERT_TRUE(MoveFileEx(name.c_str(), final.c_str(), MOVEFILE_REPLACE_EXISTING));
    RemovePendingFile();
    EXPECT_EQ(access(final.c_str(), F_OK), 0) << "a signal after the rename removed the capture";
    unlink(final.c_str());
  }
}

}  // namespace
