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
#include "firmware/cipher.h"
#include "firmware/firmware_map.h"
#include "firmware/flash_jobs.h"
#include "ui_main_window.h"
#include "window/advanced_page.h"
#include "window/error_box.h"
#include "window/i2c_actions_page.h"
#include "window/programming_page.h"
#include "window/qt_text.h"

namespace window {

namespace {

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

// The pages as the stores' follower reads and sets them.
class MainWindow::PagesView final : public app::StoreView {
 public:
  explicit PagesView(MainWindow& window) : w_(window) {}
  params::DeviceParams ShownParameters() const override { return w_.Advanced().parameters(); }
  void ShowParameters(const params::DeviceParams& p) override { w_.Advanced().setParameters(p); }
  actions::UserFlags ShownFlags() const override { return w_.I2cActions().flags(); }
  void ShowFlags(const actions::UserFlags& flags) override { w_.I2cActions().setFlags(flags); }
  std::string SelectedEvent() const override { return w_.I2cActions().selectedEvent(); }
  std::vector<int> SelectedRows() const override { return w_.I2cActions().selectedActionRows(); }
  int CurrentRow() const override { return w_.I2cActions().currentActionRow(); }
  void ShowRows(const std::vector<actions::Action>& rows, const std::vector<int>& selected,
                int current) override {
    w_.I2cActions().setActions(rows);
    w_.I2cActions().reselectActions(selected, current);
  }
  void Log(const std::string& line) override { w_.PrintLog(line); }

 private:
  MainWindow& w_;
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

  pagesView_ = std::make_unique<PagesView>(*this);
  stores_ = std::make_unique<app::StoreFollower>(ParamsFile(), StoreFile(), *pagesView_);
  stores_->LoadParameters();
  LoadVersions();
  Handler([this] { stores_->LoadFlags(); });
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
    io.imageName = &name;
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
  Handler([this, &event] { stores_->ChooseEvent(event); });
}

void MainWindow::OnAddAction(const actions::Action& typed) {
  Handler([this, &typed] {
    const std::string refusal = stores_->AddAction(I2cActions().selectedEvent(), typed);
    if (!refusal.empty()) I2cActions().setStatus(Q(refusal));
  });
}

void MainWindow::OnDeleteActions(const std::vector<size_t>& rows) {
  Handler([this, &rows] {
    const std::string event = I2cActions().selectedEvent();
    if (event.empty()) return;
    stores_->DeleteActions(event, rows);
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
  stores_->ReloadParameters();
  Handler([this] { stores_->ReloadActions(); });
  Q_EMIT storesReloaded();
}

bool MainWindow::SaveChangedParameters(std::string* error) {
  return stores_->SaveChangedParameters(error);
}

}  // namespace window
