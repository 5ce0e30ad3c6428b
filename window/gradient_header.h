#pragma once
// The caption bar across the top of the window: silver on the right fading to light blue on
// the left, with the tool's version caption.
#include <QString>
#include <QWidget>

namespace window {

class GradientHeader : public QWidget {
  Q_OBJECT
 public:
  static constexpr int HEIGHT = 25;
  static constexpr const char* CAPTION = "  Version 1.10 OEM Maintenance Tool";

  explicit GradientHeader(QWidget* parent = nullptr);

  QString caption() const { return caption_; }
  void setCaption(const QString& caption);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString caption_;
};

}  // namespace window
