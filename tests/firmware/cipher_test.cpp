/*
 * Checks the firmware cipher against a separate RC4 and known SHA-1 digests, first in memory, then
 * through streams and files. The key is the SHA-1 of the pass phrase, and the two RC4 indices
 * restart every 8192 bytes while the permutation carries on. Cipher() run over zeros exposes the
 * keystream, RefKeystream() computes the expected one, and XorWith() applies it to random data.
 * The file tests work in a folder of their own and, after failures, compare its listing to show
 * that nothing partial stayed.
 */
#include "firmware/cipher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// SHA-1("abc"), FIPS 180 test vector.
const Bytes SHA1_ABC = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                        0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
// SHA-1 of no bytes.
const Bytes SHA1_EMPTY = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                          0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};

// Textbook RC4, written independently of the code under test. restartEvery = 0 gives a
// continuous stream; otherwise i and j restart at every restartEvery bytes.
Bytes RefKeystream(const Bytes& key, size_t n, size_t restartEvery) {
  uint8_t S[256];
  std::iota(S, S + 256, 0);
  // Key scheduling repeats the key over all 256 steps: with a 20-byte digest, step 20 uses key[0]
  // again. The key must not be empty, as its size is the divisor.
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + S[i] + key[i % key.size()]) & 0xFF;
    std::swap(S[i], S[j]);
  }
  Bytes out(n);
  int i = 0, j = 0;
  for (size_t k = 0; k < n; ++k) {
    // Only the indices go back to zero; S stays as the previous block left it. With 8192 this
    // happens at k = 0, where it changes nothing, then at 8192, 16384 and so on.
    if (restartEvery && k % restartEvery == 0) i = j = 0;
    i = (i + 1) & 0xFF;
    j = (j + S[i]) & 0xFF;
    std::swap(S[i], S[j]);
    out[k] = S[(S[i] + S[j]) & 0xFF];
  }
  return out;
}

// A new cipher object for each call, so each call starts at the first keystream byte. The data is
// taken by value, which leaves the caller's plain text intact for comparison.
Bytes Cipher(std::string_view pass, Bytes data) {
  firmware::Rc4Cipher c;
  c.InitStr(pass);
  c.Process(data.data(), data.size());
  return data;
}

Bytes RandomBytes(size_t n, unsigned seed) {
  // The standard fixes mt19937's output for a given seed, so a failure repeats with the same
  // bytes.
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(gen());
  return b;
}

// XOR undoes itself, so this serves for both directions. b must be at least as long as a.
Bytes XorWith(Bytes a, const Bytes& b) {
  for (size_t k = 0; k < a.size(); ++k) a[k] ^= b[k];
  return a;
}

TEST(CipherTest, KeyIsSha1OfThePassPhraseAndFirstBlockIsPlainRc4) {
  // Zeros in, keystream out.
  EXPECT_EQ(Cipher("abc", Bytes(8192)), RefKeystream(SHA1_ABC, 8192, 0));
  // An empty pass phrase is still a key, the digest of no bytes. 300 bytes also take the index i
  // past its wrap at 256.
  EXPECT_EQ(Cipher("", Bytes(300)), RefKeystream(SHA1_EMPTY, 300, 0));
}

TEST(CipherTest, IndicesRestartAtEveryBlockWhileThePermutationCarriesOver) {
  // 24653 bytes: three full blocks and a tail, so the indices restart at 8192, 16384 and 24576.
  const size_t n = 3 * 8192 + 77;
  const Bytes got = Cipher("abc", Bytes(n));
  EXPECT_EQ(got, RefKeystream(SHA1_ABC, n, 8192));
  const Bytes continuous = RefKeystream(SHA1_ABC, n, 0);
  // Shows that the restart really changes the stream. Since 8192 is a multiple of 256, i is back
  // at 0 by itself at the boundary; it is the reset of j that makes the two streams part.
  EXPECT_NE(Bytes(got.begin() + 8192, got.begin() + 8192 + 32),
            Bytes(continuous.begin() + 8192, continuous.begin() + 8192 + 32));
}

