/*
 * Queues each closure to an object living on the owned thread, whose event loop runs them.
 */
#include "window/worker.h"

#include <atomic>

namespace window {

Worker::Worker() : context_(new QObject) {
  static std::atomic<unsigned> count{0};
  thread_.setObjectName(QStringLiteral("fwm-window-worker-%1").arg(++count));
  context_->moveToThread(&thread_);
  thread_.start();
}

Worker::~Worker() {
  thread_.quit();
  thread_.wait();
  // Deleted after wait(), when no work can still be running.
  delete context_;
}

void Worker::Post(std::function<void()> work) {
  QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

}  // namespace window
