#pragma once
// The production line's window (`fwmanager station --window`): what is being flashed, one tile
// per slot, the shift at a glance, the recent failures, drain and abort, and the History tab. It
// is one more face of the one app::ProductionLine: it reads the line's news through LineOutput
// and asks the line to start, drain or abort, nothing more.
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/line_face.h"
#include "window/worker.h"

class QGridLayout;
class QGroupBox;
class QVBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;

namespace window {

class HistoryTab;
class LineTile;

// The face main.cpp hands to the command line.
std::unique_ptr<cli::LineFace> MakeLineWindow(const cli::LineFaceRequest& request);

// Replaces the yes/no question (tests answer it without a modal loop); empty: the real box.
using ConfirmHook = std::function<bool(const std::string& question)>;
ConfirmHook SetConfirmHook(ConfirmHook hook);

// The --slot paths as the tiles name them: what tells the sockets apart (the parts all of them
// share left out at separators), or the file name for one slot.
std::vector<std::string> ShortSlotNames(const std::vector<std::string>& paths);

// The shift since the window opened: boards only (a held port is no board).
struct ShiftFigures {
  size_t done = 0;
  size_t failed = 0;
  double yieldPercent = 0;   // done of all ended
  double perHour = 0;        // boards ended per hour of the window's time
  double medianSeconds = 0;  // of the boards that ended
};
ShiftFigures Shift(const std::vector<double>& doneSeconds, const std::vector<double>& failedSeconds,
                   double elapsedSeconds);

class LineWindow final : public QWidget, public cli::LineFace {
  Q_OBJECT
 public:
  explicit LineWindow(const cli::LineFaceRequest& request, QWidget* parent = nullptr);
  ~LineWindow() override;

  app::LineOutput& Output() override;
  void Show(const std::optional<bootmon::JobOutcome>& failure) override;
  void Over() override;

  void OnRetry();
  void OnStop();
  void OnAbort();

  HistoryTab& History() const { return *history_; }
  // The tiles in the order shown.
  std::vector<LineTile*> Tiles() const;
  ShiftFigures Figures() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildWhat(QVBoxLayout* top);
  void BuildBanner(QVBoxLayout* top);
  void BuildStatus(QVBoxLayout* top);
  QWidget* BuildLinePage();
  QGroupBox* BuildShift(QWidget* linePage);
  class Adapter;
  void SlotChanged(const app::SlotStatus& status, bool gone);
  void Progress(const std::string& slot, int position, int maximum);
  void BoardEnded(const app::BoardEnd& end);
  void Warning(const std::string& line);
  void ShowFailure(const bootmon::JobOutcome& failure);
  void ShowPrepared();
  void ShowShift();
  void AskSpool();
  void Reflow();
  LineTile& TileFor(const std::string& place, const std::string& slot);
  bool AnyFlashing() const;
  void SetStatus(const QString& text);

  cli::LineFaceRequest request_;
  std::unique_ptr<Adapter> adapter_;
  Worker worker_;
  QElapsedTimer opened_;
  std::vector<double> doneSeconds_, failedSeconds_;
  int attempts_ = 1;
  bool closing_ = false;
  bool over_ = false;
  std::map<std::string, std::string> shortNames_;  // --slot path -> its tile's name
  std::map<std::string, LineTile*> tiles_;         // by place
  std::vector<std::string> order_;                 // places, in the order their tiles came
  std::map<std::string, std::string> placeOf_;     // slot -> place
  std::map<std::string, bool> flashing_;           // place -> a board is in progress
  QTimer tick_;  // the rate goes on falling while no board ends; the spool is asked again
  int columns_ = 0;

  QTabWidget* tabs_;
  QLabel* version_;
  QLineEdit* sha_;
  QLabel* size_;
  QLabel* pace_;
  QLabel* station_;
  QLabel* historyTarget_;
  QLabel* spool_;
  QWidget* banner_;
  QLabel* bannerText_;
  QPushButton* retry_;
  QLabel* status_;
  QLabel* warning_;
  QWidget* tileArea_;
  QWidget* tileViewport_;
  QGridLayout* tileGrid_;
  QLabel* shiftDone_;
  QLabel* shiftFailed_;
  QLabel* shiftYield_;
  QLabel* shiftRate_;
  QLabel* shiftMedian_;
  QTreeWidget* failures_;
  QPushButton* stop_;
  QPushButton* abort_;
  HistoryTab* history_;
};

}  // namespace window
