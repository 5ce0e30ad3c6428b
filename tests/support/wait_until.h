#pragma once
// Waits for an effect that another thread brings about and this thread's event loop delivers
// (a history record written off the pumping thread): the events are processed meanwhile.
#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <functional>

namespace testsupport {

// True once `done` holds; false when it still does not after `limit` (a generous bound for a
// busy machine, never a pace the test relies on).
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

}  // namespace testsupport
