// The line window's parts that are plain functions: the chart's hourly counts.
#include <gtest/gtest.h>

#include <QDateTime>

#include "window/history_tab.h"
#include "window/hour_chart.h"

namespace {

app::HistoryRecord At(const char* time, const char* result) {
  app::HistoryRecord r;
  r.timeUtc = time;
  r.result = result;
  return r;
}

// The counts go by clock hour, not by 60-minute spans back from now: at 10:20 index 23 is the hour
// that began at 10:00, and index 0 the one that began at 11:00 the day before.
TEST(HourChart, CountsTheLast24HoursByResult) {
  const QDateTime now = QDateTime::fromString("2024-07-03T10:20:00.000Z", Qt::ISODateWithMs);
  const std::vector<app::HistoryRecord> rows = {
      At("2024-07-03T10:19:59.999Z", "done"),
      At("2024-07-03T10:00:00.000Z", "failed"),
      At("2024-07-03T09:59:59.999Z", "done"),
      At("2024-07-02T11:00:00.000Z", "done"),
      At("2024-07-02T10:59:59.999Z", "done"),  // the 25th hour back: not shown
      At("2024-07-03T10:30:00.000Z", "done"),  // later in this hour: counted in it
      At("2024-07-03T11:00:00.000Z", "done"),  // the next hour: not yet
      At("not a time", "done"),
  };
  const window::HourCounts c = window::CountByHour(rows, now);
  // Done at 10:19:59.999 and 10:30, failed at exactly 10:00.
  EXPECT_EQ(c[23], (window::HourCount{2, 1}));
  EXPECT_EQ(c[22], (window::HourCount{1, 0}));
  EXPECT_EQ(c[0], (window::HourCount{1, 0}));
  int total = 0;
  for (const window::HourCount& h : c) total += h.done + h.failed;
  // Five of the eight rows count: 3 + 1 + 1. The 25th hour, the next hour and the unreadable time
  // drop out.
  EXPECT_EQ(total, 5);
}

TEST(HistoryFilter, ResultVersionStationSinceAndIdentifierInEitherCase) {
  std::vector<app::HistoryRecord> rows(4);
  const char* uids[] = {"00AB", "00CD", "00AB", "00EF"};
  // Row 1 alone failed, row 2 alone is from station b and row 3 alone has V2; rows 0 and 2 share
  // an identifier.
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].uid = uids[i];
    rows[i].result = i == 1 ? "failed" : "done";
    rows[i].version = i == 3 ? "V2" : "V1";
    rows[i].station = i == 2 ? "b" : "a";
    rows[i].timeUtc = "2024-07-0" + std::to_string(i + 1) + "T00:00:00.000Z";
  }
  const auto count = [&](void (*set)(window::HistoryFilter&)) {
    window::HistoryFilter f;
    set(f);
    return window::FilterRecords(rows, f).size();
  };
  EXPECT_EQ(count([](window::HistoryFilter&) {}), 4u);
  EXPECT_EQ(count([](window::HistoryFilter& f) { f.uid = "00ab"; }), 2u);
  EXPECT_EQ(count([](window::HistoryFilter& f) { f.result = "failed"; }), 1u);
  EXPECT_EQ(count([](window::HistoryFilter& f) { f.version = "V2"; }), 1u);
  EXPECT_EQ(count([](window::HistoryFilter& f) { f.station = "b"; }), 1u);
  // The bound is inclusive: row 1 carries exactly this time and counts with rows 2 and 3.
  EXPECT_EQ(count([](window::HistoryFilter& f) { f.sinceUtc = "2024-07-02T00:00:00.000Z"; }), 3u);
  // Criteria narrow each other: 00AB leaves rows 0 and 2, and station a then leaves row 0.
  EXPECT_EQ(count([](window::HistoryFilter& f) {
              f.uid = "00AB";
              f.station = "a";
            }),
            1u);
}

}  // namespace
