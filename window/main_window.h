#pragma once
// The main window: the header bar over three pages (firmware programming, I2C actions,
// advanced). The pages say what the user asks for; each handler here answers with one call
// into the application core, the same functions the command line calls.
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/audio_device.h"
#include "actions/store.h"
#include "app/line/flasher.h"
#include "app/settings.h"
#include "app/store_follower.h"
#include "bootmon/board_finder.h"
#include "bootmon/boot_port.h"
#include "common/file_log.h"
#include "common/log.h"
#include "firmware/download.h"
#include "params/params.h"

class QFileSystemWatcher;

namespace Ui {
class MainWindow;
}
namespace bootmon {
class Pump;
}

namespace window {

class ProgrammingPage;
class I2cActionsPage;
class AdvancedPage;

// Seams the tests (and nothing else) replace.
struct MainWindowOptions {
  const fwm::Clock* clock = nullptr;             // null: the local time
  std::unique_ptr<bootmon::BoardFinder> finder;  // null: MakeBoardFinder(settings)
  std::unique_ptr<actions::AudioDevice> audio;   // null: MakeAudioDevice(settings)
  std::unique_ptr<bootmon::BootPort> port;       // null: the real serial port
  firmware::DownloadOptions download;            // the waits between download attempts
  int pumpIntervalMs = 0;                        // 0: the pump's own 50 ms
  // The file the service functions work on, or nothing when the user cancels. Null: the
  // file dialog.
  std::function<std::optional<std::filesystem::path>()> chooseFile;
  fwm::LogSink* logFile = nullptr;  // gets every line the log view shows; null: no log file
};

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int CLIENT_WIDTH = 570;
  static constexpr int CLIENT_HEIGHT = 547;

  MainWindow(const app::Settings& settings, const std::filesystem::path& dataDir, QWidget* parent = nullptr);
  MainWindow(const app::Settings& settings, const std::filesystem::path& dataDir, MainWindowOptions options,
             QWidget* parent = nullptr);
  ~MainWindow() override;

  // The folder of params.ini and tessel.ini, with its trailing separator.
  const std::string& DataFolder() const { return dataFolder_; }
  std::filesystem::path ParamsFile() const;
  std::filesystem::path StoreFile() const;

  // One stamped line in the log view.
  void PrintLog(const std::string& line);
  fwm::Log& Log() { return station_->Log(); }
  bootmon::Pump& Pump() { return station_->Pump(); }

  ProgrammingPage& Programming() const;
  I2cActionsPage& I2cActions() const;
  AdvancedPage& Advanced() const;

  // The handlers, public so that a test can call one directly when a click would only add noise.
  void OnFlashCpu();
  void OnFlashCpld();
  void OnServiceFlash();
  void OnEncrypt();
  void OnClearParameters();
  void OnRevealService();
  void OnChooseEvent(const std::string& event);
  void OnAddAction(const actions::Action& typed);
  void OnDeleteActions(const std::vector<size_t>& rows);
  void OnWriteConfig();

  // Saves the fields the user changed since they were last loaded over what params.ini holds
  // now. Throws fwm::Error naming the file when it cannot be written (the error box shows it).
  void SaveParameters();

 Q_SIGNALS:
  // params.ini or tessel.ini changed on disk and the pages show what they hold now.
  void storesReloaded();

 private:
  class LogViewSink;

  void SetUpWindow();
  void StartUp();
  void LoadVersions();
  void ConnectPages();
  void ShowProgrammingPage();
  std::optional<std::filesystem::path> ChooseFile();
  template <class F>
  void Handler(F&& f);

  // Another process (the command line, a second window) may change params.ini and tessel.ini
  // while the window is open: the pages follow the files (app::StoreFollower), and each write
  // applies only the user's own change to what the file holds at that moment.
  class PagesView;
  void WatchStores();
  void WatchStoreFiles();
  void ReloadStores();
  bool SaveChangedParameters(std::string* error);

  std::unique_ptr<Ui::MainWindow> ui;
  app::Settings settings_;
  std::filesystem::path dataDir_;
  std::string dataFolder_;
  MainWindowOptions options_;

  std::unique_ptr<LogViewSink> sink_;
  std::unique_ptr<fwm::TeeLogSink> tee_;  // the log view and the log file
  // The log, the board finder, the audio device, the serial port and the pump with its queue.
  std::unique_ptr<app::Flasher> station_;
  std::unique_ptr<PagesView> pagesView_;        // the pages as the follower sees them
  std::unique_ptr<app::StoreFollower> stores_;  // the pages following params.ini and tessel.ini
  QFileSystemWatcher* watcher_ = nullptr;
};

}  // namespace window
