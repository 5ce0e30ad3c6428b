#pragma once
// The line's window's Line page: one tile per socket, the shift's figures and the recent
// failures. It shows what the line tells (slots, progress, boards' ends) and asks nothing.
#include <QElapsedTimer>
#include <QWidget>
#include <map>
#include <string>
#include <vector>

#include "app/line/production_line.h"
#include "app/line/shift.h"

class QGridLayout;
class QGroupBox;
class QLabel;
class QTreeWidget;

namespace window {

class LineTile;

// The header's and the shift's labels: a grey caption, a bold value (scaled).
QLabel* LineCaption(const QString& text, QWidget* parent);
QLabel* LineValue(const char* name, QWidget* parent, double scale = 1.0);

class LinePage final : public QWidget {
  Q_OBJECT
 public:
  // slots: the --slot paths (their tiles take the short names); verify: boards are read back.
  LinePage(const std::vector<std::string>& slots, bool verify, QWidget* parent = nullptr);

  void SlotChanged(const app::SlotStatus& status, bool gone);
  void Progress(const std::string& slot, int position, int maximum);
  // A board's end into the shift and, when it failed, the failures list. False when it was no
  // board: a port another program holds, or a firmware that could not be prepared.
  bool BoardEnded(const app::BoardEnd& end);
  // The shift's figures again (the rate goes on falling while no board ends).
  void ShowShift();

  // The tiles in the order shown.
  std::vector<LineTile*> Tiles() const;
  app::ShiftFigures Figures() const;
  bool AnyFlashing() const;
  QTreeWidget* Failures() const { return failures_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QGroupBox* BuildShift(QWidget* linePage);
  void Reflow();
  LineTile& TileFor(const std::string& place, const std::string& slot);

  bool verify_;
  QElapsedTimer opened_;
  std::vector<double> doneSeconds_, failedSeconds_;
  std::map<std::string, std::string> shortNames_;  // --slot path -> its tile's name
  std::map<std::string, LineTile*> tiles_;         // by place
  std::vector<std::string> order_;                 // places, in the order their tiles came
  std::map<std::string, std::string> placeOf_;     // slot -> place
  std::map<std::string, bool> flashing_;           // place -> a board is in progress
  int columns_ = 0;

  QWidget* tileArea_;
  QWidget* tileViewport_;
  QGridLayout* tileGrid_;
  QLabel* shiftDone_;
  QLabel* shiftFailed_;
  QLabel* shiftYield_;
  QLabel* shiftRate_;
  QLabel* shiftMedian_;
  QTreeWidget* failures_;
};

}  // namespace window
