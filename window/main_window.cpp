#include "window/main_window.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemWatcher>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <algorithm>
#include <utility>

#include "actions/config_writer.h"
#include "app/paths.h"
#include "common/error.h"
#include "common/update_lock.h"
#include "firmware/cipher.h"
#include "firmware/firmware_map.h"
#include "firmware/flash_jobs.h"
#include "ui_main_window.h"
#include "window/advanced_page.h"
#include "window/error_box.h"
#include "window/i2c_actions_page.h"
#include "window/programming_page.h"

namespace window {

namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// Shows the rows again when they changed, however the handler ends: when the rewrite after
// an add or delete fails, the rows stay changed (the next rewrite stores them), so the table
// must show them too. The rows are read afresh from the store first, so they may change
// anywhere, not only at the end.
class RowsFollow {
 public:
  RowsFollow(const std::vector<actions::Action>& rows,
             std::function<void(const std::vector<actions::Action>&)> show)
      : rows_(rows), before_(rows), show_(std::move(show)) {}
  ~RowsFollow() {
    if (rows_ != before_) show_(before_);
  }
  RowsFollow(const RowsFollow&) = delete;
  RowsFollow& operator=(const RowsFollow&) = delete;

 private:
  const std::vector<actions::Action>& rows_;
  std::vector<actions::Action> before_;
  std::function<void(const std::vector<actions::Action>&)> show_;
};

// The rows of `now` that hold what `before` showed in `rows` (and `current`), for selecting
// them again after the rows were read afresh.
std::pair<std::vector<int>, int> FollowRows(const std::vector<actions::Action>& before,
                                            const std::vector<actions::Action>& now,
                                            const std::vector<int>& rows, int current) {
  std::vector<size_t> chosen;
  for (int row : rows)
    if (row >= 0 && size_t(row) < before.size()) chosen.push_back(size_t(row));
  std::vector<int> found;
  for (size_t row : actions::LocateRows(before, now, chosen).found) found.push_back(int(row));
  int followed = -1;
  if (current >= 0 && size_t(current) < before.size()) {
    const std::vector<size_t> one{size_t(current)};
    const actions::LocatedRows at = actions::LocateRows(before, now, one);
    if (!at.found.empty()) followed = int(at.found.front());
  }
  return {found, followed};
}

std::string RowText(const actions::Action& a) {
  return a.Address + " " + a.Register + " " + a.Value + (a.Description.empty() ? "" : " " + a.Description);
}

// The wait cursor over the whole application while a job blocks the window (its downloads
// run on the window thread), whichever way the job ends; the error box that may follow
// comes with the normal cursor again.
class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace

// The log view as the log's sink: each line becomes one new line at the end, in view.
class MainWindow::LogViewSink final : public fwm::LogSink {
 public:
  explicit LogViewSink(QPlainTextEdit* view) : view_(view) {}
  void AddLine(const std::string& line) override { Append(Q(line)); }
  // The monitor's bytes are no text encoding: one character per byte, so a stray byte shows as
  // what it is instead of a replacement mark.
  void AddRawLine(const std::string& line) override {
    Append(QString::fromLatin1(line.data(), qsizetype(line.size())));
  }

  // The log's page is shown again. For lines added while it was hidden, the view scrolls to
  // its text cursor when shown, which is the top of a log nobody clicked into: the end again.
  void Shown() {
    if (std::exchange(addedWhileHidden_, false)) ScrollToEnd();
  }

 private:
  void Append(const QString& text) {
    view_->appendPlainText(text);
    // The view follows new lines only while it is shown and already at its end; a look at
    // another page during a job would leave every later line, "Done" included, out of view.
    if (!view_->isVisible()) addedWhileHidden_ = true;
    ScrollToEnd();
  }
  void ScrollToEnd() {
    QScrollBar* bar = view_->verticalScrollBar();
    bar->setValue(bar->maximum());
  }

