#include "window/i2c_actions_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyleOptionFocusRect>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QValidator>
#include <algorithm>
#include <array>

#include "actions/config_writer.h"
#include "ui_i2c_actions_page.h"
#include "window/qt_text.h"

namespace window {

namespace {

constexpr int EVENT_ROW_HEIGHT = 20;
constexpr int EVENT_TEXT_INDENT = 2;

struct ColumnLimits {
  int width, minimum, maximum;
};
// Address, Register, Value, Description.
constexpr std::array<ColumnLimits, 4> COLUMNS = {
    {{70, 20, 80}, {75, 20, 100}, {49, 20, 70}, {150, 150, 100000}}};

std::string S(const QString& s) {
  return s.toStdString();
}

// The event list's own drawing: fixed 20 px rows.
class EventDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    I2cActionsPage::DrawEventName(*painter, option, index.data(Qt::DisplayRole).toString());
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), EVENT_ROW_HEIGHT};
  }
};

// The filter field keeps what the command line's --filter keeps of the same text, whatever
// is typed or pasted.
class FilterValidator final : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int& pos) const override {
    // The field's length limit may cut a character beyond U+FFFF in half; the half goes.
    if (!input.isEmpty() && input.back().isHighSurrogate()) input.chop(1);
    input = Q(actions::FilterText(S(input)));
    pos = std::min<int>(pos, int(input.size()));
    return Acceptable;
  }
};

}  // namespace

I2cActionsPage::I2cActionsPage(QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::I2cActionsPage>()) {
  ui->setupUi(this);
  SetUpLists();
  ui->filterEdit->setValidator(new FilterValidator(ui->filterEdit));
  ui->filterEdit->setMaxLength(int(actions::FILTER_MAX_LENGTH));
  ui->deleteActionsButton->setVisible(false);
  ui->deleteActionsButton->setEnabled(false);

  // A choice is a selection: the list makes its first row current, unselected, when the
  // keyboard first enters it, and that must not choose OnReset behind the user's back.
  connect(ui->eventList, &QListWidget::itemSelectionChanged, this, &I2cActionsPage::OnEventSelectionChanged);
  connect(ui->actionTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& selected, const QItemSelection& deselected) {
            if (reloadingRows_) return;
            for (const QModelIndex& i : deselected.indexes())
              if (i.column() == 0) OnActionSelected(ui->actionTable->topLevelItem(i.row()));
            for (const QModelIndex& i : selected.indexes())
              if (i.column() == 0) OnActionSelected(ui->actionTable->topLevelItem(i.row()));
          });
  connect(ui->actionTable->header(), &QHeaderView::sectionResized, this,
          [this](int column, int, int size) { ClampColumn(column, size); });
  connect(ui->addActionButton, &QPushButton::clicked, this, &I2cActionsPage::RequestAdd);
  connect(ui->deleteActionsButton, &QPushButton::clicked, this, &I2cActionsPage::RequestDelete);
  connect(ui->writeConfigButton, &QPushButton::clicked, this, &I2cActionsPage::writeConfigRequested);
  ui->actionTable->installEventFilter(this);
}

I2cActionsPage::~I2cActionsPage() = default;

void I2cActionsPage::SetUpLists() {
  ui->eventList->setItemDelegate(new EventDelegate(ui->eventList));
  for (std::string_view name : actions::EVENT_NAMES) ui->eventList->addItem(QString::fromLatin1(name));
  // All sixteen 20-pixel rows in view at once, whatever frame the style draws.
  ui->eventList->setFixedHeight(int(actions::EVENT_NAMES.size()) * EVENT_ROW_HEIGHT +
                                2 * ui->eventList->frameWidth());
  ui->eventList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  QHeaderView* header = ui->actionTable->header();
  header->setSectionsClickable(false);
  header->setSectionsMovable(false);
  for (int c = 0; c < 3; ++c) ui->actionTable->setColumnWidth(c, COLUMNS[c].width);
}

void I2cActionsPage::DrawEventName(QPainter& painter, const QStyleOptionViewItem& option,
                                   const QString& text) {
  const bool selected = option.state & QStyle::State_Selected;
  painter.save();
  painter.fillRect(option.rect, option.palette.brush(selected ? QPalette::Highlight : QPalette::Base));
  painter.setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
  painter.setFont(option.font);
  painter.setClipRect(option.rect);
  painter.drawText(option.rect.adjusted(EVENT_TEXT_INDENT, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop, text);
  // The current row of the focused list gets the style's focus frame, as any list draws it;
  // without it the keyboard's place in the list is invisible.
  if (option.state & QStyle::State_HasFocus) {
    QStyleOptionFocusRect focus;
    focus.QStyleOption::operator=(option);
    focus.rect = option.rect;
    focus.state |= QStyle::State_KeyboardFocusChange | QStyle::State_Item;
    focus.backgroundColor = option.palette.color(selected ? QPalette::Highlight : QPalette::Base);
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, option.widget);
  }
  painter.restore();
}