TEST(CipherTest, RoundTripsAtBlockEdges) {
  const std::string pass = "A 35-character pass phrase, printed";
  for (size_t n :
       {size_t(0), size_t(1), size_t(7), size_t(8191), size_t(8192), size_t(8193), size_t(5 * 8192 + 1234)}) {
    SCOPED_TRACE(n);
    // The size doubles as the seed, so every length gets its own data.
    const Bytes plain = RandomBytes(n, unsigned(n));
    const Bytes enc = Cipher(pass, plain);
    ASSERT_EQ(enc.size(), n);
    // Same keystream whatever the data: the cipher only XORs.
    EXPECT_EQ(enc, XorWith(plain, Cipher(pass, Bytes(n))));
    // Enciphering twice with the same pass phrase gives the plain text back, so there is one
    // operation for both directions.
    EXPECT_EQ(Cipher(pass, enc), plain);
  }
}

TEST(CipherTest, StreamsProcessFromTheirPositionsAndCountBlocksFromTheFirstByte) {
  const Bytes plain = RandomBytes(8192 + 100, 3);
  fwm::ImageBuffer in(Bytes(5, 0xEE));
  in.Seek(5);
  in.Write(plain);
  // Writing moved the position to the end, so it goes back to the first byte to encipher. The
  // block count must start there: the indices restart at stream offset 5 + 8192 = 8197, not at
  // 8192.
  in.Seek(5);
  fwm::ImageBuffer out(Bytes(2, 0x11));
  out.Seek(2);
  firmware::Rc4Cipher c;
  c.InitStr("abc");
  EXPECT_EQ(c.EncryptStream(in, out, plain.size()), plain.size());
  // The two bytes before the output position must survive, so the result is 2 + 8292 = 8294 bytes
  // long.
  Bytes expect = {0x11, 0x11};
  const Bytes enc = XorWith(plain, RefKeystream(SHA1_ABC, plain.size(), 8192));
  expect.insert(expect.end(), enc.begin(), enc.end());
  EXPECT_EQ(out.Bytes(), expect);
  EXPECT_EQ(out.Position(), out.Size());
}

TEST(CipherTest, BurnWipesThePermutationAndUnkeyedUseThrows) {
  firmware::Rc4Cipher c;
  Bytes data(10);
  EXPECT_THROW(c.Process(data.data(), data.size()), fwm::Error);
  c.InitStr("abc");
  EXPECT_TRUE(c.Keyed());
  c.Burn();
  EXPECT_FALSE(c.Keyed());
  // 256 equal bytes are no permutation, so nothing of the key schedule can be read back after
  // Burn.
  for (uint8_t b : c.State()) ASSERT_EQ(b, 0xFF);
  fwm::ImageBuffer in(Bytes(4)), out;
  EXPECT_THROW(c.EncryptStream(in, out, 4), fwm::Error);
  // The missing key is noticed before the first byte goes out.
  EXPECT_EQ(out.Size(), 0u);
}

TEST(CipherTest, RekeyingStartsAfresh) {
  firmware::Rc4Cipher c;
  c.InitStr("other");
  Bytes data(100);
  c.Process(data.data(), data.size());
  // InitStr has to rebuild the permutation and zero the indices. Anything left from the 100 bytes
  // under the first key would change the stream checked below.
  c.InitStr("abc");
  Bytes zeros(100);
  c.Process(zeros.data(), zeros.size());
  EXPECT_EQ(zeros, RefKeystream(SHA1_ABC, 100, 0));
}

TEST(CipherTest, DecryptFirmwareDeciphersTheWholeImageInPlace) {
  const Bytes plain = RandomBytes(2 * 8192 + 9, 11);
  fwm::ImageBuffer image(Cipher("abc", plain));
  image.Seek(image.Size());  // where a download leaves it
  // The address is taken before the call. The same address afterwards means the image was
  // deciphered in its own storage, which spares a second copy of a large image.
  const uint8_t* const storage = image.Bytes().data();
  firmware::DecryptFirmware(image, "abc");
  EXPECT_EQ(image.Bytes(), plain);
  EXPECT_EQ(image.Bytes().data(), storage) << "the image was copied";
}

