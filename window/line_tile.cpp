/*
 * Shows one socket of the line as a coloured panel and turns the line's reports into words. Show
 * picks colour and text from the reported state, and ShowProgress and ShowGone adjust what it
 * left. Colour, state text and look_ change together in SetLook, and look_ then decides what later
 * calls may do: progress counts while the tile is Busy, and ShowGone leaves a Busy tile alone.
 * ShowEnd keeps the finished board in last_, so that ShowGone can still show it once the socket is
 * empty.
 */
#include "window/line_tile.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <cstdint>

#include "bootmon/outcome.h"
#include "window/qt_text.h"

namespace window {

namespace {

// Light backgrounds under dark text: the words carry the state, the colour only helps.
QColor Background(LineTile::Look look) {
  switch (look) {
    case LineTile::Look::Waiting:
      return {232, 236, 242};
    case LineTile::Look::Busy:
      return {255, 241, 184};
    case LineTile::Look::Done:
      return {197, 236, 197};
    case LineTile::Look::Failed:
      return {248, 196, 196};
    case LineTile::Look::Held:
      return {242, 214, 170};
  }
  // Reached for a value outside the enumerators; the switch has no default, so a compiler can warn
  // when a new Look lacks its colour.
  return {};
}

QString Seconds(double seconds) {
  return QString::number(seconds, 'f', 2) + QStringLiteral(" s");
}

}  // namespace

LineTile::LineTile(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::StyledPanel);
  // Without this the Window colour that SetLook puts into the palette would not be painted.
  setAutoFillBackground(true);
  setMinimumSize(230, 150);
  // As tall as the wrapped state and reason need: nothing is cut off.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  auto* layout = new QVBoxLayout(this);
  name_ = new QLabel(this);
  name_->setObjectName(QStringLiteral("tileName"));
  QFont nameFont = name_->font();
  nameFont.setBold(true);
  nameFont.setPointSizeF(nameFont.pointSizeF() * 1.15);
  name_->setFont(nameFont);
  state_ = new QLabel(this);
  state_->setObjectName(QStringLiteral("tileState"));
  QFont stateFont = state_->font();
  stateFont.setBold(true);
  stateFont.setPointSizeF(stateFont.pointSizeF() * 1.8);
  state_->setFont(stateFont);
  state_->setWordWrap(true);
  // Room for two lines: "Failed – remove the board" wraps in a narrow tile and must not be cut.
  state_->setMinimumHeight(QFontMetrics(stateFont).lineSpacing() * 2 + 4);
  // A state of one line stays at the top of the two-line room instead of floating in its middle.
  state_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("tileProgress"));
  progress_->setAccessibleName(tr("Progress"));
  // The bar counts percent, which ShowProgress works out, not pages or bytes.
  progress_->setRange(0, 100);
  // Kept in the layout while hidden, so tiles in one row stay the same height.
  QSizePolicy keep = progress_->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  progress_->setSizePolicy(keep);
  board_ = new QLabel(this);
  board_->setObjectName(QStringLiteral("tileBoard"));
  board_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  board_->setWordWrap(true);
  // A 32-digit identifier fits the narrowest tile on one line.
  QFont boardFont = board_->font();
  boardFont.setPointSizeF(boardFont.pointSizeF() * 0.9);
  board_->setFont(boardFont);
  reason_ = new QLabel(this);
  reason_->setObjectName(QStringLiteral("tileReason"));
  reason_->setWordWrap(true);
  reason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  for (QWidget* w :
       {static_cast<QWidget*>(name_), static_cast<QWidget*>(state_), static_cast<QWidget*>(progress_),
        static_cast<QWidget*>(board_), static_cast<QWidget*>(reason_)})
    layout->addWidget(w);
  layout->addStretch();
  // Comes after the labels are made, since SetLook writes through state_.
  SetLook(Look::Waiting, tr("Waiting for a board"));
  progress_->hide();
}

