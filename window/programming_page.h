#pragma once
// The "Firmware Programming" page: the log, the firmware version list, the two flash buttons
// and the progress bar of the running flash.
#include <QWidget>
#include <cstddef>
#include <memory>
#include <optional>

class QPlainTextEdit;

namespace Ui {
class ProgrammingPage;
}

namespace window {

class ProgrammingPage : public QWidget {
  Q_OBJECT
 public:
  explicit ProgrammingPage(QWidget* parent = nullptr);
  ~ProgrammingPage() override;

  // The log's view; the main window's log sink writes into it.
  QPlainTextEdit* logView() const;

  // The firmware versions of the server's map, none chosen.
  void setVersions(const QStringList& versions);
  // The chosen version's row; nothing before the user (or a job) chooses.
  std::optional<size_t> chosenVersion() const;
  size_t versionCount() const;
  void chooseVersion(size_t row);
  QString chosenVersionName() const;

  void setProgress(int position, int maximum);

 Q_SIGNALS:
  void flashCpuRequested();
  void flashCpldRequested();

 private:
  std::unique_ptr<Ui::ProgrammingPage> ui;
};

}  // namespace window
