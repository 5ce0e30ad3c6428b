#pragma once
// Reading files the user names: only regular files, and never more than the caller needs.
// A name may point at a device that never ends (/dev/zero), a FIFO that blocks the open
// until a writer comes, or a folder; each is refused on the opened descriptor before a
// byte is read, so the check and the read concern the same file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace fwm {

// What InputFile and ReadRegularFile throw. what() is the whole message; Reason() is the part
// after "F: ", for a caller that words the message its own way ("Cannot read F: <reason>").
class InputFileError : public Error {
 public:
  InputFileError(const std::string& message, std::string reason, int err)
      : Error(message), reason_(std::move(reason)), errno_(err) {}
  const std::string& Reason() const { return reason_; }
  // The errno of a failed open or read; 0 for a refusal.
  int Errno() const { return errno_; }

 private:
  std::string reason_;
  int errno_;
};

class InputFile {
 public:
  // Throws InputFileError naming the file: "Could not open file F: <reason>" when it cannot be
  // opened, "Could not read file F: it is a folder" or "...: it is not a regular file".
  explicit InputFile(const std::filesystem::path& file);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The size when opened.
  uint64_t Size() const { return size_; }
  // The permission bits when opened (st_mode & 07777).
  uint32_t Mode() const { return mode_; }
  // Fills p with up to n bytes from the current position; fewer only at the end of the
  // file. Throws InputFileError ("Could not read file F: <reason>") on a read failure.
  size_t Read(uint8_t* p, size_t n);
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint32_t mode_ = 0;
};

// The whole regular file, refused before reading when it holds more than maxBytes, and
// refused as well when it grows past maxBytes while it is read. tooLarge is the reason
// given then ("Could not read file F: <size> bytes, <tooLarge>"). Every bounded read of a
// file the user names goes through here or through InputFile.
std::vector<uint8_t> ReadRegularFile(const std::filesystem::path& file, size_t maxBytes,
                                     std::string_view tooLarge);

}  // namespace fwm