  QPlainTextEdit* view_;
  bool addedWhileHidden_ = false;
};

MainWindow::MainWindow(const app::Settings& settings, const std::filesystem::path& dataDir, QWidget* parent)
    : MainWindow(settings, dataDir, MainWindowOptions{}, parent) {}

MainWindow::MainWindow(const app::Settings& settings, const std::filesystem::path& dataDir,
                       MainWindowOptions options, QWidget* parent)
    : QWidget(parent),
      ui(std::make_unique<Ui::MainWindow>()),
      settings_(settings),
      dataDir_(dataDir),
      options_(std::move(options)) {
  ui->setupUi(this);
  SetUpWindow();
  StartUp();
  ConnectPages();
  WatchStores();
}

MainWindow::~MainWindow() = default;

ProgrammingPage& MainWindow::Programming() const {
  return *ui->programmingPage;
}
I2cActionsPage& MainWindow::I2cActions() const {
  return *ui->i2cActionsPage;
}
AdvancedPage& MainWindow::Advanced() const {
  return *ui->advancedPage;
}

void MainWindow::SetUpWindow() {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(CLIENT_WIDTH, CLIENT_HEIGHT);

  // Sky blue behind the header and around the pages; the pages keep the usual face so the
  // sky-blue backdrop of the Advanced page stands out.
  QPalette pagePalette = ui->pages->palette();
  QPalette windowPalette = palette();
  windowPalette.setColor(QPalette::Window, QColor(0x87, 0xce, 0xeb));
  setPalette(windowPalette);
  setAutoFillBackground(true);
  ui->pages->setPalette(pagePalette);

  QFont tabFont(QStringLiteral("Arial"));
  tabFont.setBold(true);
  ui->pages->tabBar()->setFont(tabFont);
  for (int i = 0; i < ui->pages->count(); ++i) ui->pages->tabBar()->setTabTextColor(i, Qt::blue);
  ui->pages->setCurrentIndex(0);

  I2cActions().setFilter(actions::InitialFilter(settings_.defaultVid, settings_.defaultPid));
  Advanced().setDefaultIds(settings_.defaultVid, settings_.defaultPid);
  Advanced().setPassPhrase(settings_.passPhrase.value_or(std::string()));
}

void MainWindow::StartUp() {
  // The pump and its queue on the serial port, logging into the log view.
  sink_ = std::make_unique<LogViewSink>(Programming().logView());
  tee_ = std::make_unique<fwm::TeeLogSink>(*sink_, options_.logFile);
  app::Seams seams;
  seams.clock = options_.clock;
  seams.finder = std::move(options_.finder);
  seams.audio = std::move(options_.audio);
  seams.port = std::move(options_.port);
  seams.download = options_.download;
  seams.pumpIntervalMs = options_.pumpIntervalMs;
  station_ = std::make_unique<app::Flasher>(settings_, *tee_, std::move(seams));

  dataFolder_ = (dataDir_ / "").string();

  loadedParams_ = params::LoadParameters(ParamsFile());
  Advanced().setParameters(loadedParams_);
  LoadVersions();
  Handler([this] {
    loadedFlags_ = actions::LoadFlags(StoreFile());
    I2cActions().setFlags(loadedFlags_);
  });
}

void MainWindow::LoadVersions() {
  std::vector<std::string> versions;
  const firmware::FetchResult listed =
      firmware::FetchVersionList(settings_.serverUrl, versions, settings_.Download(options_.download));
  if (listed) {
    QStringList names;
    for (const std::string& v : versions) names.append(Q(v));
    Programming().setVersions(names);
  } else if (listed.SignatureFailed()) {
    // An unreachable server stays silent at start-up; a map that fails its signature is
    // worth a line, since the list stays empty on purpose.
    PrintLog(listed.Line(firmware::MAP_WHAT));
  }
}

void MainWindow::ConnectPages() {
  station_->OnProgress([this](size_t, const std::string&, int position, int maximum) {
    Programming().setProgress(position, maximum);
  });
  connect(ui->pages, &QTabWidget::currentChanged, this, [this] {
    if (Programming().logView()->isVisible()) sink_->Shown();
  });
  connect(&Programming(), &ProgrammingPage::flashCpuRequested, this, &MainWindow::OnFlashCpu);
  connect(&Programming(), &ProgrammingPage::flashCpldRequested, this, &MainWindow::OnFlashCpld);
  connect(&I2cActions(), &I2cActionsPage::eventChosen, this, &MainWindow::OnChooseEvent);
  connect(&I2cActions(), &I2cActionsPage::addActionRequested, this, &MainWindow::OnAddAction);
  connect(&I2cActions(), &I2cActionsPage::deleteActionsRequested, this, &MainWindow::OnDeleteActions);
  connect(&I2cActions(), &I2cActionsPage::writeConfigRequested, this, &MainWindow::OnWriteConfig);
  connect(&Advanced(), &AdvancedPage::flashCpuRequested, this, &MainWindow::OnFlashCpu);
  connect(&Advanced(), &AdvancedPage::clearParametersRequested, this, &MainWindow::OnClearParameters);
  connect(&Advanced(), &AdvancedPage::encryptRequested, this, &MainWindow::OnEncrypt);
  connect(&Advanced(), &AdvancedPage::serviceFlashRequested, this, &MainWindow::OnServiceFlash);
  connect(&Advanced(), &AdvancedPage::backgroundPressed, this, &MainWindow::OnRevealService);
}

template <class F>
void MainWindow::Handler(F&& f) {
  Guard(this, std::forward<F>(f));
}

std::filesystem::path MainWindow::ParamsFile() const {
  return std::filesystem::path(dataFolder_) / app::PARAMS_FILE_NAME;
}
std::filesystem::path MainWindow::StoreFile() const {
  return std::filesystem::path(dataFolder_) / actions::STORE_FILE_NAME;
}

void MainWindow::PrintLog(const std::string& line) {
  station_->Log().PrintLog(line);
}

void MainWindow::ShowProgrammingPage() {
  ui->pages->setCurrentWidget(ui->programmingPage);
}

void MainWindow::SaveParameters() {
  // Not silent: parameters that did not reach the file would be lost at the next start.
  std::string error;
  if (!SaveChangedParameters(&error)) throw fwm::Error(error);
}

std::optional<std::filesystem::path> MainWindow::ChooseFile() {
  if (options_.chooseFile) return options_.chooseFile();
  // No filter, no title and no start folder of its own; a typed name need not exist.
  QFileDialog dialog(this);
  dialog.setObjectName(QStringLiteral("fileDialog"));
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

// --- Flashing and the parameters ------------------------------------------------------------

void MainWindow::OnFlashCpu() {
  Handler([this] {
    std::string name = Advanced().firmwareName();
    firmware::CpuJobIO io;
    io.paramsFile = ParamsFile();
    io.readFields = [this] { return Advanced().parameters(); };
    io.showFirstPage = [this] { ShowProgrammingPage(); };
    io.selectVersion = [this] {
      const std::optional<size_t> chosen =
          firmware::VersionToFlash(Programming().chosenVersion(), Programming().versionCount());
      if (!chosen) return std::string();
      Programming().chooseVersion(*chosen);
      return Programming().chosenVersionName().toStdString();
    };
    io.firmwarename = &name;
    // The map read may have renamed the image before a later step failed: keep the name.
    struct KeepName {
      AdvancedPage& page;
      const std::string& name;
      ~KeepName() { page.setFirmwareName(name); }
    } keep{Advanced(), name};
    const WaitCursor busy;
    station_->FlashCpu(io);
  });
}

void MainWindow::OnFlashCpld() {
  Handler([this] {
    const WaitCursor busy;
    station_->FlashCpld([this] { ShowProgrammingPage(); });
  });
}

void MainWindow::OnServiceFlash() {
  Handler([this] {
    const std::optional<std::filesystem::path> file = ChooseFile();
    if (!file) return;
    station_->FlashFile(*file);
  });
}

void MainWindow::OnEncrypt() {
  Handler([this] {
    const std::optional<std::filesystem::path> file = ChooseFile();
    if (!file) return;
    try {
      firmware::EncryptFileTo(*file, Advanced().passPhrase());
    } catch (const fwm::Error&) {
      ShowErrorMessage(this, FILE_IO_ERROR_TEXT);
    }
  });
}

void MainWindow::OnClearParameters() {
  Handler([this] {
    params::DeviceParams p = Advanced().parameters();
    params::ClearParameters(p);
    Advanced().setParameters(p);
    SaveParameters();
  });
}

// The service area opens for the service word of the settings, typed into the VID field.
void MainWindow::OnRevealService() {
  Handler([this] {
    if (!settings_.serviceWord || settings_.serviceWord->empty()) return;
    if (Advanced().parameters().VID != *settings_.serviceWord) return;
    Advanced().showServiceArea();
  });
}

// --- The I2C actions ------------------------------------------------------------------------

void MainWindow::OnChooseEvent(const std::string& event) {
  Handler([this, &event] {
    rows_ = actions::LoadEvent(StoreFile(), event);
    rowsUnsaved_ = false;
    I2cActions().setActions(rows_);
  });
}

void MainWindow::OnAddAction(const actions::Action& typed) {
  Handler([this, &typed] {
    // The new row goes to the end, so the rows the user had selected keep their places.
    const std::vector<int> selected = I2cActions().selectedActionRows();
    const int current = I2cActions().currentActionRow();
    const RowsFollow follow(rows_, [this, &selected, current](const std::vector<actions::Action>& before) {
      const auto [rows, followed] = FollowRows(before, rows_, selected, current);
      I2cActions().setActions(rows_);
      I2cActions().reselectActions(rows, followed);
    });
    const std::string refusal = AddToStore(I2cActions().selectedEvent(), typed);
    if (!refusal.empty()) I2cActions().setStatus(Q(refusal));
  });
}

void MainWindow::OnDeleteActions(const std::vector<size_t>& rows) {
  Handler([this, &rows] {
    const std::string event = I2cActions().selectedEvent();
    if (event.empty()) return;
    const RowsFollow follow(rows_,
                            [this](const std::vector<actions::Action>&) { I2cActions().setActions(rows_); });
    DeleteFromStore(event, rows);
  });
}

void MainWindow::OnWriteConfig() {
  Handler([this] {
    I2cActions().setStatus({});
    const actions::WriteResult r =
        actions::WriteConfig(station_->Audio(), I2cActions().filter(), StoreFile(), I2cActions().flags());
    I2cActions().setStatus(Q(r.status));
  });
}

}  // namespace window

// --- Following params.ini and tessel.ini -----------------------------------------------------

namespace window {

void MainWindow::WatchStores() {
  watcher_ = new QFileSystemWatcher(this);
  // A save replaces the file by a rename, which ends a watch on the file itself: the folder's
  // watch sees the new file arrive, and each change puts the file watches back.
  watcher_->addPath(Q(dataFolder_));
  WatchStoreFiles();
  connect(watcher_, &QFileSystemWatcher::fileChanged, this, &MainWindow::ReloadStores);
  connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &MainWindow::ReloadStores);
  station_->SetFieldsSaver([this](std::string* error) { return SaveChangedParameters(error); });
}

void MainWindow::WatchStoreFiles() {
  const QStringList watched = watcher_->files();
  for (const std::filesystem::path& file : {ParamsFile(), StoreFile()}) {
    const QString name = Q(file.string());
    std::error_code ec;
    if (!watched.contains(name) && std::filesystem::exists(file, ec)) watcher_->addPath(name);
  }
}

void MainWindow::ReloadStores() {
  WatchStoreFiles();
  ReloadParameters();
  Handler([this] { ReloadActions(); });
  Q_EMIT storesReloaded();
}

// Fields the user has not touched since the last load follow the file; an edit of the user's
// stays, and says so when the file's value of that field changed too.
void MainWindow::ReloadParameters() {
  const params::DeviceParams stored = params::LoadParameters(ParamsFile());
  if (stored == loadedParams_) return;
  const params::DeviceParams shown = Advanced().parameters();
  LogKeptFields(stored, shown);
  Advanced().setParameters(params::MergeParameters(stored, loadedParams_, shown));
  loadedParams_ = stored;
}

void MainWindow::LogKeptFields(const params::DeviceParams& stored, const params::DeviceParams& shown) {
  for (const params::Field& f : params::FIELDS) {
    const std::string& mine = shown.*f.member;
    const std::string& theirs = stored.*f.member;
    if (mine != loadedParams_.*f.member && theirs != loadedParams_.*f.member && theirs != mine)
      PrintLog(std::string(f.key) + " changed in params.ini meanwhile; keeping the value typed here");
  }
}

// A store that vanished (its folder removed) is not read as an empty one: the rows and boxes
// stay as shown, and the next write stores them.
bool MainWindow::FollowStore() const {
  std::error_code ec;
  return !rowsUnsaved_ && std::filesystem::exists(StoreFile(), ec);
}

void MainWindow::ReloadActions() {
  if (!FollowStore()) return;
  const actions::UserFlags flags = actions::LoadFlags(StoreFile());
  if (flags != loadedFlags_) {
    I2cActions().setFlags(actions::MergeFlags(flags, loadedFlags_, I2cActions().flags()));
    loadedFlags_ = flags;
  }
  const std::string event = I2cActions().selectedEvent();
  if (event.empty()) return;
  std::vector<actions::Action> rows = actions::LoadEvent(StoreFile(), event);
  if (rows == rows_) return;
  const auto [selected, current] =
      FollowRows(rows_, rows, I2cActions().selectedActionRows(), I2cActions().currentActionRow());
  rows_ = std::move(rows);
  I2cActions().setActions(rows_);
  I2cActions().reselectActions(selected, current);
}

bool MainWindow::SaveChangedParameters(std::string* error) {
  try {
    const fwm::UpdateLock lock(ParamsFile());
    const params::DeviceParams stored = params::LoadParameters(ParamsFile());
    const params::DeviceParams shown = Advanced().parameters();
    LogKeptFields(stored, shown);
    const params::DeviceParams merged = params::MergeParameters(stored, loadedParams_, shown);
    if (!params::SaveParameters(ParamsFile(), merged, error)) return false;
    Advanced().setParameters(merged);
    loadedParams_ = merged;
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

// Called with the store's lock held: the boxes the user changed since the last load, the
// others as the store holds them now. A click on a box writes nothing by itself; the flags
// reach the store with the next add or delete.
actions::UserFlags MainWindow::FlagsToStore() const {
  const actions::UserFlags stored = FollowStore() ? actions::LoadFlags(StoreFile()) : loadedFlags_;
  return actions::MergeFlags(stored, loadedFlags_, I2cActions().flags());
}

void MainWindow::FlagsStored(const actions::UserFlags& flags) {
  loadedFlags_ = flags;
  I2cActions().setFlags(flags);
}

// Runs one add or delete on rows_; a failure after rows_ changed leaves them unsaved.
template <class F>
void MainWindow::RewriteRows(F&& rewrite) {
  const std::vector<actions::Action> before = rows_;
  try {
    std::forward<F>(rewrite)();
    rowsUnsaved_ = false;
  } catch (...) {
    if (rows_ != before) rowsUnsaved_ = true;
    throw;
  }
}

// Appends the one new row to the event as the store holds it now; rows_ becomes that.
std::string MainWindow::AddToStore(const std::string& event, const actions::Action& typed) {
  const fwm::UpdateLock lock(StoreFile());
  const actions::UserFlags flags = FlagsToStore();
  if (!event.empty() && FollowStore()) rows_ = actions::LoadEvent(StoreFile(), event);
  std::string refusal;
  RewriteRows([&] {
    refusal = actions::AddAction(StoreFile(), event, rows_, typed.Address, typed.Register, typed.Value,
                                 typed.Description, flags);
  });
  if (refusal.empty()) FlagsStored(flags);
  return refusal;
}

// Deletes the chosen rows where the store holds them now; a chosen row that another writer
// changed or removed meanwhile stays as the store has it, with a line in the log.
void MainWindow::DeleteFromStore(const std::string& event, const std::vector<size_t>& rows) {
  const fwm::UpdateLock lock(StoreFile());
  const actions::UserFlags flags = FlagsToStore();
  const std::vector<actions::Action> shown = rows_;
  if (FollowStore()) rows_ = actions::LoadEvent(StoreFile(), event);
  const actions::LocatedRows located = actions::LocateRows(shown, rows_, rows);
  for (size_t row : located.gone)
    PrintLog(event + " action " + RowText(shown[row]) + " changed in " + actions::STORE_FILE_NAME +
             " meanwhile; not deleted");
  RewriteRows([&] { actions::DeleteActions(StoreFile(), event, rows_, located.found, flags); });
  FlagsStored(flags);
}

}  // namespace window
