#include "firmware/cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "common/error.h"

namespace firmware {

namespace {

constexpr size_t DIGEST_LEN = 20;  // SHA-1; the whole digest is the RC4 key

// Key material must not linger: a plain memset of a buffer about to die may be dropped
// by the optimiser, a volatile store may not. Burnt memory holds 0xFF bytes, not zeros.
template <typename T>
void WipeFF(T* p, size_t n) {
  volatile T* v = p;
  for (size_t k = 0; k < n; ++k) v[k] = static_cast<T>(~T(0));
}

// One block: i and j start at 0, S is whatever the previous block left. S is held as
// 32-bit words: byte-wide table loads and stores in this serial loop measured slower, and
// so did gathering eight key bytes into one word before the XOR. __restrict tells the
// compiler the data bytes never alias the table, so S[j] need not be reloaded after each
// output byte.
inline void CryptBlock(uint32_t* __restrict S, uint8_t* __restrict data, size_t n) {
  uint32_t i = 0, j = 0;
  size_t k = 0;
#define FWM_RC4_STEP(o)                            \
  {                                                \
    i = (i + 1) & 0xFF;                            \
    const uint32_t si = S[i];                      \
    j = (j + si) & 0xFF;                           \
    const uint32_t sj = S[j];                      \
    S[i] = sj;                                     \
    S[j] = si;                                     \
    data[k + (o)] ^= uint8_t(S[(si + sj) & 0xFF]); \
  }
  for (; k + 4 <= n; k += 4) {
    FWM_RC4_STEP(0)
    FWM_RC4_STEP(1)
    FWM_RC4_STEP(2)
    FWM_RC4_STEP(3)
  }
  for (; k < n; ++k) FWM_RC4_STEP(0)
#undef FWM_RC4_STEP
}

[[noreturn]] void NotKeyed() {
  throw fwm::Error("The RC4 cipher is used without a key");
}

}  // namespace

void Rc4Cipher::InitStr(std::string_view Key) {
  if (keyed_) Burn();
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(Key.data(), Key.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len != DIGEST_LEN) {
    WipeFF(digest, sizeof digest);
    throw fwm::Error("SHA-1 digest of the pass phrase failed");
  }
  for (int n = 0; n < 256; ++n) S_[n] = uint8_t(n);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = uint8_t(j + S_[i] + digest[i % DIGEST_LEN]);
    std::swap(S_[i], S_[j]);
  }
  WipeFF(digest, sizeof digest);
  keyed_ = true;
}

void Rc4Cipher::Process(uint8_t* data, size_t n) {
  if (!keyed_) NotKeyed();
  uint32_t S[256];
  for (int k = 0; k < 256; ++k) S[k] = S_[k];
  for (size_t off = 0; off < n; off += CIPHER_BLOCK)
    CryptBlock(S, data + off, std::min(CIPHER_BLOCK, n - off));
  for (int k = 0; k < 256; ++k) S_[k] = uint8_t(S[k]);
  WipeFF(S, 256);
}

size_t Rc4Cipher::EncryptStream(fwm::ImageBuffer& InStream, fwm::ImageBuffer& OutStream, size_t Size) {
  if (!keyed_) NotKeyed();
  std::vector<uint8_t> buf(Size);
  size_t got = InStream.Read(buf);
  buf.resize(got);
  Process(buf.data(), buf.size());
  OutStream.Write(buf);
  return got;
}

void Rc4Cipher::Burn() {
  WipeFF(S_.data(), S_.size());
  keyed_ = false;
}

const std::array<uint8_t, 256>& Rc4Cipher::State() const {
  return S_;
}

void DecryptFirmware(fwm::ImageBuffer& Src, fwm::ImageBuffer& Dst, std::string_view passPhrase) {
  Rc4Cipher cipher;
  Src.Seek(0);
  cipher.InitStr(passPhrase);
  cipher.DecryptStream(Src, Dst, Src.Size());
  cipher.Burn();
  Dst.Seek(0);
}

namespace {

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& file) {
  // Only a regular file: a folder opens fine as a stream here and then reads as nothing.
  if (!std::filesystem::is_regular_file(file)) throw fwm::Error("File IO error");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fwm::Error("File IO error");
  std::vector<uint8_t> bytes;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    if (!in) break;
  }
  if (in.bad()) throw fwm::Error("File IO error");
  return bytes;
}

// A short name of its own: the companion's name plus a suffix could pass the folder's
// limit on name length where the companion itself still fits.
std::filesystem::path TempNameBeside(const std::filesystem::path& target) {
  std::random_device rd;
  char name[32];
  std::snprintf(name, sizeof name, ".enc-%08x%08x.tmp", rd(), rd());
  return target.parent_path() / name;
}

}  // namespace

void EncryptFileTo(const std::filesystem::path& file, std::string_view passPhrase) {
  const std::filesystem::path target = std::filesystem::path(file.string() + ".enc");
  std::vector<uint8_t> bytes = ReadWholeFile(file);
  {
    Rc4Cipher cipher;
    cipher.InitStr(passPhrase);
    cipher.Process(bytes.data(), bytes.size());
    cipher.Burn();
  }

  // A half-written companion must never replace a good one: write aside, then rename,
  // which replaces the old companion in one step.
  const std::filesystem::path tmp = TempNameBeside(target);
  try {
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) throw fwm::Error("File IO error");
      out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      out.close();
      if (!out) throw fwm::Error("File IO error");
    }
    std::error_code ec;
    std::filesystem::rename(tmp, target, ec);
    if (ec) throw fwm::Error("File IO error");
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw fwm::Error("File IO error");
  }
}

}  // namespace firmware
