#include "window/line_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTime>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "app/history/history.h"
#include "app/history/history_open.h"
#include "app/history/history_spool.h"
#include "app/line/job_record.h"
#include "app/paths.h"
#include "app/pg_uri.h"
#include "app/settings.h"
#include "bootmon/outcome.h"
#include "common/error.h"
#include "window/history_tab.h"
#include "window/line_tile.h"

namespace window {

namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

ConfirmHook& Confirms() {
  static ConfirmHook hook;
  return hook;
}

bool Confirm(QWidget* parent, const std::string& question) {
  if (Confirms()) return Confirms()(question);
  return QMessageBox::question(parent, QStringLiteral("Production line – fwmanager"), Q(question),
                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

bool IsSeparator(char c) {
  return c == '/' || c == '-' || c == '_' || c == ':';
}

// Where the history goes, as the header shows it: never a password.
QString HistoryTarget(const app::Settings& settings) {
  if (!settings.historyUrl.empty()) {
    const QUrl url(Q(app::ScrubPgUri(settings.historyUrl)));
    QString db = url.path();
    if (db.startsWith(QLatin1Char('/'))) db.remove(0, 1);
    const QString host = url.host().isEmpty() ? QStringLiteral("the local server") : url.host();
    return QObject::tr("PostgreSQL: database %1 on %2")
        .arg(db.isEmpty() ? QStringLiteral("(default)") : db, host);
  }
  const std::optional<app::Located> where = app::LocateHistory(settings);
  if (!where) return QObject::tr("none (History=none): no records are kept");
  return QObject::tr("SQLite: %1").arg(Q(where->path.string()));
}

QLabel* Caption(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, QColor(90, 90, 90));
  l->setPalette(p);
  return l;
}

QLabel* Value(const char* name, QWidget* parent, double scale = 1.0) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont f = l->font();
  f.setBold(true);
  if (scale != 1.0) f.setPointSizeF(f.pointSizeF() * scale);
  l->setFont(f);
  return l;
}

}  // namespace

ConfirmHook SetConfirmHook(ConfirmHook hook) {
  return std::exchange(Confirms(), std::move(hook));
}

std::vector<std::string> ShortSlotNames(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  const auto fileName = [](const std::string& p) {
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  };
  if (paths.size() < 2) {
    for (const std::string& p : paths) out.push_back(fileName(p));
    return out;
  }
  size_t shortest = paths.front().size();
  for (const std::string& p : paths) shortest = std::min(shortest, p.size());
  size_t prefix = 0;
  while (prefix < shortest && std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
           return p[prefix] == paths.front()[prefix];
         }))
    ++prefix;
  // Back to just after a separator, so that "1.2" is not cut to "2".
  while (prefix > 0 && !IsSeparator(paths.front()[prefix - 1])) --prefix;
  size_t suffix = 0;
  while (suffix < shortest - prefix && std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
           return p[p.size() - 1 - suffix] == paths.front()[paths.front().size() - 1 - suffix];
         }))
    ++suffix;
  // Forward to a separator, which the common end then begins with.
  while (suffix > 0 && !IsSeparator(paths.front()[paths.front().size() - suffix])) --suffix;
  for (const std::string& p : paths) {
    const std::string part = p.substr(prefix, p.size() - prefix - suffix);
    out.push_back(part.empty() ? fileName(p) : part);
  }
  return out;
}

ShiftFigures Shift(const std::vector<double>& doneSeconds, const std::vector<double>& failedSeconds,
                   double elapsedSeconds) {
  ShiftFigures f;
  f.done = doneSeconds.size();
  f.failed = failedSeconds.size();
  const size_t ended = f.done + f.failed;
  if (ended == 0) return f;
  f.yieldPercent = 100.0 * double(f.done) / double(ended);
  f.perHour = elapsedSeconds > 0 ? double(ended) * 3600.0 / elapsedSeconds : 0;
  std::vector<double> all = doneSeconds;
  all.insert(all.end(), failedSeconds.begin(), failedSeconds.end());
  std::sort(all.begin(), all.end());
  f.medianSeconds =
      all.size() % 2 ? all[all.size() / 2] : (all[all.size() / 2 - 1] + all[all.size() / 2]) / 2;
  return f;
}

