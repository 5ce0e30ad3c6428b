#include "window/line_page.h"

#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScrollArea>
#include <QTime>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "bootmon/outcome.h"
#include "common/error.h"
#include "window/line_tile.h"
#include "window/qt_text.h"

namespace window {

QLabel* LineCaption(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, QColor(90, 90, 90));
  l->setPalette(p);
  return l;
}

QLabel* LineValue(const char* name, QWidget* parent, double scale) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont f = l->font();
  f.setBold(true);
  if (scale != 1.0) f.setPointSizeF(f.pointSizeF() * scale);
  l->setFont(f);
  return l;
}

LinePage::LinePage(const std::vector<std::string>& slots, bool verify, QWidget* parent)
    : QWidget(parent), verify_(verify) {
  setObjectName(QStringLiteral("linePage"));
  opened_.start();
  const std::vector<std::string> shortNames = app::ShortSlotNames(slots);
  for (size_t i = 0; i < shortNames.size(); ++i) shortNames_[slots[i]] = shortNames[i];
  QWidget* linePage = this;
  auto* lineLayout = new QVBoxLayout(linePage);
  auto* scroll = new QScrollArea(linePage);
  scroll->setObjectName(QStringLiteral("tileScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);
  tileArea_ = new QWidget(scroll);
  tileArea_->setObjectName(QStringLiteral("tiles"));
  tileGrid_ = new QGridLayout(tileArea_);
  tileGrid_->setAlignment(Qt::AlignTop);
  scroll->setWidget(tileArea_);
  scroll->viewport()->installEventFilter(this);
  tileViewport_ = scroll->viewport();
  lineLayout->addWidget(scroll, 3);

  auto* bottom = new QHBoxLayout;
  QGroupBox* shift = BuildShift(linePage);
  bottom->addWidget(shift, 2);
  auto* failBox = new QGroupBox(tr("Recent failures"), linePage);
  auto* fl = new QVBoxLayout(failBox);
  failures_ = new QTreeWidget(failBox);
  failures_->setObjectName(QStringLiteral("recentFailures"));
  failures_->setAccessibleName(tr("Recent failures, newest first"));
  failures_->setRootIsDecorated(false);
  failures_->setHeaderLabels({tr("Time"), tr("Slot"), tr("Identifier"), tr("Cause"), tr("Reason")});
  failures_->header()->setStretchLastSection(true);
  fl->addWidget(failures_);
  bottom->addWidget(failBox, 3);
  lineLayout->addLayout(bottom, 2);
  ShowShift();
}

// The shift's figures since the window opened.
QGroupBox* LinePage::BuildShift(QWidget* linePage) {
  auto* shift = new QGroupBox(tr("This shift (since the window opened)"), linePage);
  auto* sg = new QGridLayout(shift);
  shiftDone_ = LineValue("shiftDone", shift, 1.6);
  shiftFailed_ = LineValue("shiftFailed", shift, 1.6);
  shiftYield_ = LineValue("shiftYield", shift, 1.6);
  shiftRate_ = LineValue("shiftRate", shift, 1.6);
  shiftMedian_ = LineValue("shiftMedian", shift, 1.6);
  const std::pair<QLabel*, QString> figures[] = {{shiftDone_, tr("Done")},
                                                 {shiftFailed_, tr("Failed")},
                                                 {shiftYield_, tr("Yield")},
                                                 {shiftRate_, tr("Boards per hour")},
                                                 {shiftMedian_, tr("Median per board")}};
  int column = 0;
  for (const auto& [label, caption] : figures) {
    label->setAccessibleName(caption);
    sg->addWidget(label, 0, column, Qt::AlignHCenter | Qt::AlignBottom);
    sg->addWidget(LineCaption(caption, shift), 1, column++, Qt::AlignHCenter | Qt::AlignTop);
  }
  sg->setRowStretch(2, 1);
  return shift;
}

// The tiles follow the width their scroll area gives them, once its layout has set it.
bool LinePage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tileViewport_ && event->type() == QEvent::Resize) Reflow();
  return QWidget::eventFilter(watched, event);
}

std::vector<LineTile*> LinePage::Tiles() const {
  std::vector<LineTile*> out;
  for (const std::string& place : order_) out.push_back(tiles_.at(place));
  return out;
}

