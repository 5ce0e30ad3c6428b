/*
 * Searches the flash history by board identifier, result, version, station and time, shows the
 * matches in a table with a bar chart per hour, and exports them as CSV. Refresh reads the widgets
 * into a HistoryFilter, posts the slow read to the worker and gets an Answer back, which Show puts
 * on screen. A running number, asked_, ties an answer to its question, so a late one is dropped.
 * Show also keeps the rows in rows_, and the export writes those rather than asking again. While
 * the tab is hidden, Changed only marks it stale and showEvent catches up.
 */
#include "window/history_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFileDialog>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStandardItemModel>
#include <QTableView>
#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "app/history/history_open.h"
#include "app/history/history_text.h"
#include "common/error.h"
#include "common/replace_file.h"
#include "window/qt_text.h"
#include "window/worker.h"

namespace window {

namespace {

// One hook for the whole process, empty until SetSaveFileHook fills it. While it is empty,
// OnExport opens the real file dialog.
SaveFileHook& SaveHook() {
  static SaveFileHook hook;
  return hook;
}

// The cast matters: std::tolower is undefined for a negative char, which a byte above 127 is where
// char is signed.
std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// What a scanner or a hand typed, as hex digits; empty when it is no identifier.
std::string IdentifierText(const QString& typed, bool* bad) {
  // Spaces inside the identifier are dropped too, so "00AB 12cd" becomes "00AB12cd". Empty input
  // is not bad: it gives an empty text, which the filter takes as no limit on the identifier.
  const std::string text = typed.simplified().remove(QLatin1Char(' ')).toStdString();
  *bad = text.size() > 32 ||
         !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  return *bad ? std::string() : text;
}

// The order must match both the header labels in BuildTable and the items Show appends to a row.
// COLUMNS stays last because it serves as the column count.
enum Column { TIME, RESULT, UID, PORT, VERSION, STATION, SECONDS, CAUSE, REASON, STORED, COLUMNS };

}  // namespace

// Returns the previous hook, so a caller can put it back when done.
SaveFileHook SetSaveFileHook(SaveFileHook hook) {
  return std::exchange(SaveHook(), std::move(hook));
}

// An empty filter field sets no limit, and the set ones must all match. The identifier is compared
// whole, not as a prefix, and without regard to case; the other texts must match exactly. The
// input order is kept.
std::vector<app::HistoryRecord> FilterRecords(const std::vector<app::HistoryRecord>& records,
                                              const HistoryFilter& f) {
  std::vector<app::HistoryRecord> out;
  const std::string uid = Lower(f.uid);
  for (const app::HistoryRecord& r : records) {
    if (!uid.empty() && Lower(r.uid) != uid) continue;
    if (!f.result.empty() && r.result != f.result) continue;
    if (!f.version.empty() && r.version != f.version) continue;
    if (!f.station.empty() && r.station != f.station) continue;
    // This compares text, not times: it follows time order only while both sides have the same
    // fixed-width UTC form. A record exactly at the limit stays in.
    if (!f.sinceUtc.empty() && r.timeUtc < f.sinceUtc) continue;
    out.push_back(r);
  }
  return out;
}

// What the worker hands back for one question. rows and spooled run in parallel: spooled[i] tells
// whether rows[i] still waits in the spool.
struct HistoryTab::Answer {
  unsigned asked = 0;
  std::vector<app::HistoryRecord> rows;
  std::vector<bool> spooled;
  std::vector<std::string> versions, stations;
  HourCounts counts{};
  QDateTime lastHour;
  std::string problem;  // the store could not be read: what is shown is the spool's
};

HistoryTab::HistoryTab(const app::Settings& settings, Worker& worker, QWidget* parent)
    : QWidget(parent), settings_(settings), worker_(worker) {
  auto* grid = new QGridLayout(this);
  auto* searchLabel = new QLabel(tr("&Board identifier:"), this);
  search_ = new QLineEdit(this);
  search_->setObjectName(QStringLiteral("historySearch"));
  search_->setAccessibleName(tr("Board identifier"));
  search_->setPlaceholderText(tr("Scan or type the identifier, then Enter"));
  search_->setClearButtonEnabled(true);
  searchLabel->setBuddy(search_);
  refresh_ = new QPushButton(tr("&Search"), this);
  refresh_->setObjectName(QStringLiteral("historyRefresh"));
  refresh_->setToolTip(tr("Ask the history again (F5)"));
  refresh_->setShortcut(QKeySequence(Qt::Key_F5));
  export_ = new QPushButton(tr("E&xport CSV…"), this);
  export_->setObjectName(QStringLiteral("historyExport"));
  export_->setAccessibleName(tr("Export the rows shown to CSV"));

  BuildFilters(grid);

  note_ = new QLabel(this);
  note_->setObjectName(QStringLiteral("historyNote"));
  note_->setWordWrap(true);
  note_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  BuildTable();

  chart_ = new HourChart(this);
  chart_->setObjectName(QStringLiteral("hourChart"));

  grid->addWidget(searchLabel, 0, 0);
  grid->addWidget(search_, 0, 1, 1, 5);
  grid->addWidget(refresh_, 0, 6);
  grid->addWidget(export_, 0, 7);
  grid->addWidget(note_, 2, 0, 1, 8);
  grid->addWidget(table_, 3, 0, 1, 8);
  grid->addWidget(chart_, 4, 0, 1, 8);
  grid->setColumnStretch(1, 2);
  grid->setRowStretch(3, 1);

  // Wire comes last: it connects and orders widgets that must all exist by now, and nothing set up
  // above can start a search.
  Wire();
}

// The filters' row: result, version, station and a since-time.
void HistoryTab::BuildFilters(QGridLayout* grid) {
  auto* resultLabel = new QLabel(tr("&Result:"), this);
  result_ = new QComboBox(this);
  result_->setObjectName(QStringLiteral("historyResult"));
  result_->setAccessibleName(tr("Result"));
  result_->addItem(tr("Any result"), QString());
  result_->addItem(tr("Done"), QStringLiteral("done"));
  result_->addItem(tr("Failed"), QStringLiteral("failed"));
  resultLabel->setBuddy(result_);
  auto* versionLabel = new QLabel(tr("&Version:"), this);
  version_ = new QComboBox(this);
  version_->setObjectName(QStringLiteral("historyVersion"));
  version_->setAccessibleName(tr("Version"));
  versionLabel->setBuddy(version_);
  auto* stationLabel = new QLabel(tr("S&tation:"), this);
  station_ = new QComboBox(this);
  station_->setObjectName(QStringLiteral("historyStation"));
  station_->setAccessibleName(tr("Station"));
  stationLabel->setBuddy(station_);
  // With no values yet, the box holds just the "any" entry; Show fills in the rest from the first
  // answer.
  FillChoices(version_, {}, tr("Any version"));
  FillChoices(station_, {}, tr("Any station"));
  sinceOn_ = new QCheckBox(tr("Si&nce:"), this);
  sinceOn_->setObjectName(QStringLiteral("historySinceOn"));
  sinceOn_->setAccessibleName(tr("Only records since a time"));
  since_ = new QDateTimeEdit(QDateTime::currentDateTime().addDays(-1), this);
  since_->setObjectName(QStringLiteral("historySince"));
  since_->setAccessibleName(tr("Since"));
  since_->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
  since_->setCalendarPopup(true);
  // Matches the unchecked box beside it; from here on the toggled handler in Wire keeps the two in
  // step.
  since_->setEnabled(false);
  grid->addWidget(resultLabel, 1, 0);
  grid->addWidget(result_, 1, 1);
  grid->addWidget(versionLabel, 1, 2);
  grid->addWidget(version_, 1, 3);
  grid->addWidget(stationLabel, 1, 4);
  grid->addWidget(station_, 1, 5);
  grid->addWidget(sinceOn_, 1, 6);
  grid->addWidget(since_, 1, 7);
}

// The records, newest first; the Stored column marks what waits in the spool.
void HistoryTab::BuildTable() {
  model_ = new QStandardItemModel(0, COLUMNS, this);
  model_->setHorizontalHeaderLabels({tr("Time"), tr("Result"), tr("Identifier"), tr("Port"), tr("Version"),
                                     tr("Station"), tr("Seconds"), tr("Cause"), tr("Reason"), tr("Stored")});
  table_ = new QTableView(this);
  table_->setObjectName(QStringLiteral("historyTable"));
  table_->setAccessibleName(tr("History records, newest first"));
  table_->setModel(model_);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setTabKeyNavigation(false);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setColumnHidden(STORED, true);
}

void HistoryTab::Wire() {
  // A scanner types the identifier and presses Enter: the search runs on Enter, and the field
  // is left selected so that the next scan replaces it.
  connect(search_, &QLineEdit::returnPressed, this, [this] {
    Refresh();
    search_->selectAll();
  });
  connect(refresh_, &QPushButton::clicked, this, &HistoryTab::Refresh);
  connect(export_, &QPushButton::clicked, this, &HistoryTab::OnExport);
  // activated fires only when the user picks an entry. FillChoices rebuilds two of these boxes
  // during Show, and a signal for changes made by code would start a new search from there.
  for (QComboBox* box : {result_, version_, station_})
    connect(box, &QComboBox::activated, this, &HistoryTab::Refresh);
  connect(sinceOn_, &QCheckBox::toggled, this, [this](bool on) {
    since_->setEnabled(on);
    Refresh();
  });
  // editingFinished comes on Enter or when the field loses focus, so half-typed dates start no
  // search.
  connect(since_, &QDateTimeEdit::editingFinished, this, [this] {
    if (sinceOn_->isChecked()) Refresh();
  });
  setTabOrder(search_, refresh_);
  setTabOrder(refresh_, export_);
  setTabOrder(export_, result_);
  setTabOrder(result_, version_);
  setTabOrder(version_, station_);
  setTabOrder(station_, sinceOn_);
  setTabOrder(sinceOn_, since_);
  setTabOrder(since_, table_);
}

// Rebuilds the list but keeps the user's choice, found again by its data rather than its place. If
// the value is gone, findData gives -1 and the first entry, "any", is chosen.
void HistoryTab::FillChoices(QComboBox* box, const std::vector<std::string>& values, const QString& any) {
  const QString chosen = box->currentData().toString();
  box->clear();
  box->addItem(any, QString());
  for (const std::string& v : values) box->addItem(v.empty() ? tr("(none)") : Q(v), Q(v));
  const int at = box->findData(chosen);
  box->setCurrentIndex(at < 0 ? 0 : at);
}

// Reads the boxes' data, not their labels, so translated labels do not affect the filter. The bad
// flag is dropped here because Refresh has already turned such input away.
HistoryFilter HistoryTab::Filter() const {
  HistoryFilter f;
  bool bad = false;
  f.uid = IdentifierText(search_->text(), &bad);
  f.result = result_->currentData().toString().toStdString();
  f.version = version_->currentData().toString().toStdString();
  f.station = station_->currentData().toString().toStdString();
  // The field shows local time and is converted to UTC: 14:30 at UTC+2 filters from 12:30.
  // Unchecked, sinceUtc stays empty and sets no limit.
  if (sinceOn_->isChecked())
    f.sinceUtc = since_->dateTime().toUTC().toString(Qt::ISODateWithMs).toStdString();
  return f;
}

QString HistoryTab::Problem() const {
  return note_->text();
}

void HistoryTab::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (stale_) Refresh();
}

