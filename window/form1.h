#pragma once
// The main window: three pages (firmware programming, I2C actions, advanced), the header bar,
// the log and the pump. Every handler is a thin caller of one core function; the command line
// calls the same functions.
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/audio_device.h"
#include "actions/store.h"
#include "bootmon/board_finder.h"
#include "bootmon/boot_port.h"
#include "common/file_log.h"
#include "common/log.h"
#include "firmware/download.h"
#include "params/params.h"
#include "app/flash_station.h"
#include "app/settings.h"

class QLineEdit;
class QPainter;
class QStyleOptionViewItem;
class QTreeWidgetItem;

namespace Ui {
class TForm1;
}
namespace bootmon {
class Pump;
}

namespace window {

// Seams the tests (and nothing else) replace.
struct Form1Options {
  const fwm::Clock* clock = nullptr;              // null: the local time
  std::unique_ptr<bootmon::BoardFinder> finder;   // null: MakeBoardFinder(settings)
  std::unique_ptr<actions::AudioDevice> audio;    // null: MakeAudioDevice(settings)
  std::unique_ptr<bootmon::BootPort> port;        // null: the serial port SdpoSerial1
  firmware::DownloadOptions download;             // the waits between download attempts
  int pumpIntervalMs = 0;                         // 0: the pump's own 50 ms
  // OpenDialog1: the chosen file, or nothing when the user cancels. Null: the real dialog.
  std::function<std::optional<std::filesystem::path>()> openDialog;
  fwm::LogSink* logFile = nullptr;  // gets every line Memo1 shows; null: no log file
};

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  static constexpr int CLIENT_WIDTH = 570;
  static constexpr int CLIENT_HEIGHT = 547;

  TForm1(const app::Settings& settings, const std::filesystem::path& dataDir, QWidget* parent = nullptr);
  TForm1(const app::Settings& settings, const std::filesystem::path& dataDir, Form1Options options,
         QWidget* parent = nullptr);
  ~TForm1() override;

  // The folder of params.ini and tessel.ini, with its trailing separator.
  const std::string& G_Path() const { return G_Path_; }
  std::filesystem::path ParamsFile() const;
  std::filesystem::path StoreFile() const;

  // One stamped line in Memo1.
  void PrintLog(const std::string& Value);
  fwm::Log& Log() { return station_->Log(); }
  bootmon::Pump& Pump() { return station_->Pump(); }

  // The handlers, public so that a test can call one directly when a click would only add noise.
  void Button1Click();
  void Button5Click();
  void Button4Click();
  void ApplyClick();
  void Button6Click();
  void Button2Click();
  void AddI2CClick();
  void DelI2CClick();
  void ListBox1SelectionChange();
  void ListView1SelectItem(QTreeWidgetItem* Item, bool Selected);
  void TabSheet3MouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, QPoint pos);

  // Draws one event name: the item's background, then the text 2 px from the left edge.
  static void ListBox1DrawItem(QPainter& painter, const QStyleOptionViewItem& option, const QString& text);

  // The Advanced page's six fields.
  params::DeviceParams ReadFields() const;
  void WriteFields(const params::DeviceParams& p);
  // Throws fwm::Error naming the file when it cannot be written (the error box shows it).
  void SaveParameters();
  // The three option check boxes.
  actions::UserFlags Flags() const;
  // The event chosen in ListBox1, empty before the first choice.
  std::string SelectedEvent() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class MemoSink;

  void FormCreate();
  void SetUpControls();
  void ConnectHandlers();
  void ShowRows();
  void ReselectRows(const std::vector<int>& rows, int current);
  void ClampColumn(int column, int size);
  std::optional<std::filesystem::path> OpenDialog1();
  QLineEdit* ParamEdit(const params::Field& field) const;
  template <class F>
  void Handler(F&& f);

  std::unique_ptr<Ui::TForm1> ui;
  app::Settings settings_;
  std::filesystem::path dataDir_;
  std::string G_Path_;
  Form1Options options_;

  std::unique_ptr<MemoSink> sink_;
  std::unique_ptr<fwm::TeeLogSink> tee_;  // Memo1 and the log file
  // The log, the device access, the boot monitor's serial port and the pump with its queue.
  std::unique_ptr<app::FlashStation> station_;
  std::vector<actions::Action> rows_;  // what ListView1 shows, in its order
  bool reloadingRows_ = false;
};

}  // namespace window