void I2cActionsPage::OnEventSelectionChanged() {
  if (ui->eventList->selectedItems().isEmpty()) {
    // Ctrl+click or Ctrl+Space would unselect the chosen event; once made, the choice stays.
    if (QListWidgetItem* item = ui->eventList->currentItem()) {
      const QSignalBlocker quiet(ui->eventList);
      item->setSelected(true);
    }
    return;
  }
  // A new event starts a new action: its edits open, emptied but for the address.
  ui->i2cStatus->clear();
  for (QWidget* w : std::initializer_list<QWidget*>{ui->addActionButton, ui->addressEdit, ui->registerEdit,
                                                    ui->valueEdit, ui->descriptionEdit})
    w->setEnabled(true);
  ui->registerEdit->clear();
  ui->valueEdit->clear();
  ui->descriptionEdit->clear();
  (ui->addressEdit->text().isEmpty() ? ui->addressEdit : ui->registerEdit)->setFocus();
  Q_EMIT eventChosen(selectedEvent());
}

std::string I2cActionsPage::selectedEvent() const {
  const QList<QListWidgetItem*> chosen = ui->eventList->selectedItems();
  return chosen.isEmpty() ? std::string() : S(chosen.front()->text());
}

void I2cActionsPage::setActions(const std::vector<actions::Action>& rows) {
  reloadingRows_ = true;
  ui->actionTable->clear();
  for (const actions::Action& a : rows) {
    ui->actionTable->addTopLevelItem(
        new QTreeWidgetItem(QStringList{Q(a.Address), Q(a.Register), Q(a.Value), Q(a.Description)}));
  }
  reloadingRows_ = false;
}

std::vector<int> I2cActionsPage::selectedActionRows() const {
  std::vector<int> rows;
  for (const QModelIndex& i : ui->actionTable->selectionModel()->selectedRows()) rows.push_back(i.row());
  return rows;
}

int I2cActionsPage::currentActionRow() const {
  return ui->actionTable->currentIndex().row();
}

void I2cActionsPage::reselectActions(const std::vector<int>& rows, int current) {
  reloadingRows_ = true;
  QItemSelectionModel* model = ui->actionTable->selectionModel();
  const int count = ui->actionTable->topLevelItemCount();
  if (current >= 0 && current < count)
    model->setCurrentIndex(ui->actionTable->model()->index(current, 0), QItemSelectionModel::NoUpdate);
  for (int row : rows)
    if (row < count)
      model->select(ui->actionTable->model()->index(row, 0),
                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
  reloadingRows_ = false;
}

// A row chosen in the table fills the number edits; the description keeps what was typed.
void I2cActionsPage::OnActionSelected(QTreeWidgetItem* item) {
  if (!item) return;
  ui->addressEdit->setText(item->text(0));
  ui->registerEdit->setText(item->text(1));
  ui->valueEdit->setText(item->text(2));
  ui->deleteActionsButton->setEnabled(true);
}

void I2cActionsPage::RequestAdd() {
  Q_EMIT addActionRequested({S(ui->addressEdit->text()), S(ui->registerEdit->text()),
                             S(ui->valueEdit->text()), S(ui->descriptionEdit->text())});
}

void I2cActionsPage::RequestDelete() {
  std::vector<size_t> rows;
  for (int row : selectedActionRows()) rows.push_back(size_t(row));
  ui->deleteActionsButton->setEnabled(!rows.empty());
  Q_EMIT deleteActionsRequested(rows);
}

actions::UserFlags I2cActionsPage::flags() const {
  return {ui->pcmSwapCheck->isChecked(), ui->dsdSwapCheck->isChecked(), ui->fireEventsCheck->isChecked()};
}

void I2cActionsPage::setFlags(const actions::UserFlags& flags) {
  ui->pcmSwapCheck->setChecked(flags.pcmSwap);
  ui->dsdSwapCheck->setChecked(flags.dsdSwap);
  ui->fireEventsCheck->setChecked(flags.fireEvents);
}

std::string I2cActionsPage::filter() const {
  return S(ui->filterEdit->text());
}

void I2cActionsPage::setFilter(const std::string& filter) {
  ui->filterEdit->setText(Q(filter));
}

void I2cActionsPage::setStatus(const QString& text) {
  ui->i2cStatus->setText(text);
}

void I2cActionsPage::ClampColumn(int column, int size) {
  if (column < 0 || column >= int(COLUMNS.size()) - 1) return;
  // The description keeps at least its minimum of the visible width.
  int others = 0;
  for (int c = 0; c < int(COLUMNS.size()) - 1; ++c)
    if (c != column) others += ui->actionTable->columnWidth(c);
  const int room = ui->actionTable->viewport()->width() - COLUMNS.back().minimum - others;
  const int maximum = std::max(COLUMNS[column].minimum, std::min(COLUMNS[column].maximum, room));
  const int clamped = std::clamp(size, COLUMNS[column].minimum, maximum);
  if (clamped != size) ui->actionTable->setColumnWidth(column, clamped);
}

bool I2cActionsPage::eventFilter(QObject* watched, QEvent* event) {
  // The Delete key deletes the selected rows whatever Shift, Ctrl or Alt hold.
  if (watched == ui->actionTable && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
    RequestDelete();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace window
