/*
 * Makes and checks detached Ed25519 signatures through OpenSSL. Key files pass through a
 * size-capped read and an in-memory BIO into OpenSSL's PEM parser, and a key of another type is
 * refused before use. A loaded public key is shared as const and answers each check with true or
 * false, whereas loading and signing report failure by throwing fwm::Error. Signing a file reads
 * it whole, signs the bytes in memory and then replaces the signature file beside it.
 */
#include "firmware/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "common/error.h"
#include "common/input_file.h"
#include "common/replace_file.h"

namespace firmware {

namespace {

// Key files are a few hundred bytes; a signed file is at most what a download may bring.
constexpr size_t MAX_KEY_FILE = size_t{64} * 1024;
constexpr size_t MAX_SIGNED_FILE = size_t(64) << 20;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, PkeyDeleter>;
using BioPtr = std::unique_ptr<BIO, PkeyDeleter>;

// Reads a regular file of at most `limit` bytes; anything else is refused before reading.
std::vector<uint8_t> ReadBounded(const std::filesystem::path& file, size_t limit) {
  try {
    return fwm::ReadRegularFile(file, limit, "larger than " + std::to_string(limit) + " bytes");
  } catch (const fwm::InputFileError& e) {
    throw fwm::Error("Cannot read " + file.string() + ": " + e.Reason());
  }
}

// The BIO reads the caller's bytes in place and does not copy them, so they must outlive it. Their
// count must fit an int.
BioPtr MemoryBio(std::span<const uint8_t> bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
}

// Null counts as no match, so callers can pass a failed parse straight in.
bool IsEd25519(EVP_PKEY* k) {
  return k && EVP_PKEY_get_id(k) == EVP_PKEY_ED25519;
}

}  // namespace

std::shared_ptr<const FirmwareKey> FirmwareKey::FromPem(std::span<const uint8_t> pem,
                                                        const std::string& origin) {
  BioPtr bio = MemoryBio(pem);
  PkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // OpenSSL's error queue belongs to the thread: entries left by a failed parse could be taken for
  // the failure of a later, unrelated call.
  ERR_clear_error();
  if (!IsEd25519(key.get())) throw fwm::Error(origin + " holds no Ed25519 public key (PEM)");
  // std::make_shared cannot reach the private constructor. The new object takes over the key and
  // frees it in its destructor.
  return std::shared_ptr<const FirmwareKey>(new FirmwareKey(key.release()));
}

std::shared_ptr<const FirmwareKey> FirmwareKey::Load(const std::filesystem::path& pemFile) {
  return FromPem(ReadBounded(pemFile, MAX_KEY_FILE), pemFile.string());
}

FirmwareKey::~FirmwareKey() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

// False covers a wrong length, a mismatch and an OpenSSL failure alike, so a caller cannot tell
// them apart.
bool FirmwareKey::Verify(std::span<const uint8_t> data, std::span<const uint8_t> signature) const {
  if (signature.size() != SIGNATURE_SIZE) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally: no digest is named, and the data goes in in one piece.
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::vector<uint8_t> SignBytes(const std::filesystem::path& pemFile, std::span<const uint8_t> data) {
  const std::vector<uint8_t> pem = ReadBounded(pemFile, MAX_KEY_FILE);
  BioPtr bio = MemoryBio(pem);
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!IsEd25519(key.get())) throw fwm::Error(pemFile.string() + " holds no Ed25519 private key (PEM)");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::vector<uint8_t> sig(SIGNATURE_SIZE);
  // Goes in as the buffer's capacity and comes back as the bytes written.
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1 || len != SIGNATURE_SIZE) {
    ERR_clear_error();
    throw fwm::Error("Cannot sign with " + pemFile.string());
  }
  return sig;
}

void SignFile(const std::filesystem::path& privatePemFile, const std::filesystem::path& file) {
  const std::vector<uint8_t> sig = SignBytes(privatePemFile, ReadBounded(file, MAX_SIGNED_FILE));
  // Appended to the full name, not swapped for the extension: fw.bin gives fw.bin.sig.
  const std::filesystem::path target = file.string() + SIGNATURE_SUFFIX;
  const std::string_view bytes(reinterpret_cast<const char*>(sig.data()), sig.size());
  if (const std::error_code ec = fwm::ReplaceFile(target, bytes))
    throw fwm::Error("Cannot write " + target.string() + ": " + ec.message());
}

}  // namespace firmware
