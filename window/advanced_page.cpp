#include "window/advanced_page.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <algorithm>

#include "common/numtext.h"
#include "ui_advanced_page.h"
#include "window/qt_text.h"

namespace window {

namespace {

// A typing limit that, unlike a plain maxLength, leaves a longer text that params.ini gave
// alone: the cap starts at the loaded length and falls back to the limit as the user deletes,
// so typing never makes the text grow past the limit and the next save writes back what
// was loaded.
void SetLimitedText(QLineEdit* edit, const QString& text, int limit) {
  edit->setMaxLength(std::max<int>(limit, int(text.size())));
  edit->setText(text);
}
void FollowTypingLimit(QLineEdit* edit, int limit) {
  QObject::connect(edit, &QLineEdit::textChanged, edit, [edit, limit](const QString& t) {
    if (edit->maxLength() > limit && t.size() < edit->maxLength())
      edit->setMaxLength(std::max<int>(limit, int(t.size())));
  });
}

}  // namespace

AdvancedPage::AdvancedPage(QWidget* parent) : QWidget(parent), ui(std::make_unique<Ui::AdvancedPage>()) {
  ui->setupUi(this);
  for (const params::Field& f : params::FIELDS) {
    if (f.typingLimit == 0) continue;
    ParamEdit(f)->setMaxLength(f.typingLimit);
    FollowTypingLimit(ParamEdit(f), f.typingLimit);
  }
  ui->passPhraseEdit->setEchoMode(QLineEdit::Password);
  for (QWidget* w :
       {static_cast<QWidget*>(ui->passPhraseEdit), static_cast<QWidget*>(ui->encryptButton),
        static_cast<QWidget*>(ui->serviceFlashButton), static_cast<QWidget*>(ui->firmwareNameEdit)})
    w->setVisible(false);

  connect(ui->clearParametersButton, &QPushButton::clicked, this, &AdvancedPage::clearParametersRequested);
  connect(ui->downloadFirmwareButton, &QPushButton::clicked, this, &AdvancedPage::flashCpuRequested);
  connect(ui->encryptButton, &QPushButton::clicked, this, &AdvancedPage::encryptRequested);
  connect(ui->serviceFlashButton, &QPushButton::clicked, this, &AdvancedPage::serviceFlashRequested);
}

AdvancedPage::~AdvancedPage() = default;

QLineEdit* AdvancedPage::ParamEdit(const params::Field& field) const {
  return findChild<QLineEdit*>(QString::fromLatin1(field.edit));
}

params::DeviceParams AdvancedPage::parameters() const {
  params::DeviceParams p;
  for (const params::Field& f : params::FIELDS) p.*f.member = ParamEdit(f)->text().toStdString();
  return p;
}

void AdvancedPage::setParameters(const params::DeviceParams& p) {
  for (const params::Field& f : params::FIELDS) {
    // A field that already shows its text keeps its cursor: the user may be typing there
    // while another field follows the file.
    if (ParamEdit(f)->text() == Q(p.*f.member)) continue;
    if (f.typingLimit > 0) {
      SetLimitedText(ParamEdit(f), Q(p.*f.member), f.typingLimit);
    } else {
      ParamEdit(f)->setText(Q(p.*f.member));
    }
  }
}

void AdvancedPage::setDefaultIds(uint16_t vid, uint16_t pid) {
  ui->vidLabel->setText(Q("VID ( 0x" + fwm::HexId(vid) + " )"));
  ui->pidLabel->setText(Q("PID (0x" + fwm::HexId(pid) + ")"));
}

std::string AdvancedPage::passPhrase() const {
  return ui->passPhraseEdit->text().toStdString();
}

void AdvancedPage::setPassPhrase(const std::string& phrase) {
  ui->passPhraseEdit->setText(Q(phrase));
}

void AdvancedPage::showServiceArea() {
  ui->passPhraseEdit->setVisible(true);
  ui->encryptButton->setVisible(true);
  ui->serviceFlashButton->setVisible(true);
}

std::string AdvancedPage::firmwareName() const {
  return ui->firmwareNameEdit->text().toStdString();
}

void AdvancedPage::setFirmwareName(const std::string& name) {
  ui->firmwareNameEdit->setText(Q(name));
}

void AdvancedPage::mousePressEvent(QMouseEvent* event) {
  // A press a child ignores reaches the page too: only the page's own background counts.
  if (childAt(event->position().toPoint()) == nullptr) Q_EMIT backgroundPressed();
  QWidget::mousePressEvent(event);
}

}  // namespace window
