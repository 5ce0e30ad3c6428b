#pragma once
// Boards per hour over the last 24 hours, done and failed stacked: a small bar chart drawn with
// QPainter, for the History tab.
#include <QDateTime>
#include <QWidget>
#include <array>
#include <vector>

#include "app/history/history.h"

namespace window {

struct HourCount {
  int done = 0;
  int failed = 0;
  bool operator==(const HourCount&) const = default;
};

// 24 hours, oldest first; the last is the hour `nowUtc` is in.
using HourCounts = std::array<HourCount, 24>;

// The records of those hours counted by result; records outside them, or whose time does not
// read, count nowhere.
HourCounts CountByHour(const std::vector<app::HistoryRecord>& records, const QDateTime& nowUtc);

class HourChart : public QWidget {
  Q_OBJECT
 public:
  explicit HourChart(QWidget* parent = nullptr);

  // `lastHourUtc`: the start of the last bar's hour.
  void SetCounts(const HourCounts& counts, const QDateTime& lastHourUtc);
  const HourCounts& Counts() const { return counts_; }

  QSize sizeHint() const override { return {480, 150}; }
  QSize minimumSizeHint() const override { return {240, 110}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  HourCounts counts_{};
  QDateTime lastHour_;
};

}  // namespace window
