#pragma once
// Golden files: byte outputs (a configuration block, a rewritten INI file, a command queue, a
// patched image) compared byte for byte with a file checked in under the test folder's data/.
//
//   EXPECT_TRUE(testsupport::MatchesGolden("block_quirks.bin", bytes));
//
// FWM_UPDATE_GOLDEN=1 in the environment writes the output as the new golden file instead (the
// check then passes); review the difference with git before committing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

namespace testsupport {

inline bool UpdatingGolden() {
  const char* v = std::getenv("FWM_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

// A few bytes around an offset, printable ones as they are, the rest as \xNN.
inline std::string ShowBytes(std::string_view bytes, size_t at) {
  const size_t from = at > 16 ? at - 16 : 0;
  const size_t to = std::min(bytes.size(), at + 16);
  std::string out;
  for (size_t i = from; i < to; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (i == at) out += "[>]";
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// `golden` is a path, or a file name under FWM_TEST_DATA (the calling test folder's data/).
inline ::testing::AssertionResult MatchesGolden(const std::filesystem::path& golden,
                                                std::string_view actual) {
  std::filesystem::path file = golden;
#ifdef FWM_TEST_DATA
  if (file.is_relative()) file = std::filesystem::path(FWM_TEST_DATA) / golden;
#endif
  if (UpdatingGolden()) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(actual.data(), std::streamsize(actual.size()));
    if (!out.flush()) return ::testing::AssertionFailure() << "cannot write the golden file " << file;
    return ::testing::AssertionSuccess() << "rewrote " << file;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return ::testing::AssertionFailure()
           << "no golden file " << file << " (run the test with FWM_UPDATE_GOLDEN=1 to write it)";
  const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (expected == actual) return ::testing::AssertionSuccess();
  const auto diff = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
  const size_t at = size_t(diff.first - expected.begin());
  return ::testing::AssertionFailure()
         << "output differs from " << file << " at byte " << at << " (golden " << expected.size()
         << " bytes, output " << actual.size() << ")\n  golden: " << ShowBytes(expected, at)
         << "\n  output: " << ShowBytes(actual, at)
         << "\n(FWM_UPDATE_GOLDEN=1 rewrites the golden file when the change is meant)";
}

inline ::testing::AssertionResult MatchesGolden(const std::filesystem::path& golden,
                                                std::span<const uint8_t> actual) {
  return MatchesGolden(golden, std::string_view(reinterpret_cast<const char*>(actual.data()), actual.size()));
}

}  // namespace testsupport
