#include "common/file_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>

namespace fwm {

namespace fs = std::filesystem;

struct FileLogSink::Writer {
  // Set before the thread starts.
  fs::path file;
  std::string header;
  uint64_t rotateBytes = ROTATE_BYTES;
  int keep = KEEP;
  // The thread's own.
  int fd = -1;
  uint64_t size = 0;
  // Shared, under the mutex (failed is written by the thread alone).
  std::mutex mutex;
  std::condition_variable wake;  // for the thread: lines, or the end
  std::condition_variable idle;  // for Flush: every line written, or the thread left
  std::deque<std::string> lines;
  size_t bytes = 0;
  size_t leftOut = 0;  // lines left out since the last that was taken
  bool busy = false;   // the thread is writing lines it took
  bool failed = false;
  std::string error;  // the failure's message, until it is told
  bool ending = false;
  bool left = false;

  void Run();
  void WriteLine(const std::string& line);
  bool Open();
  void Rotate();
  bool Append(const std::string& text);
  void Fail(const std::string& what, int err);
};

void FileLogSink::Writer::Run() {
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return ending || !lines.empty(); });
    if (lines.empty()) break;
    std::deque<std::string> taken;
    taken.swap(lines);
    bytes = 0;
    busy = true;
    lock.unlock();
    for (const std::string& line : taken) WriteLine(line);
    lock.lock();
    busy = false;
    idle.notify_all();
  }
  if (fd >= 0) ::close(fd);
  fd = -1;
  left = true;
  idle.notify_all();
}

void FileLogSink::Writer::Fail(const std::string& what, int err) {
  if (fd >= 0) ::close(fd);
  fd = -1;
  std::lock_guard lock(mutex);
  failed = true;
  error = "cannot write the log file " + file.string() + ": " + what + (err != 0 ? std::strerror(err) : "");
}

bool FileLogSink::Writer::Open() {
  const fs::path dir = file.parent_path();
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
  fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    Fail("it is not a regular file", 0);
    return false;
  }
  if (fd < 0) {
    const int err = errno;
    if (err == ENXIO && ::stat(file.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
      Fail("it is not a regular file", 0);
    else
      Fail("", err);
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  size = uint64_t(st.st_size);
  return true;
}

void FileLogSink::Writer::Rotate() {
  ::close(fd);
  fd = -1;
  std::error_code ec;
  const auto numbered = [&](int n) { return fs::path(file).concat("." + std::to_string(n)); };
  fs::remove(numbered(keep), ec);
  for (int n = keep - 1; n >= 1; --n) fs::rename(numbered(n), numbered(n + 1), ec);
  if (keep > 0)
    fs::rename(file, numbered(1), ec);
  else
    fs::remove(file, ec);
  Open();
}

bool FileLogSink::Writer::Append(const std::string& text) {
  if (size > 0 && size + text.size() > rotateBytes) {
    Rotate();
    if (fd < 0) return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail("", n < 0 ? errno : EIO);
      return false;
    }
    done += size_t(n);
  }
  size += text.size();
  return true;
}

void FileLogSink::Writer::WriteLine(const std::string& line) {
  if (failed) return;
  if (fd < 0) {
    if (!Open()) return;
    if (!Append(header + "\n")) return;
  }
  Append(line + "\n");
}

FileLogSink::FileLogSink(fs::path file, std::string header, std::function<void(const std::string&)> onError,
                         uint64_t rotateBytes, int keep)
    : onError_(std::move(onError)), writer_(std::make_shared<Writer>()) {
  writer_->file = std::move(file);
  writer_->header = std::move(header);
  writer_->rotateBytes = rotateBytes;
  writer_->keep = keep;
}

FileLogSink::~FileLogSink() {
  const bool written = Flush();
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(writer_->mutex);
    writer_->ending = true;
    writer_->wake.notify_all();
  }
  // A disk that takes nothing keeps the thread, with its share of the state, to the end of
  // the process.
  if (written)
    thread_.join();
  else
    thread_.detach();
}

const fs::path& FileLogSink::File() const {
  return writer_->file;
}

void FileLogSink::TellError() {
  std::string message;
  {
    std::lock_guard lock(writer_->mutex);
    message.swap(writer_->error);
  }
  if (!message.empty() && onError_) onError_(message);
}

void FileLogSink::AddLine(const std::string& line) {
  TellError();
  Writer& w = *writer_;
  std::lock_guard lock(w.mutex);
  if (w.failed) return;
  if (w.bytes + line.size() > WAITING_BYTES) {
    ++w.leftOut;
    return;
  }
  if (w.leftOut > 0) {
    w.lines.push_back("(" + std::to_string(w.leftOut) +
                      " lines left out here: the disk did not take the log file's lines fast enough)");
    w.leftOut = 0;
  }
  w.lines.push_back(line);
  w.bytes += line.size();
  if (!thread_.joinable()) thread_ = std::thread([writer = writer_] { writer->Run(); });
  w.wake.notify_one();
}

bool FileLogSink::Flush(std::chrono::milliseconds limit) {
  bool written = false;
  {
    std::unique_lock lock(writer_->mutex);
    written = writer_->idle.wait_for(
        lock, limit, [this] { return (writer_->lines.empty() && !writer_->busy) || writer_->left; });
  }
  TellError();
  return written;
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
