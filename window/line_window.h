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

#include "app/line/line_run.h"
#include "app/line/shift.h"
#include "window/line_page.h"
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
class LinePage;
class LineTile;

// The face main.cpp hands to the command line.
std::unique_ptr<app::LineFace> MakeLineWindow(app::LineRun& run);

// Replaces the yes/no question (tests answer it without a modal loop); empty: the real box.
using ConfirmHook = std::function<bool(const std::string& question)>;
ConfirmHook SetConfirmHook(ConfirmHook hook);

class LineWindow final : public QWidget, public app::LineFace {
  Q_OBJECT
 public:
  explicit LineWindow(app::LineRun& run, QWidget* parent = nullptr);
  ~LineWindow() override;

  app::LineOutput& Output() override;
  void Show(const std::optional<bootmon::JobOutcome>& failure) override;
  void ServingEnded() override;

  void OnRetry();
  void OnStop();
  void OnAbort();

  HistoryTab& History() const { return *history_; }
  // The tiles in the order shown.
  std::vector<LineTile*> Tiles() const { return page_->Tiles(); }
  app::ShiftFigures Figures() const { return page_->Figures(); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildWhat(QVBoxLayout* top);
  void BuildBanner(QVBoxLayout* top);
  void BuildStatus(QVBoxLayout* top);
  class Adapter;
  void Warning(const std::string& line);
  void ShowFailure(const bootmon::JobOutcome& failure);
  void ShowPrepared();
  void AskSpool();
  void SetStatus(const QString& text);

  app::LineRun& run_;
  std::unique_ptr<Adapter> adapter_;
  Worker worker_;
  int attempts_ = 1;
  bool closing_ = false;
  bool over_ = false;
  QTimer tick_;  // the rate goes on falling while no board ends; the spool is asked again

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
  LinePage* page_;
  QPushButton* stop_;
  QPushButton* abort_;
  HistoryTab* history_;
};

}  // namespace window
