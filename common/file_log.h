#pragma once
// The log file: every line the log shows, appended to a file that a technician can send after
// a failed flash, and a sink that hands each line to two sinks (the screen and the file).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/log.h"

namespace fwm {

class FileLogSink final : public LogSink {
 public:
  static constexpr uint64_t ROTATE_BYTES = uint64_t{1024} * 1024;
  static constexpr int KEEP = 3;
  // Lines that wait for the disk, at most: past it a line is left out, and the file says how
  // many were at the place where they were left out.
  static constexpr size_t WAITING_BYTES = size_t{1024} * 1024;

  // `header` is written once, before the first line of this run. The file and its folder are
  // made on the first line (the folder with mode 0700, the file 0600): a run that logs
  // nothing leaves no trace. When a line would take the file past `rotateBytes`, the file
  // becomes FILE.1 (FILE.1 becomes FILE.2 ..., FILE.<keep> is dropped) and a fresh one starts.
  // A file that cannot be written calls `onError` once with a message and is then left alone,
  // so a full disk never stops a flash.
  //
  // The file is written on a thread of its own, so a slow disk never holds the thread that
  // paces the boards: AddLine only hands the line over. `onError` is called on the thread that
  // adds lines, at the next AddLine or Flush after the failure, or at the end.
  FileLogSink(std::filesystem::path file, std::string header,
              std::function<void(const std::string&)> onError = {}, uint64_t rotateBytes = ROTATE_BYTES,
              int keep = KEEP);
  // Writes what waits (for a disk that takes nothing, a bounded while) and ends the thread.
  ~FileLogSink() override;
  FileLogSink(const FileLogSink&) = delete;
  FileLogSink& operator=(const FileLogSink&) = delete;

  void AddLine(const std::string& line) override;
  const std::filesystem::path& File() const;
  // Returns once every line added so far is in the file (or the file failed); false when the
  // disk took longer than `limit`.
  bool Flush(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Writer;
  void TellError();

  std::function<void(const std::string&)> onError_;
  std::shared_ptr<Writer> writer_;
  std::thread thread_;
};

// Hands every line to the first sink, then to the second (when there is one).
class TeeLogSink final : public LogSink {
 public:
  TeeLogSink(LogSink& first, LogSink* second) : first_(first), second_(second) {}
  void AddLine(const std::string& line) override {
    first_.AddLine(line);
    if (second_) second_->AddLine(line);
  }
  void AddRawLine(const std::string& line) override {
    first_.AddRawLine(line);
    if (second_) second_->AddRawLine(line);
  }
  void AddBoardLine(const std::string& port, const std::string& prefix, const std::string& line) override {
    first_.AddBoardLine(port, prefix, line);
    if (second_) second_->AddBoardLine(port, prefix, line);
  }
  void AddStampedLine(const std::string& stamp, const std::string& message) override {
    first_.AddStampedLine(stamp, message);
    if (second_) second_->AddStampedLine(stamp, message);
  }
  void AddStampedBoardLine(const std::string& port, const std::string& prefix, const std::string& stamp,
                           const std::string& message) override {
    first_.AddStampedBoardLine(port, prefix, stamp, message);
    if (second_) second_->AddStampedBoardLine(port, prefix, stamp, message);
  }

 private:
  LogSink& first_;
  LogSink* second_;
};

// The first line of a run in the log file, e.g.
// "===== 15/12/2026 06:10:42 fwmanager 1.10, flash-cpu, backend sim, settings /x/fwmanager.ini =====".
std::string LogFileHeader(const std::tm& now, const std::string& version, const std::string& what,
                          const std::string& backend, const std::string& settingsFile);

}  // namespace fwm
