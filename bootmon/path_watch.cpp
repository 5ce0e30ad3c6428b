#include "bootmon/path_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace bootmon {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t WATCHED =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// `path` is `folder` or lies below it.
bool Within(const fs::path& path, const fs::path& folder) {
  if (path.empty() || folder.empty()) return false;
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

}  // namespace

PathWatch::PathWatch(const std::vector<std::string>& paths) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw fwm::Error(std::string("inotify cannot be used: ") + std::strerror(errno));
  for (const std::string& given : paths) {
    std::error_code ec;
    const fs::path entry = fs::absolute(given, ec);
    paths_.push_back({given, (ec ? fs::path(given) : entry).lexically_normal(), {}});
  }
  Arm();
}

PathWatch::~PathWatch() {
  ::close(fd_);
}

int PathWatch::Fd() const {
  return fd_;
}

void PathWatch::Arm() {
  for (Path& p : paths_) {
    std::error_code ec;
    const fs::path node = fs::canonical(p.entry, ec);
    // A link left behind by its node keeps the node it led to: a node made again under that
    // name is a board coming back there.
    if (!ec) p.node = node;
    WatchFolder(p.entry.parent_path());
    if (!p.node.empty()) WatchFolder(p.node.parent_path());
  }
}

void PathWatch::WatchFolder(const fs::path& folder) {
  // A folder not made yet (udev makes /dev/serial/by-path with its first link, and takes it
  // away with its last) is waited for in the nearest one above it.
  for (fs::path f = folder; !f.empty(); f = f.parent_path()) {
    const int wd = ::inotify_add_watch(fd_, f.c_str(), WATCHED);
    if (wd >= 0) {
      std::vector<fs::path>& names = folders_[wd];
      if (std::find(names.begin(), names.end(), f) == names.end()) names.push_back(f);
      return;
    }
    // Unreadable, or out of watches: that path is left to the caller's looks.
    if ((errno != ENOENT && errno != ENOTDIR) || f == f.root_path()) return;
  }
}

std::vector<BoardChange> PathWatch::Take() {
  std::vector<BoardChange> changes;
  bool any = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    // The kernel hands out whole events only, each name padded with NULs to its length.
    for (size_t at = 0; at + sizeof(inotify_event) <= size_t(n);) {
      inotify_event event{};
      std::memcpy(&event, buf + at, sizeof event);
      const char* name = buf + at + sizeof event;
      Note(event.mask, event.wd, std::string(name, ::strnlen(name, event.len)), changes);
      at += sizeof event + event.len;
    }
  }
  // A folder made, or a link that leads elsewhere now: watch what the paths lead to now.
  if (any) Arm();
  return changes;
}

void PathWatch::Note(uint32_t mask, int wd, const std::string& name, std::vector<BoardChange>& changes) {
  const auto add = [&changes](BoardChange::Kind kind, const std::string& given) {
    const auto same = [&](const BoardChange& c) { return c.kind == kind && c.node == given; };
    if (std::none_of(changes.begin(), changes.end(), same)) changes.push_back({kind, given, {}});
  };
  if ((mask & IN_Q_OVERFLOW) != 0) {
    add(BoardChange::Kind::Missed, {});
    return;
  }
  const auto it = folders_.find(wd);
  if (it == folders_.end()) return;
  const std::vector<fs::path> folders = it->second;
  if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
    // The folder went, and every name in it; a folder moved away is watched no more, so its
    // names are not taken for those of the folder that may be made in its place.
    for (const fs::path& f : folders)
      for (const Path& p : paths_)
        if (Within(p.entry, f) || Within(p.node, f)) add(BoardChange::Kind::Removed, p.given);
    if ((mask & IN_MOVE_SELF) != 0) ::inotify_rm_watch(fd_, wd);
    folders_.erase(it);
    return;
  }
  if (name.empty()) return;
  const bool went = (mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
  const bool came = (mask & (IN_CREATE | IN_MOVED_TO)) != 0;
  for (const fs::path& f : folders) {
    const fs::path changed = f / name;
    for (const Path& p : paths_) {
      if (!Within(p.entry, changed) && !Within(p.node, changed)) continue;
      if (went) add(BoardChange::Kind::Removed, p.given);
      if (came) add(BoardChange::Kind::Added, p.given);
    }
  }
}

}  // namespace bootmon