// Several changes while the tab is hidden cost one search, made when it is next shown.
void HistoryTab::Changed() {
  stale_ = true;
  if (isVisible()) Refresh();
}

// A bad identifier stops here with a note: no question is posted and the table keeps its rows.
void HistoryTab::Refresh() {
  stale_ = false;
  bool bad = false;
  IdentifierText(search_->text(), &bad);
  if (bad) {
    note_->setText(
        tr("\"%1\" is no board identifier: up to 32 hex digits").arg(search_->text().simplified()));
    return;
  }
  // The filter is taken before posting because widgets may be touched only on the GUI thread. The
  // task works on copies of the filter and the settings.
  const HistoryFilter filter = Filter();
  const unsigned asked = ++asked_;
  // Shown hours: the hour of now is the last bar.
  const QDateTime now = QDateTime::currentDateTimeUtc();
  worker_.Post([this, settings = settings_, filter, asked, now] {
    Answer a;
    a.asked = asked;
    app::HistoryQuery query;
    // Only the identifier narrows the read itself. The other filters run below, so that the
    // version and station choices can be gathered from records those filters would hide.
    query.uid = filter.uid;
    // With a server, what it has not taken yet waits in the spool: shown too, and marked.
    app::HistoryListing read = app::ListHistory(settings, query);
    for (const auto& problem : {read.storeProblem, read.spoolProblem})
      if (problem) a.problem += (a.problem.empty() ? "" : "; ") + fwm::MessageLine(problem->what());
    // The sets sort the choices and remove duplicates. They are filled before the filter runs;
    // otherwise choosing one version would leave it as the only one on offer.
    std::set<std::string> versions, stations;
    for (app::ListedRecord& listed : read.records) {
      versions.insert(listed.record.version);
      stations.insert(listed.record.station);
      if (FilterRecords({listed.record}, filter).empty()) continue;
      a.rows.push_back(std::move(listed.record));
      a.spooled.push_back(listed.spooled);
    }
    a.versions.assign(versions.begin(), versions.end());
    a.stations.assign(stations.begin(), stations.end());
    a.counts = CountByHour(a.rows, now);
    // The start of the current hour in UTC: at 14:37 the last bar is 14:00.
    a.lastHour = QDateTime(now.date(), QTime(now.time().hour(), 0), Qt::UTC);
    // The window:: prefix is needed: inside the class, plain Answer means the struct.
    window::Answer(this, std::move(a), [this](const Answer& answer) { Show(answer); });
  });
}

