/*
 * Builds the production line's window and ties it to the run it is given. News comes in through
 * Adapter, which passes it to the line page, the history tab and the warning label; the buttons go
 * the other way, to run_ and its line. Show either starts the run or puts up the failure banner,
 * from which OnRetry tries again until the firmware is prepared and the run can start. Closing is
 * a request to the run, not an act of the window. The spool's count is read on worker_ and handed
 * back for display.
 */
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
#include "window/line_page.h"
#include "window/qt_text.h"

namespace window {

namespace {

// The one place the hook lives, shared by Confirm and SetConfirmHook and made at first use. While
// it is empty, Confirm opens the real box.
ConfirmHook& Confirms() {
  static ConfirmHook hook;
  return hook;
}

// No is the default button and nothing but Yes counts as consent, so a stray Enter or a box closed
// without an answer changes nothing.
bool Confirm(QWidget* parent, const std::string& question) {
  if (Confirms()) return Confirms()(question);
  return QMessageBox::question(parent, QStringLiteral("Production line – fwmanager"), Q(question),
                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

// Where the history goes, as the header shows it: never a password.
QString HistoryTarget(const app::Settings& settings) {
  if (settings.PostgresHistory()) {
    // The address is scrubbed before it is parsed, and just its path and host are used below.
    const QUrl url(Q(app::ScrubPgUri(settings.historyUrl)));
    QString db = url.path();
    // The path of a URL begins with a slash: "/fleet" becomes "fleet", and a bare "/" becomes
    // empty, shown as (default).
    if (db.startsWith(QLatin1Char('/'))) db.remove(0, 1);
    const QString host = url.host().isEmpty() ? QStringLiteral("the local server") : url.host();
    return QObject::tr("PostgreSQL: database %1 on %2")
        .arg(db.isEmpty() ? QStringLiteral("(default)") : db, host);
  }
  const std::optional<app::Located> where = app::LocateHistory(settings);
  if (!where) return QObject::tr("none (History=none): no records are kept");
  return QObject::tr("SQLite: %1").arg(Q(where->path.string()));
}

}  // namespace

// Hands back the hook that was set before, so a caller can restore it afterwards.
ConfirmHook SetConfirmHook(ConfirmHook hook) {
  return std::exchange(Confirms(), std::move(hook));
}

// The line's news, on the thread that pumps the boards: the window's own widgets only.
class LineWindow::Adapter final : public app::LineOutput {
 public:
  // Only stores the reference: the window is still being constructed here, and page_ and history_
  // are not set yet. News may come through the adapter once the window's constructor is done.
  explicit Adapter(LineWindow& w) : w_(w) {}
  // Log lines are dropped; this window has no view for them.
  void LogLine(const std::optional<std::string>&, const std::string&, const std::string&) override {}
  void Progress(const std::string& slot, int position, int maximum) override {
    w_.page_->Progress(slot, position, maximum);
  }
  void BoardEnded(const app::BoardEnd& result) override {
    // An end that was no board leaves the history tab and the spool count alone.
    if (!w_.page_->BoardEnded(result)) return;
    w_.history_->Changed();
    // Asked at once, so the count need not wait for the next tick.
    w_.AskSpool();
  }
  void Warning(const std::string& line) override { w_.Warning(line); }
  void SlotChanged(const app::SlotStatus& status, bool gone) override { w_.page_->SlotChanged(status, gone); }

 private:
  LineWindow& w_;
};

// The window gets no Qt parent, so the returned pointer is its one owner. It keeps a reference to
// run, which must outlive it.
std::unique_ptr<app::LineFace> MakeLineWindow(app::LineRun& run) {
  return std::make_unique<LineWindow>(run);
}

LineWindow::LineWindow(app::LineRun& run, QWidget* parent)
    : QWidget(parent), run_(run), adapter_(std::make_unique<Adapter>(*this)) {
  setWindowTitle(QStringLiteral("Production line – fwmanager"));
  setObjectName(QStringLiteral("lineWindow"));

  auto* top = new QVBoxLayout(this);

  // Each of the three builders appends to top, so the order of the calls is the order on screen.
  // They also create the widgets that the tab order and the connections below use, and so must run
  // first.
  BuildWhat(top);

  BuildBanner(top);

  BuildStatus(top);

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("lineTabs"));
  page_ = new LinePage(run_.Options().slots, run_.RunSettings().verify, tabs_);
  tabs_->addTab(page_, tr("&Line"));

  history_ = new HistoryTab(run_.RunSettings(), worker_, tabs_);
  history_->setObjectName(QStringLiteral("historyPage"));
  tabs_->addTab(history_, tr("&History"));
  // The tabs take the spare height; the header, banner and status rows keep their own.
  top->addWidget(tabs_, 1);

  // Each call places its second widget after its first, so the pairs form one chain and must stay
  // in this sequence.
  setTabOrder(sha_, retry_);
  setTabOrder(retry_, stop_);
  setTabOrder(stop_, abort_);
  setTabOrder(abort_, tabs_);
  setTabOrder(tabs_, page_->Failures());

  connect(retry_, &QPushButton::clicked, this, &LineWindow::OnRetry);
  connect(stop_, &QPushButton::clicked, this, &LineWindow::OnStop);
  connect(abort_, &QPushButton::clicked, this, &LineWindow::OnAbort);
  connect(&tick_, &QTimer::timeout, this, [this] {
    page_->ShowShift();
    AskSpool();
  });
  // Every five seconds. Nothing here stops the timer, so the figures and the spool count are
  // renewed even after serving has ended.
  tick_.start(5000);
  // Stands until Show replaces it, through ShowPrepared or ShowFailure.
  SetStatus(tr("Preparing the firmware"));
}

// What is being flashed: version, image, pace and verify, station, history.
void LineWindow::BuildWhat(QVBoxLayout* top) {
  // What is being flashed.
  auto* what = new QGroupBox(tr("Being flashed"), this);
  auto* grid = new QGridLayout(what);
  version_ = LineValue("lineVersion", what, 1.3);
  version_->setText(run_.Options().version.empty() ? tr("(unnamed)") : Q(run_.Options().version));
  // A read-only field instead of a label, so that a hash longer than the field can be scrolled,
  // selected and copied. It stays empty, like size_, until ShowPrepared.
  sha_ = new QLineEdit(what);
  sha_->setObjectName(QStringLiteral("lineSha"));
  sha_->setAccessibleName(tr("Image SHA-256"));
  sha_->setReadOnly(true);
  sha_->setFrame(false);
  // Room for sixteen characters and an ellipsis, with 8 pixels to spare; the tooltip set in
  // ShowPrepared has the whole hash.
  sha_->setFixedWidth(sha_->fontMetrics().horizontalAdvance(QStringLiteral("0123456789abcdef…")) + 8);
  size_ = LineValue("lineSize", what);
  pace_ = LineValue("linePace", what);
  pace_->setText(
      tr("pace %1, verify %2")
          .arg(Q(app::PaceText(run_.RunSettings().pace)), run_.RunSettings().verify ? tr("on") : tr("off")));
  station_ = LineValue("lineStation", what);
  station_->setText(Q(app::StationName(run_.RunSettings())));
  historyTarget_ = LineValue("lineHistory", what);
  historyTarget_->setText(HistoryTarget(run_.RunSettings()));
  historyTarget_->setWordWrap(true);
  spool_ = LineValue("lineSpool", what);
  // Appears when AskSpool has something to tell.
  spool_->hide();
  grid->addWidget(LineCaption(tr("Version"), what), 0, 0);
  grid->addWidget(version_, 0, 1);
  grid->addWidget(LineCaption(tr("Image SHA-256"), what), 0, 2);
  grid->addWidget(sha_, 0, 3);
  grid->addWidget(LineCaption(tr("Size"), what), 0, 4);
  grid->addWidget(size_, 0, 5);
  grid->addWidget(LineCaption(tr("Flash"), what), 0, 6);
  grid->addWidget(pace_, 0, 7);
  grid->addWidget(LineCaption(tr("Station"), what), 1, 0);
  grid->addWidget(station_, 1, 1);
  grid->addWidget(LineCaption(tr("History"), what), 1, 2);
  // Spans columns 3 to 6 of the second row, which leaves column 7 for the spool.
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
  // Needed for the red of the palette below to be painted at all.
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
  // Both stay off until ShowPrepared, because their handlers call on the run's line, which serves
  // nothing before the firmware is ready.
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

// Defined here, where Adapter is a complete type: the header only declares it, and the unique_ptr
// that holds it needs the full class to delete it.
LineWindow::~LineWindow() = default;

// The adapter belongs to the window, so the reference is good only as long as the window lives.
app::LineOutput& LineWindow::Output() {
  return *adapter_;
}

void LineWindow::Show(const std::optional<bootmon::JobOutcome>& failure) {
  resize(1040, 760);
  show();
  // Before the branch, so the count shows even while the firmware cannot be prepared.
  AskSpool();
  if (failure) {
    ShowFailure(*failure);
    return;
  }
  // The header and the buttons are brought up to date first, then the run starts, so news from the
  // first board meets a finished window.
  ShowPrepared();
  run_.Start();
}

void LineWindow::ShowFailure(const bootmon::JobOutcome& failure) {
  const std::string cause(bootmon::CauseText(failure.cause));
  // The attempt number goes in first and the two texts together after it, so a percent sign and
  // digit in the reason cannot be taken for the placeholder of the cause.
  bannerText_->setText(
      tr("The firmware cannot be prepared (attempt %1): %2\nCause: %3. No slot is armed until it is "
         "ready; mend the cause and retry.")
          .arg(attempts_)
          .arg(Q(fwm::MessageLine(failure.reason)), Q(cause)));
  banner_->show();
  // OnRetry switched the button off; without this a second failure would leave no way to try
  // again.
  retry_->setEnabled(true);
  SetStatus(tr("Waiting for the firmware: no slot is armed"));
}

// Changes the display and nothing else: both callers start the run themselves right afterwards.
// The version is set again here, as the constructor filled it in before the firmware was ready.
void LineWindow::ShowPrepared() {
  banner_->hide();
  version_->setText(run_.Options().version.empty() ? tr("(unnamed)") : Q(run_.Options().version));
  const std::string& sha = run_.Line().ImageSha();
  sha_->setText(Q(sha));
  // Setting the text leaves the cursor at its end, and the narrow field would show the last digits
  // instead of the first.
  sha_->setCursorPosition(0);
  sha_->setToolTip(Q(sha));
  const size_t bytes = run_.Line().Image().Size();
  // For example, 65536 bytes read "65536 bytes (64.0 KiB)".
  size_->setText(tr("%1 bytes (%2 KiB)").arg(bytes).arg(double(bytes) / 1024, 0, 'f', 1));
  stop_->setEnabled(true);
  abort_->setEnabled(true);
  SetStatus(run_.Options().slots.empty() ? tr("Serving: every board in boot mode is flashed")
                                         : tr("Serving: put a board in any slot"));
}

void LineWindow::OnRetry() {
  retry_->setEnabled(false);
  // The count begins at 1 for the attempt made before the window was shown, so a first retry that
  // fails is reported as attempt 2.
  ++attempts_;
  SetStatus(tr("Preparing the firmware"));
  // Retry gives its result before this handler goes on, so the window does not respond meanwhile.
  // Override cursors stack: each one set needs its restore.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const std::optional<bootmon::JobOutcome> failure = run_.Retry();
  QApplication::restoreOverrideCursor();
  if (failure) {
    ShowFailure(*failure);
    return;
  }
  ShowPrepared();
  run_.Start();
}

// Abort stays enabled, so boards that are still finishing can be cut short after all.
void LineWindow::OnStop() {
  stop_->setEnabled(false);
  SetStatus(tr("Stopping: no new board is started; the boards in progress finish"));
  run_.Line().Drain();
}

void LineWindow::OnAbort() {
  // Asked before anything changes: after a No both buttons and the line are as they were.
  if (!Confirm(this,
               "Abort the boards in progress now? They end as failed (interrupted) and stay in boot mode, "
               "to be flashed again."))
    return;
  stop_->setEnabled(false);
  abort_->setEnabled(false);
  run_.Line().Abort();
}

void LineWindow::ServingEnded() {
  over_ = true;
  stop_->setEnabled(false);
  abort_->setEnabled(false);
  // While the window is closing, the status set by closeEvent stays.
  if (!closing_) SetStatus(tr("Stopped: no board is started any more. Close the window to end."));
}

void LineWindow::SetStatus(const QString& text) {
  status_->setText(text);
  QFont f = status_->font();
  f.setBold(true);
  // Sized from the application's font, not the label's own, since this runs at each change of
  // status: 10 points give 12 every time, where the label's own font would grow from 12 to 14.4
  // and on.
  f.setPointSizeF(QApplication::font().pointSizeF() * 1.2);
  status_->setFont(f);
}

void LineWindow::closeEvent(QCloseEvent* event) {
  // The run closes the window once it ends; until then the window stays.
  event->ignore();
  // A further click on the close button neither asks again nor calls Close twice.
  if (closing_) return;
  if (page_->AnyFlashing() && !Confirm(this, "Boards are being flashed. Let them finish, then close?"))
    return;
  // Set before run_.Close(), so that a ServingEnded that follows finds it and keeps the closing
  // text.
  closing_ = true;
  // Abort is left as it is, so the operator need not wait for slow boards.
  stop_->setEnabled(false);
  SetStatus(tr("Closing once the boards in progress end"));
  run_.Close();
}

// A new warning replaces the one before it, and the last one stays in view: nothing hides the
// label again.
void LineWindow::Warning(const std::string& line) {
  warning_->setText(Q(line));
  warning_->show();
}

// Only a PostgreSQL history has a spool; its count is read on the worker.
void LineWindow::AskSpool() {
  if (!run_.RunSettings().PostgresHistory()) return;
  // This part runs on the worker and touches no widget; it just makes the text. The function given
  // to Answer is what changes spool_.
  worker_.Post([this] {
    QString text;
    try {
      const size_t waiting = app::CountSpool(run_.RunSettings()).ours;
      // A count of zero leaves the text empty, which hides the label below. With 3 waiting, %n
      // becomes 3.
      if (waiting > 0) text = tr("%n record(s) wait in the spool", nullptr, int(waiting));
    } catch (const app::HistoryError& e) {
      // A failed read is shown in the same label, so it is not mistaken for an empty spool.
      text = tr("The spool cannot be read: %1").arg(Q(fwm::MessageLine(e.what())));
    }
    Answer(this, text, [this](const QString& t) {
      spool_->setText(t);
      spool_->setVisible(!t.isEmpty());
    });
  });
}

}  // namespace window
