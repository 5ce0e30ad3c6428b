#include "window/hour_chart.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace window {

namespace {

constexpr qint64 HOUR_MS = qint64(3600) * 1000;
const QColor DONE(46, 139, 87);
const QColor FAILED(200, 40, 40);

QDateTime HourStart(const QDateTime& t) {
  const QDateTime utc = t.toUTC();
  return QDateTime(utc.date(), QTime(utc.time().hour(), 0), Qt::UTC);
}

}  // namespace

HourCounts CountByHour(const std::vector<app::HistoryRecord>& records, const QDateTime& nowUtc) {
  HourCounts counts{};
  const QDateTime first = HourStart(nowUtc).addMSecs(-23 * HOUR_MS);
  for (const app::HistoryRecord& r : records) {
    const QDateTime t = QDateTime::fromString(QString::fromStdString(r.timeUtc), Qt::ISODateWithMs);
    if (!t.isValid()) continue;
    const qint64 ms = first.msecsTo(t.toUTC());
    if (ms < 0 || ms >= 24 * HOUR_MS) continue;
    HourCount& c = counts[size_t(ms / HOUR_MS)];
    (r.result == "done" ? c.done : c.failed)++;
  }
  return counts;
}

HourChart::HourChart(QWidget* parent) : QWidget(parent) {
  setAccessibleName(tr("Boards per hour, last 24 hours"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMinimumHeight(130);
}

void HourChart::SetCounts(const HourCounts& counts, const QDateTime& lastHourUtc) {
  counts_ = counts;
  lastHour_ = lastHourUtc;
  int done = 0, failed = 0;
  for (const HourCount& c : counts) {
    done += c.done;
    failed += c.failed;
  }
  setAccessibleDescription(tr("Last 24 hours: %1 done, %2 failed").arg(done).arg(failed));
  update();
}

void HourChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, false);
  const QFontMetrics fm = p.fontMetrics();
  int most = 1;
  for (const HourCount& c : counts_) most = std::max(most, c.done + c.failed);
  const int left = fm.horizontalAdvance(QString::number(most)) + 8;
  const int top = fm.height() + 4;
  const int bottom = height() - fm.height() - 6;
  const int right = width() - 6;
  const double slot = double(right - left) / 24;

  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(QRect(0, 0, width(), fm.height()), Qt::AlignLeft,
             tr("Boards per hour, last 24 h   ■ done   ■ failed"));
  // The legend's squares in their colours, over the text's.
  const QString head = tr("Boards per hour, last 24 h   ");
  int x = fm.horizontalAdvance(head);
  p.fillRect(x, 2, fm.horizontalAdvance(QStringLiteral("■")), fm.ascent() - 2, DONE);
  x += fm.horizontalAdvance(QStringLiteral("■ done   "));
  p.fillRect(x, 2, fm.horizontalAdvance(QStringLiteral("■")), fm.ascent() - 2, FAILED);

  p.drawLine(left, bottom, right, bottom);
  p.drawText(QRect(0, top - fm.height() / 2, left - 4, fm.height()), Qt::AlignRight, QString::number(most));
  p.drawText(QRect(0, bottom - fm.height() / 2, left - 4, fm.height()), Qt::AlignRight, QStringLiteral("0"));
  const double unit = double(bottom - top) / most;
  for (size_t i = 0; i < counts_.size(); ++i) {
    const int x0 = left + int(double(i) * slot) + 1;
    const int w = std::max(1, int(slot) - 2);
    const int hd = int(std::lround(counts_[i].done * unit)), hf = int(std::lround(counts_[i].failed * unit));
    p.fillRect(x0, bottom - hd, w, hd, DONE);
    p.fillRect(x0, bottom - hd - hf, w, hf, FAILED);
    // Local hours under every sixth bar, and the last.
    if (lastHour_.isValid() && (i % 6 == 5 || i == 0)) {
      const QDateTime hour = lastHour_.addSecs(qint64(int(i) - 23) * 3600).toLocalTime();
      p.drawText(QRect(x0 - 20, bottom + 2, w + 40, fm.height()), Qt::AlignHCenter,
                 hour.toString(QStringLiteral("HH:00")));
    }
  }
}

}  // namespace window
