#pragma once
// A finder's watch on Qt's event loop: its changes are handed over as its descriptor becomes
// readable.
#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <vector>

#include "bootmon/board_finder.h"

namespace bootmon {

class WatchNotifier {
 public:
  using Changed = std::function<void(const std::vector<BoardChange>& changes)>;
  WatchNotifier(std::unique_ptr<BoardWatch> watch, Changed changed);
  ~WatchNotifier();
  WatchNotifier(const WatchNotifier&) = delete;
  WatchNotifier& operator=(const WatchNotifier&) = delete;

  BoardWatch& Watch() { return *watch_; }

 private:
  std::unique_ptr<BoardWatch> watch_;
  Changed changed_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace bootmon
