#pragma once
// Signed firmware: Ed25519 signatures over the files on the firmware server, made by
// whoever publishes them (`fwmanager sign`) and checked before anything is flashed.
// A signature is the 64 raw bytes of Ed25519 over the file's bytes exactly as served,
// kept beside the file as "<file>.sig".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace firmware {

inline constexpr size_t SIGNATURE_SIZE = 64;
inline constexpr const char* SIGNATURE_SUFFIX = ".sig";

// An Ed25519 public key read from a PEM file.
class FirmwareKey {
 public:
  // Throws fwm::Error naming the file when it cannot be read or holds no Ed25519 public key.
  static std::shared_ptr<const FirmwareKey> Load(const std::filesystem::path& pemFile);
  // Also from PEM text in memory; throws fwm::Error naming `origin`.
  static std::shared_ptr<const FirmwareKey> FromPem(std::span<const uint8_t> pem, const std::string& origin);

  ~FirmwareKey();
  FirmwareKey(const FirmwareKey&) = delete;
  FirmwareKey& operator=(const FirmwareKey&) = delete;

  // True when signature is the key's Ed25519 signature of data.
  bool Verify(std::span<const uint8_t> data, std::span<const uint8_t> signature) const;

 private:
  explicit FirmwareKey(void* key) : key_(key) {}
  void* key_;  // EVP_PKEY*, kept out of this header
};

// The Ed25519 signature of data with the private key in pemFile (PEM, unencrypted).
// Throws fwm::Error naming the file when it holds no Ed25519 private key.
std::vector<uint8_t> SignBytes(const std::filesystem::path& pemFile, std::span<const uint8_t> data);

// Writes "<file>.sig" for file (written aside and renamed, so a reader never sees half a
// signature). Throws fwm::Error naming the file that failed.
void SignFile(const std::filesystem::path& privatePemFile, const std::filesystem::path& file);

}  // namespace firmware
