#include "common/replace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "common/error.h"

namespace fwm {

namespace fs = std::filesystem;

namespace {

std::error_code Errno(int err) {
  return {err, std::generic_category()};
}
std::error_code LastError() {
  return Errno(errno);
}

// Closes the descriptor however the write ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // close() reports what an NFS server refused only at close time.
  std::error_code Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code() : LastError();
  }

 private:
  int fd_;
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whether `name` is a temporary file of the file named `base` that nobody is writing any more:
// its process is gone, or, for the unnumbered names of older builds, it is a minute old.
bool IsStaleTemporary(const std::string& base, const std::string& name, const fs::path& full) {
  const std::string prefix = base + ".";
  const std::string suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string_view middle =
      std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const size_t dot = middle.find('.');
  const std::string_view random = dot == std::string_view::npos ? middle : middle.substr(dot + 1);
  if (random.size() != 8) return false;
  for (char c : random)
    if (!IsHex(c)) return false;

  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (dot == std::string_view::npos) {
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    return age > std::chrono::minutes(1);
  }
  const std::string_view pidText = middle.substr(0, dot);
  if (!AllDigits(pidText)) return false;
  const long pid = std::stol(std::string(pidText));
  if (pid <= 0 || pid == long(::getpid())) return false;
  // EPERM: the process exists under another user, so it may still be writing.
  return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

void RemoveStaleTemporaries(const fs::path& target) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string base = target.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsStaleTemporary(base, name, it->path())) ::unlink(it->path().c_str());
  }
}

// The file a rewrite replaces: through a symbolic link, the file it points at, so the link
// survives the rename. A dangling link is replaced by the file.
fs::path WriteTarget(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path target = fs::canonical(path, ec);
    if (!ec) return target;
  }
  return path;
}

std::error_code WriteAll(int fd, std::string_view bytes, bool positioned) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = positioned ? ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done))
                                 : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    done += size_t(n);
  }
  return {};
}

// A terminal, a pipe or a device: no rename, no truncation, no sync to ask for.
std::error_code WriteToSpecialFile(const fs::path& target, std::string_view bytes) {
  Fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) return LastError();
  if (std::error_code ec = WriteAll(fd.get(), bytes, false)) return ec;
  return fd.Close();
}

// What the file's owner allowed when the folder does not let us replace the file. Room for the
// new text is reserved before the first byte changes, so a full disk fails with the old
// contents still there; a failure after that (an I/O error) can leave a mix.
std::error_code RewriteInPlace(const fs::path& target, const struct stat& old, std::string_view bytes) {
  Fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) return LastError();
  if (off_t(bytes.size()) > old.st_size) {
    const int err = ::posix_fallocate(fd.get(), 0, off_t(bytes.size()));
    // Filesystems without reservation report EOPNOTSUPP or EINVAL: write and hope, as any editor.
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) return Errno(err);
  }
  if (std::error_code ec = WriteAll(fd.get(), bytes, true)) return ec;
  if (::ftruncate(fd.get(), off_t(bytes.size())) != 0) return LastError();
  if (::fsync(fd.get()) != 0) return LastError();
  return fd.Close();
}

bool FolderRefused(int err) {
  return err == EACCES || err == EPERM;
}

struct Temporary {
  fs::path path;
  int fd = -1;
  int err = 0;
};

Temporary CreateTemporary(const fs::path& target, mode_t mode) {
  std::random_device rd;
  Temporary t;
  for (int attempt = 0; attempt < 8; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%ld.%08x.tmp", long(::getpid()), static_cast<unsigned>(rd()));
    t.path = fs::path(target).concat(suffix);
    // O_EXCL: never write into a file someone else made (or planted as a link).
    t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (t.fd >= 0) return t;
    t.err = errno;
    if (t.err != EEXIST) break;
  }
  return t;
}

