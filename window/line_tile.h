#pragma once
// One slot of the line's window: its name, its state in words (large, to be read from a step
// back) and in colour, the progress of the board being flashed, the board's identifier, the
// seconds it took, and the cause and reason of a failure.
#include <QFrame>
#include <optional>
#include <string>

#include "app/line/production_line.h"

class QLabel;
class QProgressBar;

namespace window {

class LineTile : public QFrame {
  Q_OBJECT
 public:
  enum class Look { Waiting, Busy, Done, Failed, Held };

  explicit LineTile(QWidget* parent = nullptr);

  // The slot's name as shown and in full (its tooltip).
  void SetName(const QString& shown, const QString& full);
  // The slot as the line sees it; verify: the flash is read back after the last page.
  void Show(const app::SlotStatus& status, bool verify);
  // The slot's board went and the tile waits for the next one there.
  void ShowGone();
  void ShowProgress(int position, int maximum);

  Look CurrentLook() const { return look_; }
  QString StateText() const;

 private:
  void SetLook(Look look, const QString& state);
  void ShowEnd(const app::BoardEnd& end, bool inSocket);
  void ShowLast(const app::BoardEnd& end);

  Look look_ = Look::Waiting;
  bool verify_ = false;
  std::optional<app::BoardEnd> last_;
  QLabel* name_;
  QLabel* state_;
  QProgressBar* progress_;
  QLabel* board_;   // identifier and seconds
  QLabel* reason_;  // cause and reason of a failure, or the holder
};

}  // namespace window