void HistoryTab::Show(const Answer& a) {
  // With question 5 asked, the answer to question 4 ends here and changes nothing on screen.
  if (a.asked != asked_) return;  // a newer question is on its way
  rows_ = a.rows;
  spooled_ = a.spooled;
  FillChoices(version_, a.versions, tr("Any version"));
  FillChoices(station_, a.stations, tr("Any station"));
  const bool anySpooled = std::find(spooled_.begin(), spooled_.end(), true) != spooled_.end();
  if (!a.problem.empty())
    note_->setText(!settings_.PostgresHistory()
                       ? tr("The history cannot be read: %1").arg(Q(a.problem))
                       : tr("The history server cannot be read: %1. Shown: what waits in the spool (marked).")
                             .arg(Q(a.problem)));
  else
    note_->setText(tr("%n record(s)", nullptr, int(rows_.size())) +
                   (anySpooled ? tr("; those marked \"spool\" wait for the server") : QString()));
  table_->setColumnHidden(STORED, !anySpooled);
  // Removes the rows but leaves the header labels, which clear() would take away as well.
  model_->setRowCount(0);
  for (size_t i = 0; i < rows_.size(); ++i) {
    const app::HistoryRecord& r = rows_[i];
    // Stored times are UTC and shown as local time; a text that does not parse is shown as it
    // stands.
    const QDateTime t = QDateTime::fromString(Q(r.timeUtc), Qt::ISODateWithMs).toLocalTime();
    QList<QStandardItem*> row;
    row << new QStandardItem(t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : Q(r.timeUtc))
        << new QStandardItem(Q(r.result)) << new QStandardItem(Q(r.uid)) << new QStandardItem(Q(r.port))
        << new QStandardItem(Q(r.version)) << new QStandardItem(Q(r.station))
        << new QStandardItem(QString::number(r.seconds, 'f', 2)) << new QStandardItem(Q(r.cause))
        << new QStandardItem(Q(fwm::MessageLine(r.reason)))
        << new QStandardItem(spooled_[i] ? tr("spool") : tr("history"));
    if (r.result != "done") row[RESULT]->setForeground(QColor(170, 20, 20));
    model_->appendRow(row);
  }
  table_->resizeColumnsToContents();
  chart_->SetCounts(a.counts, a.lastHour);
  Q_EMIT refreshed();
}

// Exports what the last answer showed, even if the filter fields were edited since. An empty path,
// from the hook or a cancelled dialog, ends it without a signal.
void HistoryTab::OnExport() {
  std::optional<std::filesystem::path> file;
  if (SaveHook()) {
    file = SaveHook()();
  } else {
    const QString name =
        QFileDialog::getSaveFileName(this, tr("Export the history"), QStringLiteral("history.csv"),
                                     tr("CSV files (*.csv);;All files (*)"));
    if (!name.isEmpty()) file = std::filesystem::path(name.toStdString());
  }
  if (!file) return;
  // The rows are copied into the task, so a search finishing meanwhile cannot change what is
  // written.
  worker_.Post([this, rows = rows_, path = *file] {
    const std::error_code ec = fwm::ReplaceFile(path, app::HistoryCsv(rows));
    const QString problem = ec ? Q(path.string() + ": " + ec.message()) : QString();
    window::Answer(this, problem, [this, path](const QString& p) {
      note_->setText(p.isEmpty()
                         ? tr("Exported %n record(s) to %1", nullptr, int(rows_.size())).arg(Q(path.string()))
                         : tr("Cannot export: %1").arg(p));
      Q_EMIT exported(p);
    });
  });
}

}  // namespace window