// The line's news, on the thread that pumps the boards: the window's own widgets only.
class LineWindow::Adapter final : public app::LineOutput {
 public:
  explicit Adapter(LineWindow& w) : w_(w) {}
  void LogLine(const std::optional<std::string>&, const std::string&, const std::string&) override {}
  void Progress(const std::string& slot, int position, int maximum) override {
    w_.Progress(slot, position, maximum);
  }
  void BoardEnded(const app::BoardEnd& result) override { w_.BoardEnded(result); }
  void Warning(const std::string& line) override { w_.Warning(line); }
  void SlotChanged(const app::SlotStatus& status, bool gone) override { w_.SlotChanged(status, gone); }

 private:
  LineWindow& w_;
};

std::unique_ptr<cli::LineFace> MakeLineWindow(const cli::LineFaceRequest& request) {
  return std::make_unique<LineWindow>(request);
}

LineWindow::LineWindow(const cli::LineFaceRequest& request, QWidget* parent)
    : QWidget(parent), request_(request), adapter_(std::make_unique<Adapter>(*this)) {
  opened_.start();
  setWindowTitle(QStringLiteral("Production line – fwmanager"));
  setObjectName(QStringLiteral("lineWindow"));
  const std::vector<std::string> shortNames = ShortSlotNames(request_.options.slots);
  for (size_t i = 0; i < shortNames.size(); ++i) shortNames_[request_.options.slots[i]] = shortNames[i];

  auto* top = new QVBoxLayout(this);

  BuildWhat(top);

  BuildBanner(top);

  BuildStatus(top);

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("lineTabs"));
  QWidget* linePage = BuildLinePage();
  tabs_->addTab(linePage, tr("&Line"));

  history_ = new HistoryTab(request_.settings, worker_, tabs_);
  history_->setObjectName(QStringLiteral("historyPage"));
  tabs_->addTab(history_, tr("&History"));
  top->addWidget(tabs_, 1);

  setTabOrder(sha_, retry_);
  setTabOrder(retry_, stop_);
  setTabOrder(stop_, abort_);
  setTabOrder(abort_, tabs_);
  setTabOrder(tabs_, failures_);

  connect(retry_, &QPushButton::clicked, this, &LineWindow::OnRetry);
  connect(stop_, &QPushButton::clicked, this, &LineWindow::OnStop);
  connect(abort_, &QPushButton::clicked, this, &LineWindow::OnAbort);
  connect(&tick_, &QTimer::timeout, this, [this] {
    ShowShift();
    AskSpool();
  });
  tick_.start(5000);
  ShowShift();
  SetStatus(tr("Preparing the firmware"));
}

// What is being flashed: version, image, pace and verify, station, history.
void LineWindow::BuildWhat(QVBoxLayout* top) {
  // What is being flashed.
  auto* what = new QGroupBox(tr("Being flashed"), this);
  auto* grid = new QGridLayout(what);
  version_ = Value("lineVersion", what, 1.3);
  version_->setText(request_.options.version.empty() ? tr("(unnamed)") : Q(request_.options.version));
  sha_ = new QLineEdit(what);
  sha_->setObjectName(QStringLiteral("lineSha"));
  sha_->setAccessibleName(tr("Image SHA-256"));
  sha_->setReadOnly(true);
  sha_->setFrame(false);
  sha_->setFixedWidth(sha_->fontMetrics().horizontalAdvance(QStringLiteral("0123456789abcdef…")) + 8);
  size_ = Value("lineSize", what);
  pace_ = Value("linePace", what);
  pace_->setText(
      tr("pace %1, verify %2")
          .arg(Q(app::PaceText(request_.settings.pace)), request_.settings.verify ? tr("on") : tr("off")));
  station_ = Value("lineStation", what);
  station_->setText(Q(app::StationName(request_.settings)));
  historyTarget_ = Value("lineHistory", what);
  historyTarget_->setText(HistoryTarget(request_.settings));
  historyTarget_->setWordWrap(true);
  spool_ = Value("lineSpool", what);
  spool_->hide();
  grid->addWidget(Caption(tr("Version"), what), 0, 0);
  grid->addWidget(version_, 0, 1);
  grid->addWidget(Caption(tr("Image SHA-256"), what), 0, 2);
  grid->addWidget(sha_, 0, 3);
  grid->addWidget(Caption(tr("Size"), what), 0, 4);
  grid->addWidget(size_, 0, 5);
  grid->addWidget(Caption(tr("Flash"), what), 0, 6);
  grid->addWidget(pace_, 0, 7);
  grid->addWidget(Caption(tr("Station"), what), 1, 0);
  grid->addWidget(station_, 1, 1);
  grid->addWidget(Caption(tr("History"), what), 1, 2);
  grid->addWidget(historyTarget_, 1, 3, 1, 4);
  grid->addWidget(spool_, 1, 7);
  grid->setColumnStretch(3, 1);
  top->addWidget(what);
}

