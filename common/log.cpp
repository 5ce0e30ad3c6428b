#include "common/log.h"

#include <cstdio>
#include <ostream>

namespace fwm {

std::tm SystemClock::Now() const {
  std::time_t t = std::time(nullptr);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::tm MakeTime(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

std::string LogStamp(const std::tm& t) {
  // Room for five ints of any value: a std::tm from elsewhere may hold out-of-range fields.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d ", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900,
                t.tm_hour, t.tm_min);
  return buf;
}

void StreamLogSink::AddLine(const std::string& line) {
  out_ << line << '\n';
  out_.flush();
}

}  // namespace fwm