// A short name of its own: the file's name plus a suffix could pass the folder's limit on
// name length where the file itself still fits.
fs::path ShortNameBeside(const fs::path& target) {
  std::random_device rd;
  char name[40];
  std::snprintf(name, sizeof name, ".aside-%08x%08x.tmp", static_cast<unsigned>(rd()),
                static_cast<unsigned>(rd()));
  return target.parent_path() / name;
}

}  // namespace

// The rename of a new file only reaches the disk with the folder's own entry list.
void SyncFolder(const fs::path& target) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The file is already replaced at this point; a folder that cannot be synced (some network
  // filesystems refuse) does not make the write a failure.
  if (fd.ok()) ::fsync(fd.get());
}

AsideFile::AsideFile(const fs::path& target) : target_(target), name_(ShortNameBeside(target)) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Naming an unnamed file later goes through /proc/self/fd.
  if (::access("/proc/self/fd", X_OK) == 0)
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) Fail("create a file beside it");
    named_ = true;
  }
}

AsideFile::~AsideFile() {
  if (fd_ >= 0) ::close(fd_);
  if (named_ && !replaced_) ::unlink(name_.c_str());
}

void AsideFile::Fail(const char* step) const {
  throw Error("Cannot write " + target_.string() + ": cannot " + step + ": " + LastError().message());
}

// The data must be on the disk before the name points at it: a rename that reached the disk
// ahead of the data would leave an empty or partial file after a power cut.
void AsideFile::Replace() {
  if (::fdatasync(fd_) != 0) Fail("sync it");
  if (!named_) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name_.c_str(), AT_SYMLINK_FOLLOW) != 0) Fail("name it");
    named_ = true;
  }
  if (::close(std::exchange(fd_, -1)) != 0) Fail("close it");
  if (::rename(name_.c_str(), target_.c_str()) != 0) Fail("rename it");
  replaced_ = true;
}

std::error_code ReplaceFile(const fs::path& file, std::string_view bytes) {
  const fs::path target = WriteTarget(file);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return LastError();
  if (exists) {
    if (S_ISDIR(old.st_mode)) return Errno(EISDIR);
    if (!S_ISREG(old.st_mode)) return WriteToSpecialFile(target, bytes);
    // The rename below would replace a read-only file too; a file the user protected stays.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return LastError();
    // A rename would split the other names off from the new contents.
    if (old.st_nlink > 1) return RewriteInPlace(target, old, bytes);
    // A file that belongs to someone else would become ours; writing in place keeps it theirs.
    if (::geteuid() != 0 && old.st_uid != ::geteuid()) return RewriteInPlace(target, old, bytes);
  }

  RemoveStaleTemporaries(target);
  // A new file gets the usual mode through the umask; a replacement starts private and then
  // takes the old file's mode, so its contents are never readable by more people than before.
  Temporary temp = CreateTemporary(target, exists ? 0600 : 0666);
  if (temp.fd < 0) {
    if (exists && FolderRefused(temp.err)) return RewriteInPlace(target, old, bytes);
    return Errno(temp.err);
  }
  Fd fd(temp.fd);
  auto abandon = [&](std::error_code ec) {
    ::unlink(temp.path.c_str());
    return ec;
  };

  if (exists) {
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd.get(), ::geteuid() == 0 ? old.st_uid : uid_t(-1), old.st_gid) != 0) {
      // Not a group of ours: the file would change hands, so it is written in place.
      abandon({});
      return RewriteInPlace(target, old, bytes);
    }
    // After the owner: changing the owner clears the set-id bits.
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return abandon(LastError());
  }
  if (std::error_code ec = WriteAll(fd.get(), bytes, false)) return abandon(ec);
  if (::fsync(fd.get()) != 0) return abandon(LastError());
  if (std::error_code ec = fd.Close()) return abandon(ec);

  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    const int err = errno;
    abandon({});
    // A folder with the sticky bit refuses to replace a file we do not own.
    if (exists && FolderRefused(err)) return RewriteInPlace(target, old, bytes);
    return Errno(err);
  }
  SyncFolder(target);
  return {};
}

}  // namespace fwm