// Gives each test an empty folder of its own and the helpers to write, read and list files in it.
// Process id and test name make up the folder's name, so test runs side by side do not meet.
class EncryptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fwm_cipher_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder from a run that was killed may still be there.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A test may have taken the write permission away, and without it the entries could not be
    // deleted.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  static void WriteFile(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  static Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads raw bytes without skipping white space. A missing file also gives an empty vector, so
    // a test that expects an empty file has to check that it exists.
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static void ExpectFileIoError(const fs::path& file, std::string_view pass) {
    try {
      firmware::EncryptFileTo(file, pass);
      // FAIL returns from this helper only; the calling test goes on. The exact text is compared
      // because every cause must give the same message.
      FAIL() << "no error for " << file;
    } catch (const fwm::Error& e) {
      EXPECT_STREQ(e.what(), "File IO error");
    }
  }
  fs::path dir_;
};

TEST_F(EncryptFileTest, WritesTheCipherBesideTheFileAndOverwritesAnOldCompanion) {
  const Bytes plain = RandomBytes(8193, 5);
  WriteFile(dir_ / "image.bin", plain);
  // Longer than the new companion on purpose: writing over it without cutting would leave 50000 -
  // 8193 = 41807 old bytes at the end.
  WriteFile(dir_ / "image.bin.enc", Bytes(50000, 0xAB));
  firmware::EncryptFileTo(dir_ / "image.bin", "abc");
  EXPECT_EQ(ReadFile(dir_ / "image.bin.enc"), XorWith(plain, RefKeystream(SHA1_ABC, plain.size(), 8192)));
  EXPECT_EQ(Names(), (std::vector<std::string>{"image.bin", "image.bin.enc"}));
}

TEST_F(EncryptFileTest, ChunkedFileMatchesTheWholeBufferCipherAtEveryEdge) {
  // Block edges, the chunk's edges, and a file of several chunks ending mid-block: the
  // blocks must count from the file's first byte whatever the chunking.
  const size_t chunk = firmware::ENCRYPT_CHUNK;
  const std::string pass = "A 35-character pass phrase, printed";
  // Each round after the first also replaces the companion the round before left.
  for (size_t n : {size_t(0), size_t(1), size_t(8191), size_t(8192), size_t(8193), chunk - 1, chunk,
                   chunk + 1, 3 * chunk + 8193}) {
    SCOPED_TRACE(n);
    const Bytes plain = RandomBytes(n, unsigned(n) + 1);
    WriteFile(dir_ / "image.bin", plain);
    firmware::EncryptFileTo(dir_ / "image.bin", pass);
    const Bytes enc = ReadFile(dir_ / "image.bin.enc");
    ASSERT_EQ(enc.size(), n);
    EXPECT_TRUE(enc == Cipher(pass, plain)) << "differs from the whole-buffer cipher";
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"image.bin", "image.bin.enc"}));
}

TEST_F(EncryptFileTest, WriteFailingMidwayKeepsTheOldCompanionAndLeavesNoTemporaryFile) {
  // The file size limit makes the write fail as a full disk does, even for root: the
  // companion under its temporary name cannot grow past 100 000 bytes.
  const Bytes plain = RandomBytes(3 * firmware::ENCRYPT_CHUNK, 8);
  WriteFile(dir_ / "image.bin", plain);
  WriteFile(dir_ / "image.bin.enc", Bytes(10, 9));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
  // error that the code under test can handle.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit goes down. The hard limit stays, so the old value can be set again without
  // root's rights.
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ExpectFileIoError(dir_ / "image.bin", "abc");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(Names(), (std::vector<std::string>{"image.bin", "image.bin.enc"}));
  EXPECT_EQ(ReadFile(dir_ / "image.bin.enc"), Bytes(10, 9));
}

TEST_F(EncryptFileTest, SourceThatIsNotARegularFileIsRefusedBeforeReading) {
  // An endless device would otherwise be enciphered until the disk is full; a FIFO nobody
  // writes into would hold the open for ever.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ExpectFileIoError("/dev/zero", "abc");
  ExpectFileIoError(dir_ / "fifo", "abc");
  // No fifo.enc was made. Getting here at all shows that the FIFO was not opened in a way that
  // waits for a writer.
  EXPECT_EQ(Names(), (std::vector<std::string>{"fifo"}));
  EXPECT_FALSE(fs::exists("/dev/zero.enc"));
}

