// The line window's parts that are plain functions: the slots' short names, the shift's figures
// and the chart's hourly counts.
#include <gtest/gtest.h>

#include <QDateTime>

#include "window/history_tab.h"
#include "window/hour_chart.h"
#include "window/line_window.h"

namespace {

struct NamesCase {
  const char* name;
  std::vector<std::string> paths;
  std::vector<std::string> shown;
};

const NamesCase NAMES[] = {
    {"OneSlotItsFileName",
     {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0"},
     {"pci-0000:00:14.0-usb-0:1.2:1.0"}},
    {"UsbPortsKeepTheirWholePart",
     {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0",
      "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0",
      "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4.1:1.0"},
     {"1.2", "1.3", "1.4.1"}},
    {"LettersAfterADash", {"/tmp/slot-a", "/tmp/slot-b"}, {"a", "b"}},
    {"OtherFolders", {"/a/x/port", "/a/y/port"}, {"x", "y"}},
    {"OnePathInsideAnother", {"/tmp/s", "/tmp/s-2"}, {"s", "s-2"}},
};

class ShortNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(ShortNames, KeepWhatTellsTheSocketsApart) {
  EXPECT_EQ(window::ShortSlotNames(GetParam().paths), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Paths, ShortNames, ::testing::ValuesIn(NAMES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShiftFigures, CountYieldRateAndMedian) {
  const window::ShiftFigures none = window::Shift({}, {}, 60);
  EXPECT_EQ(none.done + none.failed, 0u);
  EXPECT_EQ(none.perHour, 0);
  const window::ShiftFigures f = window::Shift({10, 12, 30}, {4}, 1800);
  EXPECT_EQ(f.done, 3u);
  EXPECT_EQ(f.failed, 1u);
  EXPECT_DOUBLE_EQ(f.yieldPercent, 75);
  EXPECT_DOUBLE_EQ(f.perHour, 8);  // four boards in half an hour
  EXPECT_DOUBLE_EQ(f.medianSeconds, 11);
  EXPECT_DOUBLE_EQ(window::Shift({3, 9}, {5}, 3600).medianSeconds, 5);
}

app::HistoryRecord At(const char* time, const char* result) {
  app::HistoryRecord r;
  r.timeUtc = time;
  r.result = result;
  return r;
}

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
  EXPECT_EQ(c[23], (window::HourCount{2, 1}));
  EXPECT_EQ(c[22], (window::HourCount{1, 0}));
  EXPECT_EQ(c[0], (window::HourCount{1, 0}));
  int total = 0;
  for (const window::HourCount& h : c) total += h.done + h.failed;
  EXPECT_EQ(total, 5);
}

TEST(HistoryFilter, ResultVersionStationSinceAndIdentifierInEitherCase) {
  std::vector<app::HistoryRecord> rows(4);
  const char* uids[] = {"00AB", "00CD", "00AB", "00EF"};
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
  EXPECT_EQ(count([](window::HistoryFilter& f) { f.sinceUtc = "2024-07-02T00:00:00.000Z"; }), 3u);
  EXPECT_EQ(count([](window::HistoryFilter& f) {
              f.uid = "00AB";
              f.station = "a";
            }),
            1u);
}

}  // namespace
