#include "cli/fd_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace cli {

namespace {
constexpr size_t BUFFER_BYTES = 8192;
}

FdOutput::FdOutput(int fd, bool closed) : fd_(fd), closed_(closed) {}

FdOutput::~FdOutput() {
  sync();
}

bool FdOutput::Send(const char* p, size_t n) {
  if (error_ != 0) return false;
  if (closed_ && n > 0) error_ = EBADF;
  while (n > 0 && error_ == 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) error_ = errno;
    if (w > 0) {
      p += w;
      n -= size_t(w);
    }
  }
  return error_ == 0;
}

FdOutput::int_type FdOutput::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? 0 : traits_type::eof();
  buffer_.push_back(traits_type::to_char_type(c));
  if (buffer_.size() >= BUFFER_BYTES && sync() != 0) return traits_type::eof();
  return c;
}

std::streamsize FdOutput::xsputn(const char* s, std::streamsize n) {
  buffer_.append(s, size_t(n));
  if (buffer_.size() >= BUFFER_BYTES && sync() != 0) return 0;
  return n;
}

int FdOutput::sync() {
  const bool ok = Send(buffer_.data(), buffer_.size());
  buffer_.clear();
  return ok ? 0 : -1;
}

bool GuardStandardDescriptors() {
  bool stdoutClosed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as the ones below it are open by now.
    if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) == fd && fd == 1) stdoutClosed = true;
  }
  return stdoutClosed;
}

}  // namespace cli
