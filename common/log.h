#pragma once
// The log: stamped lines (PrintLog) and raw lines (the monitor's answers, separators).
#include <ctime>
#include <iosfwd>
#include <string>
#include <vector>

namespace fwm {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::tm Now() const = 0;  // local time
};

class SystemClock final : public Clock {
 public:
  std::tm Now() const override;
};

class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::tm t) : t_(t) {}
  std::tm Now() const override { return t_; }
  void Set(std::tm t) { t_ = t; }

 private:
  std::tm t_;
};

// Builds a std::tm from its parts (month 1..12, full year).
std::tm MakeTime(int year, int month, int day, int hour, int minute);

// "DD/MM/YYYY hh:nn " with the trailing space.
std::string LogStamp(const std::tm& t);

// Where log lines end up: the window's log, stdout, or a vector in tests.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void AddLine(const std::string& line) = 0;
  // A line without time stamp: the monitor's bytes as they came, or a separator. Those bytes
  // need not be text at all, so a sink that shows characters may decode them its own way.
  virtual void AddRawLine(const std::string& line) { AddLine(line); }
  // A line of one board among several flashed at once: by default shown with the board's
  // prefix ("[ttyACM1] ") in front; a sink that keeps the board apart (JSON events) overrides it.
  virtual void AddBoardLine(const std::string& port, const std::string& prefix, const std::string& line) {
    (void)port;
    AddLine(prefix + line);
  }
  // A stamped line with its stamp ("DD/MM/YYYY hh:nn ") and message apart: a sink that keeps
  // its own time (JSON events) takes the message alone; every other sink shows them as one.
  virtual void AddStampedLine(const std::string& stamp, const std::string& message) {
    AddLine(stamp + message);
  }
  // The same for one board among several.
  virtual void AddStampedBoardLine(const std::string& port, const std::string& prefix,
                                   const std::string& stamp, const std::string& message) {
    AddBoardLine(port, prefix, stamp + message);
  }
};

class VectorLogSink final : public LogSink {
 public:
  void AddLine(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

// Writes each line and a "\n" to a stream, flushed at once (the command line's stdout).
class StreamLogSink final : public LogSink {
 public:
  explicit StreamLogSink(std::ostream& out) : out_(out) {}
  void AddLine(const std::string& line) override;

 private:
  std::ostream& out_;
};

class Log {
 public:
  Log(LogSink& sink, const Clock& clock) : sink_(sink), clock_(clock) {}
  // One line: the time stamp, then the message unchanged.
  void PrintLog(const std::string& Value) { sink_.AddStampedLine(LogStamp(clock_.Now()), Value); }
  // One line without time stamp.
  void Raw(const std::string& line) { sink_.AddRawLine(line); }

 private:
  LogSink& sink_;
  const Clock& clock_;
};

}  // namespace fwm
