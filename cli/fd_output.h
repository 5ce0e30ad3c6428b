#pragma once
// Standard output for the command line, written with write(2) so that the first failure and
// its reason are kept: a full disk (> /dev/full), a closed descriptor. A job whose printed
// result was lost has failed, however well the rest went.
#include <streambuf>
#include <string>

namespace cli {

class FdOutput final : public std::streambuf {
 public:
  // closed: the descriptor was closed when the program started (now /dev/null): every write
  // fails with EBADF, as it would have.
  FdOutput(int fd, bool closed);
  ~FdOutput() override;
  // The first failure's errno, 0 while every byte went out.
  int Error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool Send(const char* p, size_t n);
  int fd_;
  int error_ = 0;
  bool closed_;
  std::string buffer_;
};

// Puts /dev/null on descriptors 0 to 2 that are closed, so that no file opened later takes
// their place; returns whether descriptor 1 was closed.
bool GuardStandardDescriptors();

}  // namespace cli
