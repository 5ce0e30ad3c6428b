#pragma once
// The line window's History tab: the records of the line's history store, newest first, found
// by a board's identifier (typed, or by a hand-held scanner that ends with Enter) and filtered by
// result, version, station and time; exported to CSV as `history --csv` writes them; and a chart
// of boards per hour. Every read and write runs on the window's worker thread.
#include <QDateTime>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/history/history.h"
#include "app/history/history_open.h"
#include "app/history/history_spool.h"
#include "app/settings.h"
#include "window/hour_chart.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QStandardItemModel;
class QTableView;

class QGridLayout;

namespace window {

class Worker;

// What the tab's fields ask for; empty fields ask for anything.
struct HistoryFilter {
  std::string uid;     // hex digits, either case
  std::string result;  // "done" or "failed"
  std::string version;
  std::string station;
  std::string sinceUtc;  // a time_utc text: records from then on
};

// The records the filter lets through, in their order.
std::vector<app::HistoryRecord> FilterRecords(const std::vector<app::HistoryRecord>& records,
                                              const HistoryFilter& filter);

// Where Export writes, or nothing when the operator cancels. Null: the file dialog.
using SaveFileHook = std::function<std::optional<std::filesystem::path>()>;
SaveFileHook SetSaveFileHook(SaveFileHook hook);

class HistoryTab : public QWidget {
  Q_OBJECT
 public:
  HistoryTab(const app::Settings& settings, Worker& worker, QWidget* parent = nullptr);

  // Asks the store again with the fields as they are (the table keeps its rows until the answer).
  void Refresh();
  // Refreshes now when shown, else when next shown.
  void Changed();
  void OnExport();

  // What the table shows: the rows, and which of them wait in the spool.
  const std::vector<app::HistoryRecord>& Rows() const { return rows_; }
  const std::vector<bool>& Spooled() const { return spooled_; }
  const HourChart& Chart() const { return *chart_; }
  QString Problem() const;

 Q_SIGNALS:
  // The table, the chart and the note show a new answer.
  void refreshed();
  // An export ended: empty problem when the file is written.
  void exported(const QString& problem);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void BuildFilters(QGridLayout* grid);
  void BuildTable();
  void Wire();
  struct Answer;
  HistoryFilter Filter() const;
  void Show(const Answer& answer);
  static void FillChoices(QComboBox* box, const std::vector<std::string>& values, const QString& any);

  app::Settings settings_;
  Worker& worker_;
  bool stale_ = true;
  unsigned asked_ = 0;  // the newest query; older answers are dropped
  std::vector<app::HistoryRecord> rows_;
  std::vector<bool> spooled_;

  QLineEdit* search_;
  QComboBox* result_;
  QComboBox* version_;
  QComboBox* station_;
  QCheckBox* sinceOn_;
  QDateTimeEdit* since_;
  QPushButton* refresh_;
  QPushButton* export_;
  QLabel* note_;
  QTableView* table_;
  QStandardItemModel* model_;
  HourChart* chart_;
};

}  // namespace window