// Why no slot is armed, and another attempt.
void LineWindow::BuildBanner(QVBoxLayout* top) {
  // Why no slot is armed, and another attempt.
  banner_ = new QWidget(this);
  banner_->setObjectName(QStringLiteral("prepareBanner"));
  banner_->setAutoFillBackground(true);
  QPalette bp = banner_->palette();
  bp.setColor(QPalette::Window, QColor(248, 196, 196));
  bp.setColor(QPalette::WindowText, QColor(20, 20, 20));
  banner_->setPalette(bp);
  auto* bannerRow = new QHBoxLayout(banner_);
  bannerText_ = new QLabel(banner_);
  bannerText_->setObjectName(QStringLiteral("prepareProblem"));
  bannerText_->setWordWrap(true);
  bannerText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont bf = bannerText_->font();
  bf.setBold(true);
  bannerText_->setFont(bf);
  retry_ = new QPushButton(tr("&Retry"), banner_);
  retry_->setObjectName(QStringLiteral("prepareRetry"));
  retry_->setAccessibleName(tr("Retry preparing the firmware"));
  bannerRow->addWidget(bannerText_, 1);
  bannerRow->addWidget(retry_);
  banner_->hide();
  top->addWidget(banner_);
}

// Where the line stands, the two ways to stop it, and what the operator must know.
void LineWindow::BuildStatus(QVBoxLayout* top) {
  // Where the line stands, and the two ways to stop it.
  auto* statusRow = new QHBoxLayout;
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("lineStatus"));
  status_->setWordWrap(true);
  stop_ = new QPushButton(tr("&Stop after these boards"), this);
  stop_->setObjectName(QStringLiteral("lineStop"));
  stop_->setToolTip(tr("No new board is started; the boards in progress finish (Alt+S)"));
  abort_ = new QPushButton(tr("&Abort now"), this);
  abort_->setObjectName(QStringLiteral("lineAbort"));
  abort_->setToolTip(tr("The boards in progress end now, as interrupted (Alt+A)"));
  stop_->setEnabled(false);
  abort_->setEnabled(false);
  statusRow->addWidget(status_, 1);
  statusRow->addWidget(stop_);
  statusRow->addWidget(abort_);
  top->addLayout(statusRow);
  warning_ = new QLabel(this);
  warning_->setObjectName(QStringLiteral("lineWarning"));
  warning_->setWordWrap(true);
  warning_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QPalette wp = warning_->palette();
  wp.setColor(QPalette::WindowText, QColor(150, 70, 0));
  warning_->setPalette(wp);
  warning_->hide();
  top->addWidget(warning_);
}

// The tiles above, the shift and the recent failures below.
QWidget* LineWindow::BuildLinePage() {
  auto* linePage = new QWidget(tabs_);
  linePage->setObjectName(QStringLiteral("linePage"));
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
  return linePage;
}