void LineTile::SetName(const QString& shown, const QString& full) {
  name_->setText(shown);
  name_->setToolTip(full);
  setToolTip(full);
  setAccessibleName(tr("Slot %1").arg(shown));
}

QString LineTile::StateText() const {
  return state_->text();
}

// Starts from the tile's present palette, so the other colour roles are kept. The text colour is
// fixed as well, because a dark desktop theme would otherwise put light text on these light
// backgrounds.
void LineTile::SetLook(Look look, const QString& state) {
  look_ = look;
  QPalette p = palette();
  p.setColor(QPalette::Window, Background(look));
  p.setColor(QPalette::WindowText, QColor(20, 20, 20));
  setPalette(p);
  state_->setText(state);
  setAccessibleDescription(state);
}

void LineTile::Show(const app::SlotStatus& status, bool verify) {
  // Kept for ShowProgress, which is not told whether a read back follows.
  verify_ = verify;
  switch (status.state) {
    case app::SlotState::Waiting:
      SetLook(Look::Waiting, tr("Waiting for a board"));
      progress_->hide();
      // The last board stays in view, in small letters, until the next one starts.
      if (status.last) ShowLast(*status.last);
      reason_->clear();
      break;
    case app::SlotState::Flashing:
      SetLook(Look::Busy, tr("Flashing"));
      // Back to zero before the bar is shown, or it would open at the previous board's percentage.
      progress_->setValue(0);
      progress_->show();
      board_->clear();
      reason_->clear();
      break;
    case app::SlotState::RemoveBoard:
      if (status.last) ShowEnd(*status.last, true);
      break;
    case app::SlotState::Held:
      SetLook(Look::Held, tr("Held by another program"));
      progress_->hide();
      board_->clear();
      reason_->setText(status.holder.empty() ? tr("The port is in use; close the program that holds it")
                                             : tr("Held by %1").arg(Q(status.holder)));
      break;
  }
}

void LineTile::ShowEnd(const app::BoardEnd& end, bool inSocket) {
  // Remembered for ShowGone, which gets no board of its own.
  last_ = end;
  const QString remove = inSocket ? tr(" – remove the board") : QString();
  SetLook(end.done ? Look::Done : Look::Failed, (end.done ? tr("Done") : tr("Failed")) + remove);
  progress_->hide();
  board_->setText((end.uid.empty() ? tr("no identifier") : Q(end.uid)) + QStringLiteral("   ") +
                  Seconds(end.seconds));
  if (end.done) {
    reason_->clear();
  } else {
    // Both texts go in with one arg call, so a percent sign and digit inside the first are not
    // taken for a placeholder.
    reason_->setText(
        QStringLiteral("%1: %2").arg(Q(std::string(bootmon::CauseText(end.cause))), Q(end.reason)));
  }
}

void LineTile::ShowLast(const app::BoardEnd& end) {
  board_->setText(tr("Last: %1, %2\n%3")
                      .arg(end.done ? tr("done") : tr("failed"), Seconds(end.seconds),
                           end.uid.empty() ? tr("no identifier") : Q(end.uid)));
}

void LineTile::ShowGone() {
  if (look_ == Look::Busy) return;  // the line ends the board first
  // last_ is empty until a first end was shown here; the board line then stays as it is.
  if (last_) ShowLast(*last_);
  SetLook(Look::Waiting, tr("Waiting for a board"));
  progress_->hide();
  reason_->clear();
}

void LineTile::ShowProgress(int position, int maximum) {
  if (look_ != Look::Busy) return;
  // Widened before the multiplication: as int, position * 100 would overflow above 21,474,836.
  // Position 128 of 512 gives 25, and a maximum of zero or less gives 0.
  const int percent = maximum > 0 ? int(int64_t(position) * 100 / maximum) : 0;
  progress_->setValue(percent);
  // The pages are all sent; what follows is the read back.
  if (verify_ && maximum > 0 && position >= maximum) SetLook(Look::Busy, tr("Verifying"));
}

}  // namespace window
