#include "common/file_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace fwm {

namespace fs = std::filesystem;

FileLogSink::FileLogSink(fs::path file, std::string header, std::function<void(const std::string&)> onError,
                         uint64_t rotateBytes, int keep)
    : file_(std::move(file)),
      header_(std::move(header)),
      onError_(std::move(onError)),
      rotateBytes_(rotateBytes),
      keep_(keep) {}

FileLogSink::~FileLogSink() {
  if (fd_ >= 0) ::close(fd_);
}

void FileLogSink::Fail(const std::string& what, int err) {
  failed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (onError_)
    onError_("cannot write the log file " + file_.string() + ": " + what +
             (err != 0 ? std::strerror(err) : ""));
}

bool FileLogSink::Open() {
  const fs::path dir = file_.parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::is_directory(dir, ec)) {
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      Fail("cannot create its folder: ", errno);
      return false;
    }
  }
  // O_APPEND: two runs at once (a window and a script) interleave whole lines, never overwrite.
  // O_NONBLOCK: a FIFO without a reader fails the open instead of holding it; one with a
  // reader is refused below, as is a device.
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode)) {
    Fail("it is not a regular file", 0);
    return false;
  }
  if (fd_ < 0) {
    const int err = errno;
    if (err == ENXIO && ::stat(file_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
      Fail("it is not a regular file", 0);
    else
      Fail("", err);
    return false;
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  size_ = uint64_t(st.st_size);
  return true;
}

void FileLogSink::Rotate() {
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  const auto numbered = [&](int n) { return fs::path(file_).concat("." + std::to_string(n)); };
  fs::remove(numbered(keep_), ec);
  for (int n = keep_ - 1; n >= 1; --n) fs::rename(numbered(n), numbered(n + 1), ec);
  if (keep_ > 0)
    fs::rename(file_, numbered(1), ec);
  else
    fs::remove(file_, ec);
  Open();
}

bool FileLogSink::Append(const std::string& text) {
  if (size_ > 0 && size_ + text.size() > rotateBytes_) {
    Rotate();
    if (fd_ < 0) return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail("", n < 0 ? errno : EIO);
      return false;
    }
    done += size_t(n);
  }
  size_ += text.size();
  return true;
}

void FileLogSink::AddLine(const std::string& line) {
  if (failed_) return;
  if (fd_ < 0) {
    if (!Open()) return;
    if (!Append(header_ + "\n")) return;
  }
  Append(line + "\n");
}

std::string LogFileHeader(const std::tm& now, const std::string& version, const std::string& what,
                          const std::string& backend, const std::string& settingsFile) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d/%04d %02d:%02d:%02d", now.tm_mday, now.tm_mon + 1,
                now.tm_year + 1900, now.tm_hour, now.tm_min, now.tm_sec);
  return std::string("===== ") + stamp + " fwmanager " + version + ", " + what + ", backend " + backend +
         ", settings " + settingsFile + " =====";
}

}  // namespace fwm