// The shift's figures since the window opened.
QGroupBox* LineWindow::BuildShift(QWidget* linePage) {
  auto* shift = new QGroupBox(tr("This shift (since the window opened)"), linePage);
  auto* sg = new QGridLayout(shift);
  shiftDone_ = Value("shiftDone", shift, 1.6);
  shiftFailed_ = Value("shiftFailed", shift, 1.6);
  shiftYield_ = Value("shiftYield", shift, 1.6);
  shiftRate_ = Value("shiftRate", shift, 1.6);
  shiftMedian_ = Value("shiftMedian", shift, 1.6);
  const std::pair<QLabel*, QString> figures[] = {{shiftDone_, tr("Done")},
                                                 {shiftFailed_, tr("Failed")},
                                                 {shiftYield_, tr("Yield")},
                                                 {shiftRate_, tr("Boards per hour")},
                                                 {shiftMedian_, tr("Median per board")}};
  int column = 0;
  for (const auto& [label, caption] : figures) {
    label->setAccessibleName(caption);
    sg->addWidget(label, 0, column, Qt::AlignHCenter | Qt::AlignBottom);
    sg->addWidget(Caption(caption, shift), 1, column++, Qt::AlignHCenter | Qt::AlignTop);
  }
  sg->setRowStretch(2, 1);
  return shift;
}

LineWindow::~LineWindow() = default;

app::LineOutput& LineWindow::Output() {
  return *adapter_;
}

void LineWindow::Show(const std::optional<bootmon::JobOutcome>& failure) {
  resize(1040, 760);
  show();
  AskSpool();
  if (failure) {
    ShowFailure(*failure);
    return;
  }
  ShowPrepared();
  request_.start();
}

void LineWindow::ShowFailure(const bootmon::JobOutcome& failure) {
  const std::string cause(bootmon::CauseText(failure.cause));
  bannerText_->setText(
      tr("The firmware cannot be prepared (attempt %1): %2\nCause: %3. No slot is armed until it is "
         "ready; mend the cause and retry.")
          .arg(attempts_)
          .arg(Q(fwm::MessageLine(failure.reason)), Q(cause)));
  banner_->show();
  retry_->setEnabled(true);
  SetStatus(tr("Waiting for the firmware: no slot is armed"));
}

void LineWindow::ShowPrepared() {
  banner_->hide();
  version_->setText(request_.options.version.empty() ? tr("(unnamed)") : Q(request_.options.version));
  const std::string& sha = request_.line.ImageSha();
  sha_->setText(Q(sha));
  sha_->setCursorPosition(0);
  sha_->setToolTip(Q(sha));
  const size_t bytes = request_.line.Image().Size();
  size_->setText(tr("%1 bytes (%2 KiB)").arg(bytes).arg(double(bytes) / 1024, 0, 'f', 1));
  stop_->setEnabled(true);
  abort_->setEnabled(true);
  SetStatus(request_.options.slots.empty() ? tr("Serving: every board in boot mode is flashed")
                                           : tr("Serving: put a board in any slot"));
}

void LineWindow::OnRetry() {
  retry_->setEnabled(false);
  ++attempts_;
  SetStatus(tr("Preparing the firmware"));
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const std::optional<bootmon::JobOutcome> failure = request_.prepare();
  QApplication::restoreOverrideCursor();
  if (failure) {
    ShowFailure(*failure);
    return;
  }
  ShowPrepared();
  request_.start();
}

void LineWindow::OnStop() {
  stop_->setEnabled(false);
  SetStatus(tr("Stopping: no new board is started; the boards in progress finish"));
  request_.line.Drain();
}

void LineWindow::OnAbort() {
  if (!Confirm(this,
               "Abort the boards in progress now? They end as failed (interrupted) and stay in boot mode, "
               "to be flashed again."))
    return;
  stop_->setEnabled(false);
  abort_->setEnabled(false);
  request_.line.Abort();
}

void LineWindow::Over() {
  over_ = true;
  stop_->setEnabled(false);
  abort_->setEnabled(false);
  if (!closing_) SetStatus(tr("Stopped: no board is started any more. Close the window to end."));
}

