/*
 * Opens a file, checks the descriptor it got and only then lets bytes be read from it. InputFile
 * owns that descriptor from constructor to destructor. ReadRegularFile builds on it, testing the
 * limit against the size at opening and again against the bytes that really arrived.
 */
#include "common/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace fwm {

InputFile::InputFile(const std::filesystem::path& file) : path_(file) {
  // O_NONBLOCK only so that a FIFO cannot hold the open until someone writes into it; a
  // regular file reads the same either way.
  fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    throw InputFileError("Could not open file " + file.string() + ": " + std::strerror(err),
                         std::strerror(err), err);
  }
  struct stat st {};
  const char* refusal = nullptr;
  int err = 0;
  if (::fstat(fd_, &st) != 0)
    refusal = std::strerror(err = errno);
  else if (S_ISDIR(st.st_mode))
    refusal = "it is a folder";
  else if (!S_ISREG(st.st_mode))
    refusal = "it is not a regular file";
  if (refusal) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here,
    // after the reason has been copied.
    const std::string reason = refusal;
    ::close(fd_);
    throw InputFileError("Could not read file " + file.string() + ": " + reason, reason, err);
  }
  // Reads block as usual from here on.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  size_ = uint64_t(st.st_size);
  mode_ = uint32_t(st.st_mode & 07777);
}

InputFile::~InputFile() {
  ::close(fd_);
}

size_t InputFile::Read(uint8_t* p, size_t n) {
  size_t got = 0;
  // A single read may return fewer bytes than asked for, so only 0, the end of the file, stops the
  // loop early.
  while (got < n) {
    const ssize_t r = ::read(fd_, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int err = errno;
      throw InputFileError("Could not read file " + path_.string() + ": " + std::strerror(err),
                           std::strerror(err), err);
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

std::vector<uint8_t> ReadRegularFile(const std::filesystem::path& file, size_t maxBytes,
                                     std::string_view tooLarge) {
  InputFile in(file);
  auto refuse = [&](uint64_t size) {
    const std::string reason = std::to_string(size) + " bytes, " + std::string(tooLarge);
    return InputFileError("Could not read file " + file.string() + ": " + reason, reason, 0);
  };
  if (in.Size() > maxBytes) throw refuse(in.Size());
  // One byte more than allowed tells a file that grew since it was opened.
  std::vector<uint8_t> bytes(size_t(in.Size()) + 1);
  size_t got = in.Read(bytes.data(), bytes.size());
  // A full buffer means there may be more. With maxBytes 100 and a file of 10 bytes at opening,
  // the buffer grows 11, 22, 44, 88, 101; filling the last proves the file too large without
  // reading further.
  while (got == bytes.size() && bytes.size() <= maxBytes) {
    bytes.resize(std::min(maxBytes + 1, bytes.size() * 2));
    got += in.Read(bytes.data() + got, bytes.size() - got);
  }
  if (got > maxBytes) throw refuse(got);
  bytes.resize(got);
  return bytes;
}

}  // namespace fwm
