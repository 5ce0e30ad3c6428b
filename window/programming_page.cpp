/*
 * Wraps the page's form: button clicks leave as signals, and the version list and progress bar are
 * set and read through plain values. A version is identified by its row, so callers must keep
 * their own list in the same order.
 */
#include "window/programming_page.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "ui_programming_page.h"

namespace window {

ProgrammingPage::ProgrammingPage(QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::ProgrammingPage>()) {
  ui->setupUi(this);
  // The log starts with two empty lines; the first message is its third line.
  ui->logView->setPlainText(QStringLiteral("\n"));
  ui->versionBox->setCurrentIndex(-1);
  connect(ui->flashCpuButton, &QPushButton::clicked, this, &ProgrammingPage::flashCpuRequested);
  connect(ui->flashCpldButton, &QPushButton::clicked, this, &ProgrammingPage::flashCpldRequested);
}

ProgrammingPage::~ProgrammingPage() = default;

QPlainTextEdit* ProgrammingPage::logView() const {
  return ui->logView;
}

// Appends, so a second call adds to the rows already there.
void ProgrammingPage::setVersions(const QStringList& versions) {
  ui->versionBox->addItems(versions);
  // A choice-only list selects its first item when filled; the user chooses here.
  ui->versionBox->setCurrentIndex(-1);
}

std::optional<size_t> ProgrammingPage::chosenVersion() const {
  const int current = ui->versionBox->currentIndex();
  // The box reports -1 when nothing is chosen; cast unchecked, that would become a huge row.
  return current < 0 ? std::nullopt : std::optional<size_t>(size_t(current));
}

size_t ProgrammingPage::versionCount() const {
  return size_t(ui->versionBox->count());
}

void ProgrammingPage::chooseVersion(size_t row) {
  ui->versionBox->setCurrentIndex(int(row));
}

QString ProgrammingPage::chosenVersionName() const {
  return ui->versionBox->currentText();
}

void ProgrammingPage::setProgress(int position, int maximum) {
  // The maximum goes first because the bar ignores a value outside its range: 150 of 200 would be
  // lost while the maximum was still 100.
  ui->progressBar->setMaximum(std::max(maximum, 0));
  ui->progressBar->setValue(position);
}

}  // namespace window
