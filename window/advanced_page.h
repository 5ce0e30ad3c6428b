#pragma once
// The "Advanced" page: the device parameters of params.ini, "Clear", "Download Firmware", and
// the hidden service area (the pass phrase, "Apply" that enciphers a file, "Flash" that sends
// a local file as it is), shown by the service word in the VID field and a press on the
// page's own background.
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "params/params.h"

class QLineEdit;

namespace Ui {
class AdvancedPage;
}

namespace window {

class AdvancedPage : public QWidget {
  Q_OBJECT
 public:
  explicit AdvancedPage(QWidget* parent = nullptr);
  ~AdvancedPage() override;

  // The six parameter fields.
  params::DeviceParams parameters() const;
  void setParameters(const params::DeviceParams& p);
  // The labels of the VID and PID fields name the ids used when a field is empty.
  void setDefaultIds(uint16_t vid, uint16_t pid);

  // Only ever the masked text of its field.
  std::string passPhrase() const;
  void setPassPhrase(const std::string& phrase);
  void showServiceArea();

  // The name of the CPU image the last flash used, kept from job to job.
  std::string firmwareName() const;
  void setFirmwareName(const std::string& name);

 Q_SIGNALS:
  void clearParametersRequested();
  void flashCpuRequested();
  void encryptRequested();
  void serviceFlashRequested();
  // A press on the page's own background, not on a control, a label or the backdrop.
  void backgroundPressed();

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QLineEdit* ParamEdit(const params::Field& field) const;

  std::unique_ptr<Ui::AdvancedPage> ui;
};

}  // namespace window