TEST_F(EncryptFileTest, LongestNameWhoseCompanionFitsTheFolder) {
  // 251 characters + ".enc" is the longest name a folder entry holds: the temporary file
  // beside it must not need a longer one.
  const std::string name(251, 'n');
  const Bytes plain = RandomBytes(300, 9);
  WriteFile(dir_ / name, plain);
  firmware::EncryptFileTo(dir_ / name, "abc");
  EXPECT_EQ(ReadFile(dir_ / (name + ".enc")), XorWith(plain, RefKeystream(SHA1_ABC, plain.size(), 8192)));
  EXPECT_EQ(Names(), (std::vector<std::string>{name, name + ".enc"}));
}

TEST_F(EncryptFileTest, EmptyFileAndEmptyPassPhrase) {
  WriteFile(dir_ / "empty", {});
  firmware::EncryptFileTo(dir_ / "empty", "");
  // Checked by name because an empty source must still produce a companion, and ReadFile could not
  // tell an empty one from a missing one.
  EXPECT_TRUE(fs::exists(dir_ / "empty.enc"));
  EXPECT_EQ(fs::file_size(dir_ / "empty.enc"), 0u);

  // 40 zero bytes, so the companion holds the bare keystream.
  WriteFile(dir_ / "x", Bytes(40));
  firmware::EncryptFileTo(dir_ / "x", "");
  EXPECT_EQ(ReadFile(dir_ / "x.enc"), RefKeystream(SHA1_EMPTY, 40, 0));
}

TEST_F(EncryptFileTest, UnreadableSourceGivesFileIoErrorAndNoCompanion) {
  ExpectFileIoError(dir_ / "missing.bin", "abc");
  // On Linux a folder can be opened for reading and only the read fails, so checking the open
  // alone would not catch it.
  fs::create_directory(dir_ / "folder");
  ExpectFileIoError(dir_ / "folder", "abc");
  EXPECT_EQ(Names(), (std::vector<std::string>{"folder"}));
}

TEST_F(EncryptFileTest, CompanionThatCannotBeReplacedLeavesNoPartialFile) {
  // A folder where the companion should go: the rename fails, even for root.
  WriteFile(dir_ / "image.bin", Bytes(100, 1));
  fs::create_directory(dir_ / "image.bin.enc");
  // The file inside keeps the folder from being removed as an empty one to make room for the
  // companion.
  WriteFile(dir_ / "image.bin.enc" / "keep", Bytes(3, 7));
  ExpectFileIoError(dir_ / "image.bin", "abc");
  EXPECT_EQ(Names(), (std::vector<std::string>{"image.bin", "image.bin.enc"}));
  EXPECT_EQ(ReadFile(dir_ / "image.bin.enc" / "keep"), Bytes(3, 7));
}

TEST_F(EncryptFileTest, UnwritableFolderKeepsTheOldCompanion) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  WriteFile(dir_ / "image.bin", Bytes(100, 1));
  WriteFile(dir_ / "image.bin.enc", Bytes(10, 9));
  // Without write permission on the folder no file can be created beside the source. The companion
  // itself could still be overwritten in place, so its old bytes surviving shows that this is not
  // tried.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  ExpectFileIoError(dir_ / "image.bin", "abc");
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(Names(), (std::vector<std::string>{"image.bin", "image.bin.enc"}));
  EXPECT_EQ(ReadFile(dir_ / "image.bin.enc"), Bytes(10, 9));
}

TEST(EncryptFileSystemTest, FolderNobodyCanWriteGivesFileIoError) {
  // /proc refuses new files even to root; its files read as regular files.
  if (!fs::is_regular_file("/proc/version")) GTEST_SKIP() << "no /proc";
  try {
    firmware::EncryptFileTo("/proc/version", "abc");
    FAIL() << "no error";
  } catch (const fwm::Error& e) {
    EXPECT_STREQ(e.what(), "File IO error");
  }
  EXPECT_FALSE(fs::exists("/proc/version.enc"));
}

}  // namespace