LineTile& LinePage::TileFor(const std::string& place, const std::string& slot) {
  auto [it, added] = tiles_.try_emplace(place, nullptr);
  if (added) {
    it->second = new LineTile(tileArea_);
    it->second->setObjectName(QStringLiteral("tile%1").arg(order_.size() + 1));
    order_.push_back(place);
    columns_ = 0;  // laid out again below
  }
  const auto shortName = shortNames_.find(slot);
  if (shortName != shortNames_.end())
    it->second->SetName(Q(shortName->second), Q(slot));
  else
    it->second->SetName(Q(place), Q(slot == place ? slot : place + " (" + slot + ")"));
  if (added) Reflow();
  return *it->second;
}

// From one tile to 32: as many columns as the width takes, the rows scroll.
void LinePage::Reflow() {
  const int width = tileViewport_->width();
  const int columns = std::clamp(width / 240, 1, std::max<int>(1, int(order_.size())));
  if (columns == columns_) return;
  columns_ = columns;
  for (size_t i = 0; i < order_.size(); ++i) {
    LineTile* t = tiles_.at(order_[i]);
    tileGrid_->removeWidget(t);
    tileGrid_->addWidget(t, int(i) / columns, int(i) % columns);
    t->show();
  }
  for (int c = 0; c < tileGrid_->columnCount(); ++c) tileGrid_->setColumnStretch(c, c < columns ? 1 : 0);
}

void LinePage::SlotChanged(const app::SlotStatus& status, bool gone) {
  const std::string place = status.place.empty() ? status.slot : status.place;
  placeOf_[status.slot] = place;
  LineTile& tile = TileFor(place, status.slot);
  flashing_[place] = !gone && status.state == app::SlotState::Flashing;
  if (gone)
    tile.ShowGone();
  else
    tile.Show(status, verify_);
}

void LinePage::Progress(const std::string& slot, int position, int maximum) {
  const auto place = placeOf_.find(slot);
  if (place == placeOf_.end()) return;
  if (const auto tile = tiles_.find(place->second); tile != tiles_.end())
    tile->second->ShowProgress(position, maximum);
}

bool LinePage::BoardEnded(const app::BoardEnd& end) {
  // A port another program holds was no flash attempt, and a firmware that could not be prepared
  // is the banner's: neither counts among the boards.
  if (end.cause == bootmon::FailCause::NoBoard || end.notPrepared) return false;
  (end.done ? doneSeconds_ : failedSeconds_).push_back(end.seconds);
  if (!end.done) {
    const auto shortName = shortNames_.find(end.slot);
    auto* item = new QTreeWidgetItem(
        QStringList{QTime::currentTime().toString(QStringLiteral("HH:mm:ss")),
                    Q(shortName != shortNames_.end() ? shortName->second : end.slot), Q(end.uid),
                    Q(std::string(bootmon::CauseText(end.cause))), Q(fwm::MessageLine(end.reason))});
    item->setToolTip(4, Q(end.reason));
    failures_->insertTopLevelItem(0, item);
    // The list is for the last hours; the History tab holds the rest.
    while (failures_->topLevelItemCount() > 100) delete failures_->takeTopLevelItem(100);
    for (int c = 0; c < 4; ++c) failures_->resizeColumnToContents(c);
  }
  ShowShift();
  return true;
}

app::ShiftFigures LinePage::Figures() const {
  return app::Shift(doneSeconds_, failedSeconds_, double(opened_.elapsed()) / 1000);
}

void LinePage::ShowShift() {
  const app::ShiftFigures f = Figures();
  const bool any = f.done + f.failed > 0;
  shiftDone_->setText(QString::number(f.done));
  shiftFailed_->setText(QString::number(f.failed));
  shiftYield_->setText(any ? QStringLiteral("%1 %").arg(f.yieldPercent, 0, 'f', 1) : QStringLiteral("–"));
  shiftRate_->setText(any ? QString::number(f.perHour, 'f', 0) : QStringLiteral("–"));
  shiftMedian_->setText(any ? QStringLiteral("%1 s").arg(f.medianSeconds, 0, 'f', 2) : QStringLiteral("–"));
}

bool LinePage::AnyFlashing() const {
  return std::any_of(flashing_.begin(), flashing_.end(), [](const auto& e) { return e.second; });
}

}  // namespace window
