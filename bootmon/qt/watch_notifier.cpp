#include "bootmon/qt/watch_notifier.h"

namespace bootmon {

WatchNotifier::WatchNotifier(std::unique_ptr<BoardWatch> watch, Changed changed)
    : watch_(std::move(watch)), changed_(std::move(changed)) {
  notifier_ = std::make_unique<QSocketNotifier>(watch_->Fd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    const std::vector<BoardChange> changes = watch_->Take();
    if (!changes.empty()) changed_(changes);
  });
}

// The notifier goes before the watch whose descriptor it waits on.
WatchNotifier::~WatchNotifier() {
  notifier_.reset();
}

}  // namespace bootmon
