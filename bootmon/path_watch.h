#pragma once
// Port paths that come and go with their boards (a socket's udev link, a device node), as
// inotify tells it. Each path's folder and the folder of the node it leads to are watched, so a
// board taken out and another put in between two looks is known to have gone even where the
// new node has the old one's device number and inode (a pseudo-terminal's come back for the
// next one opened). Only names made, taken away or moved count: a node whose owner, mode, ACL
// or times change is the same board. The caller's event loop waits on Fd()
// (bootmon/qt/watch_notifier.h on Qt's).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bootmon/board_finder.h"

namespace bootmon {

class PathWatch final : public BoardWatch {
 public:
  // Starts watching; throws fwm::Error when inotify cannot be had. A path whose folder does
  // not exist yet is watched from the nearest folder above it that does, until it is made.
  explicit PathWatch(const std::vector<std::string>& paths);
  ~PathWatch() override;
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  int Fd() const override;
  // Per path (`node`: the path as given): Removed when its name, the node it led to, or a
  // folder on the way was taken away or moved away; Added when one was made or moved there
  // (a link replaced in one rename is only Added: its node, if another, tells by its own
  // identity or by its own going). Missed when the kernel's queue overflowed.
  std::vector<BoardChange> Take() override;

 private:
  struct Path {
    std::string given;
    std::filesystem::path entry;  // absolute, as given
    std::filesystem::path node;   // what it led to when last looked at; empty before it existed
  };
  // Follows every path to its node again and watches the folders that are not watched yet.
  void Arm();
  void WatchFolder(const std::filesystem::path& folder);
  void Note(uint32_t mask, int wd, const std::string& name, std::vector<BoardChange>& changes);

  int fd_ = -1;
  std::vector<Path> paths_;
  // The folders each watch descriptor stands for (one folder may be reached by two names).
  std::map<int, std::vector<std::filesystem::path>> folders_;
};

}  // namespace bootmon
