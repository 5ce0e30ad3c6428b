/*
 * Checks how files are opened and read under a size limit. Reading a whole file is tested first
 * with what is accepted, then with what must be refused before its content is read. The last test
 * reads block by block through InputFile instead.
 */
#include "common/input_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class InputFileTest : public ::testing::Test {
 protected:
  fs::path Write(const std::string& name, const Bytes& b) {
    fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before its path is handed on.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return p;
  }
  // A file of that size with no data blocks: reading it would take long and fill the memory.
  fs::path Sparse(const std::string& name, uint64_t size) {
    fs::path p = Write(name, {});
    fs::resize_file(p, size);
    return p;
  }
  // Turns the outcome into text; "(read)" matches none of the expected messages, so a file wrongly
  // accepted fails the comparison.
  static std::string Message(const fs::path& file, size_t limit) {
    try {
      fwm::ReadRegularFile(file, limit, "too big");
    } catch (const fwm::Error& e) {
      return e.what();
    }
    return "(read)";
  }
  // Must stay above dir_: members are initialised in declaration order, and dir_ is copied from
  // it.
  TempDir tmp_;
  const fs::path dir_ = tmp_.path;
};

// The limit is inclusive: five bytes pass a limit of 5, and an empty file passes even a limit of
// 0.
TEST_F(InputFileTest, ReadsARegularFileUpToItsLimit) {
  const Bytes bytes = {1, 2, 3, 4, 5};
  EXPECT_EQ(fwm::ReadRegularFile(Write("five", bytes), 5, "too big"), bytes);
  EXPECT_EQ(fwm::ReadRegularFile(Write("none", {}), 5, "too big"), Bytes{});
  EXPECT_EQ(fwm::ReadRegularFile(Write("zero limit", {}), 0, "too big"), Bytes{});
}

TEST_F(InputFileTest, RefusesBeforeReadingWhatIsNotARegularFileOrIsTooLarge) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path file;
    size_t limit;
    std::string reason;
  };
  const Case cases[] = {
      {"endless device", "/dev/zero", 100, "it is not a regular file"},
      // Nobody writes into it: opening it the usual way would wait for ever.
      {"fifo", dir_ / "fifo", 100, "it is not a regular file"},
      {"folder", dir_, 100, "it is a folder"},
      {"one byte over", Write("six", Bytes(6, 7)), 5, "6 bytes, too big"},
      {"huge", Sparse("huge", uint64_t(1) << 40), size_t(16) << 20, "1099511627776 bytes, too big"},
      {"missing", dir_ / "missing", 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = Message(c.file, c.limit);
    if (c.reason.empty())
      EXPECT_EQ(message, "Could not open file " + c.file.string() + ": No such file or directory");
    else
      EXPECT_EQ(message, "Could not read file " + c.file.string() + ": " + c.reason);
  }
}

TEST_F(InputFileTest, ReadFillsTheBufferUntilTheEndOfTheFile) {
  Bytes bytes(100000);
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = uint8_t(k * 7);
  fwm::InputFile in(Write("data", bytes));
  EXPECT_EQ(in.Size(), bytes.size());
  Bytes got(65536);
  ASSERT_EQ(in.Read(got.data(), got.size()), got.size());
  EXPECT_EQ(got, Bytes(bytes.begin(), bytes.begin() + 65536));
  // Of 100000 bytes 34464 are left. The rest of the buffer still holds bytes of the first read, so
  // only that many are compared; one more read returns 0 for the end.
  ASSERT_EQ(in.Read(got.data(), got.size()), bytes.size() - 65536);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 100000 - 65536), Bytes(bytes.begin() + 65536, bytes.end()));
  EXPECT_EQ(in.Read(got.data(), got.size()), 0u);
}

}  // namespace