void LineWindow::SetStatus(const QString& text) {
  status_->setText(text);
  QFont f = status_->font();
  f.setBold(true);
  f.setPointSizeF(QApplication::font().pointSizeF() * 1.2);
  status_->setFont(f);
}

bool LineWindow::AnyFlashing() const {
  return std::any_of(flashing_.begin(), flashing_.end(), [](const auto& e) { return e.second; });
}

void LineWindow::closeEvent(QCloseEvent* event) {
  // The run closes the window once it ends; until then the window stays.
  event->ignore();
  if (closing_) return;
  if (AnyFlashing() && !Confirm(this, "Boards are being flashed. Let them finish, then close?")) return;
  closing_ = true;
  stop_->setEnabled(false);
  SetStatus(tr("Closing once the boards in progress end"));
  request_.close();
}

// The tiles follow the width their scroll area gives them, once its layout has set it.
bool LineWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tileViewport_ && event->type() == QEvent::Resize) Reflow();
  return QWidget::eventFilter(watched, event);
}

std::vector<LineTile*> LineWindow::Tiles() const {
  std::vector<LineTile*> out;
  for (const std::string& place : order_) out.push_back(tiles_.at(place));
  return out;
}

LineTile& LineWindow::TileFor(const std::string& place, const std::string& slot) {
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
void LineWindow::Reflow() {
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

void LineWindow::SlotChanged(const app::SlotStatus& status, bool gone) {
  const std::string place = status.place.empty() ? status.slot : status.place;
  placeOf_[status.slot] = place;
  LineTile& tile = TileFor(place, status.slot);
  flashing_[place] = !gone && status.state == app::SlotState::Flashing;
  if (gone)
    tile.ShowGone();
  else
    tile.Show(status, request_.settings.verify);
}

void LineWindow::Progress(const std::string& slot, int position, int maximum) {
  const auto place = placeOf_.find(slot);
  if (place == placeOf_.end()) return;
  if (const auto tile = tiles_.find(place->second); tile != tiles_.end())
    tile->second->ShowProgress(position, maximum);
}

void LineWindow::BoardEnded(const app::BoardEnd& end) {
  // A port another program holds was no flash attempt, and a firmware that could not be prepared
  // is the banner's: neither counts among the boards.
  if (end.cause == bootmon::FailCause::NoBoard || (end.slot.empty() && end.port.empty())) return;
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
  history_->Changed();
  AskSpool();
}

void LineWindow::Warning(const std::string& line) {
  warning_->setText(Q(line));
  warning_->show();
}

ShiftFigures LineWindow::Figures() const {
  return Shift(doneSeconds_, failedSeconds_, double(opened_.elapsed()) / 1000);
}

void LineWindow::ShowShift() {
  const ShiftFigures f = Figures();
  const bool any = f.done + f.failed > 0;
  shiftDone_->setText(QString::number(f.done));
  shiftFailed_->setText(QString::number(f.failed));
  shiftYield_->setText(any ? QStringLiteral("%1 %").arg(f.yieldPercent, 0, 'f', 1) : QStringLiteral("–"));
  shiftRate_->setText(any ? QString::number(f.perHour, 'f', 0) : QStringLiteral("–"));
  shiftMedian_->setText(any ? QStringLiteral("%1 s").arg(f.medianSeconds, 0, 'f', 2) : QStringLiteral("–"));
}

// Only a PostgreSQL history has a spool; its count is read on the worker.
void LineWindow::AskSpool() {
  if (request_.settings.historyUrl.empty()) return;
  worker_.Post([this] {
    QString text;
    try {
      const size_t waiting = app::CountSpool(request_.settings).ours;
      if (waiting > 0) text = tr("%n record(s) wait in the spool", nullptr, int(waiting));
    } catch (const app::HistoryError& e) {
      text = tr("The spool cannot be read: %1").arg(Q(fwm::MessageLine(e.what())));
    }
    Answer(this, text, [this](const QString& t) {
      spool_->setText(t);
      spool_->setVisible(!t.isEmpty());
    });
  });
}

}  // namespace window
