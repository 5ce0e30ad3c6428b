#pragma once
// One thread of the window's own for the history's store and files: queries, exports, the chart's
// counts and the spool's count never hold the thread that pumps the boards. Work runs in the
// order posted; a query's SQL connection is opened, used and closed on this thread.
#include <QObject>
#include <QThread>
#include <functional>

namespace window {

class Worker {
 public:
  Worker();
  // Waits for the work in hand (a store's waits are bounded); what is still queued is dropped.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Post(std::function<void()> work);

 private:
  QThread thread_;
  QObject* context_;  // lives on thread_
};

// Runs done(result) on receiver's thread, unless receiver is gone by then.
template <class R, class F>
void Answer(QObject* receiver, R result, F done) {
  QMetaObject::invokeMethod(
      receiver, [result = std::move(result), done = std::move(done)]() mutable { done(std::move(result)); },
      Qt::QueuedConnection);
}

}  // namespace window
