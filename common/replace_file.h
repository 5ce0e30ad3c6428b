#pragma once
// Replacing a file's whole contents so that a crash, a kill or a full disk leaves either the
// old contents or the new ones, never a mix: params.ini, tessel.ini and the configuration
// block written to a file all go through here.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace fwm {

// Writes `bytes` as the new contents of `file` and returns the error of the step that failed
// (empty on success).
//
// The usual way: the bytes go to a fresh file beside the old one, which is synced and renamed
// over the old one, and then the folder is synced so the rename itself survives a power loss.
// The new file takes the old one's permissions, and its owner and group where the process may
// set them (root always may). A symbolic link is followed, so the link stays a link.
//
// The file is rewritten in place instead (room reserved first, then written, cut to length,
// synced) when the folder does not let us create the file beside it or rename over the old
// one although the file itself is writable, and when the file has other hard links, which a
// rename would split off. A file that exists but is not writable is left alone (EACCES), and a
// target that is not a regular file (a terminal, a pipe, /dev/null) is simply written to.
//
// The temporary file is "<name>.<pid>.<8 hex digits>.tmp" beside the file. Those that a write
// killed midway left behind (their process is gone; unnumbered ones from older builds once they
// are a minute old) are removed by the next write of the same file.
std::error_code ReplaceFile(const std::filesystem::path& file, std::string_view bytes);

// Makes a rename of `target` (or a new file there) survive a power cut by syncing its folder;
// a folder that cannot be opened or synced (some file systems refuse) leaves the rename as
// the kernel has it.
void SyncFolder(const std::filesystem::path& target);

// A file too large to hold in memory, written through Fd() beside `target` and renamed over
// it by Replace() once complete, so a half-written file never replaces a good one. Where the
// file system allows, it has no name at all while it is written (O_TMPFILE), so a run that is
// killed half-way leaves nothing behind in the folder; it takes its temporary name
// ".aside-<16 hex digits>.tmp" only once its data is on the disk, just before the rename.
// Dropped without Replace(), it is removed. Throws fwm::Error naming the file on failure.
class AsideFile {
 public:
  explicit AsideFile(const std::filesystem::path& target);
  ~AsideFile();
  AsideFile(const AsideFile&) = delete;
  AsideFile& operator=(const AsideFile&) = delete;
  int Fd() const { return fd_; }
  void Replace();

 private:
  [[noreturn]] void Fail(const char* step) const;
  std::filesystem::path target_;
  std::filesystem::path name_;
  int fd_ = -1;
  bool named_ = false;
  bool replaced_ = false;
};

}  // namespace fwm
