#include "window/form1.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyleOptionFocusRect>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QValidator>
#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "actions/config_writer.h"
#include "bootmon/qt/pump.h"
#include "common/error.h"
#include "common/numtext.h"
#include "firmware/cipher.h"
#include "firmware/firmware_map.h"
#include "firmware/flash_jobs.h"
#include "window/error_box.h"
#include "ui_form1.h"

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

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}
std::string S(const QString& s) {
  return s.toStdString();
}

// ListBox1's owner drawing: fixed 20 px rows.
class EventDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    TForm1::ListBox1DrawItem(*painter, option, index.data(Qt::DisplayRole).toString());
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), EVENT_ROW_HEIGHT};
  }
};

// vpi2cEdit keeps what the command line's --filter keeps of the same text, whatever is typed
// or pasted.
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

// Shows the rows again when they changed, however the handler ends: when the rewrite after
// an add or delete fails, the rows stay changed (the next rewrite stores them), so the list
// must show them too.
class RowsFollow {
 public:
  RowsFollow(const std::vector<actions::Action>& rows, std::function<void()> show)
      : rows_(rows), before_(rows.size()), show_(std::move(show)) {}
  ~RowsFollow() {
    if (rows_.size() != before_) show_();
  }
  RowsFollow(const RowsFollow&) = delete;
  RowsFollow& operator=(const RowsFollow&) = delete;

 private:
  const std::vector<actions::Action>& rows_;
  size_t before_;
  std::function<void()> show_;
};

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

// Memo1 as the log's sink: each line becomes one new line at the end, in view.
class TForm1::MemoSink final : public fwm::LogSink {
 public:
  explicit MemoSink(QPlainTextEdit* memo) : memo_(memo) {}
  void AddLine(const std::string& line) override { Append(Q(line)); }
  // The monitor's bytes are no text encoding: one character per byte, so a stray byte shows as
  // what it is instead of a replacement mark.
  void AddRawLine(const std::string& line) override {
    Append(QString::fromLatin1(line.data(), qsizetype(line.size())));
  }

  // The log's page is shown again. For lines added while it was hidden, the edit scrolls to
  // its text cursor when shown, which is the top of a log nobody clicked into: the end again.
  void Shown() {
    if (std::exchange(addedWhileHidden_, false)) ScrollToEnd();
  }

 private:
  void Append(const QString& text) {
    memo_->appendPlainText(text);
    // The edit follows new lines only while it is shown and already at its end; a look at
    // another page during a job would leave every later line, "Done" included, out of view.
    if (!memo_->isVisible()) addedWhileHidden_ = true;
    ScrollToEnd();
  }
  void ScrollToEnd() {
    QScrollBar* bar = memo_->verticalScrollBar();
    bar->setValue(bar->maximum());
  }

  QPlainTextEdit* memo_;
  bool addedWhileHidden_ = false;
};

TForm1::TForm1(const app::Settings& settings, const std::filesystem::path& dataDir, QWidget* parent)
    : TForm1(settings, dataDir, Form1Options{}, parent) {}

TForm1::TForm1(const app::Settings& settings, const std::filesystem::path& dataDir, Form1Options options,
               QWidget* parent)
    : QWidget(parent),
      ui(std::make_unique<Ui::TForm1>()),
      settings_(settings),
      dataDir_(dataDir),
      options_(std::move(options)) {
  ui->setupUi(this);
  SetUpControls();
  FormCreate();
  ConnectHandlers();
}

TForm1::~TForm1() = default;

void TForm1::SetUpControls() {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(CLIENT_WIDTH, CLIENT_HEIGHT);

  // Sky blue behind the header and around the pages; the pages keep the usual face so the
  // sky-blue backdrop of the Advanced page stands out.
  QPalette pagePalette = ui->PageControl1->palette();
  QPalette windowPalette = palette();
  windowPalette.setColor(QPalette::Window, QColor(0x87, 0xce, 0xeb));
  setPalette(windowPalette);
  setAutoFillBackground(true);
  ui->PageControl1->setPalette(pagePalette);

  QFont tabFont(QStringLiteral("Arial"));
  tabFont.setBold(true);
  ui->PageControl1->tabBar()->setFont(tabFont);
  for (int i = 0; i < ui->PageControl1->count(); ++i)
    ui->PageControl1->tabBar()->setTabTextColor(i, Qt::blue);
  ui->PageControl1->setCurrentIndex(0);

  // The log starts with two empty lines; the first message is its third line.
  ui->Memo1->setPlainText(QStringLiteral("\n"));

  ui->ComboBox1->setCurrentIndex(-1);

  ui->ListBox1->setItemDelegate(new EventDelegate(ui->ListBox1));
  for (std::string_view name : actions::EVENT_NAMES) ui->ListBox1->addItem(QString::fromLatin1(name));
  // All sixteen 20-pixel rows in view at once, whatever frame the style draws.
  ui->ListBox1->setFixedHeight(int(actions::EVENT_NAMES.size()) * 20 + 2 * ui->ListBox1->frameWidth());
  ui->ListBox1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  QHeaderView* header = ui->ListView1->header();
  header->setSectionsClickable(false);
  header->setSectionsMovable(false);
  for (int c = 0; c < 3; ++c) ui->ListView1->setColumnWidth(c, COLUMNS[c].width);

  ui->vpi2cEdit->setValidator(new FilterValidator(ui->vpi2cEdit));
  ui->vpi2cEdit->setMaxLength(int(actions::FILTER_MAX_LENGTH));
  ui->vpi2cEdit->setText(Q(actions::InitialFilter(settings_.defaultVid, settings_.defaultPid)));

  for (const params::Field& f : params::FIELDS) {
    if (f.typingLimit == 0) continue;
    ParamEdit(f)->setMaxLength(f.typingLimit);
    FollowTypingLimit(ParamEdit(f), f.typingLimit);
  }
  ui->VidLabel->setText(Q("VID ( 0x" + fwm::HexId(settings_.defaultVid) + " )"));
  ui->PidLabel->setText(Q("PID (0x" + fwm::HexId(settings_.defaultPid) + ")"));

  // The pass phrase is only ever the masked initial text of KeyInput.
  ui->KeyInput->setEchoMode(QLineEdit::Password);
  ui->KeyInput->setText(Q(settings_.passPhrase.value_or(std::string())));
  ui->KeyInput->setVisible(false);
  ui->Apply->setVisible(false);
  ui->Button4->setVisible(false);
  ui->DelI2C->setVisible(false);
  ui->DelI2C->setEnabled(false);
  ui->firmwarename->setVisible(false);
}

void TForm1::FormCreate() {
  // The pump and its queue, on the boot monitor's serial port, logging into Memo1.
  sink_ = std::make_unique<MemoSink>(ui->Memo1);
  tee_ = std::make_unique<fwm::TeeLogSink>(*sink_, options_.logFile);
  app::StationSeams seams;
  seams.clock = options_.clock;
  seams.finder = std::move(options_.finder);
  seams.audio = std::move(options_.audio);
  seams.port = std::move(options_.port);
  seams.download = options_.download;
  seams.pumpIntervalMs = options_.pumpIntervalMs;
  station_ = std::make_unique<app::FlashStation>(settings_, *tee_, std::move(seams));

  G_Path_ = (dataDir_ / "").string();

  WriteFields(params::LoadParameters(ParamsFile()));

  std::vector<std::string> versions;
  const firmware::FetchResult listed =
      firmware::FetchVersionList(settings_.serverUrl, versions, settings_.Download(options_.download));
  if (listed) {
    for (const std::string& v : versions) ui->ComboBox1->addItem(Q(v));
  } else if (listed.SignatureFailed()) {
    // An unreachable server stays silent at start-up; a map that fails its signature is
    // worth a line, since the list stays empty on purpose.
    PrintLog(listed.Line(firmware::MAP_WHAT));
  }
  // A choice-only list selects its first item when filled; the user chooses here.
  ui->ComboBox1->setCurrentIndex(-1);

  Handler([this] {
    const actions::UserFlags flags = actions::LoadFlags(StoreFile());
    ui->PCMSwapChk->setChecked(flags.pcmSwap);
    ui->DSDSwapChk->setChecked(flags.dsdSwap);
    ui->FireEventChk->setChecked(flags.fireEvents);
  });
}

void TForm1::ConnectHandlers() {
  connect(&station_->Pump(), &bootmon::Pump::progressChanged, this, [this](int position, int maximum) {
    ui->ProgressBar1->setMaximum(std::max(maximum, 0));
    ui->ProgressBar1->setValue(position);
  });
  connect(ui->PageControl1, &QTabWidget::currentChanged, this, [this] {
    if (ui->Memo1->isVisible()) sink_->Shown();
  });
  connect(ui->Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(ui->Button3, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(ui->Button5, &QPushButton::clicked, this, [this] { Button5Click(); });
  connect(ui->Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
  connect(ui->Apply, &QPushButton::clicked, this, [this] { ApplyClick(); });
  connect(ui->Button6, &QPushButton::clicked, this, [this] { Button6Click(); });
  connect(ui->Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  connect(ui->AddI2C, &QPushButton::clicked, this, [this] { AddI2CClick(); });
  connect(ui->DelI2C, &QPushButton::clicked, this, [this] { DelI2CClick(); });
  // A choice is a selection: the list makes its first row current, unselected, when the
  // keyboard first enters it, and that must not choose OnReset behind the user's back.
  connect(ui->ListBox1, &QListWidget::itemSelectionChanged, this, [this] {
    if (!ui->ListBox1->selectedItems().isEmpty()) {
      ListBox1SelectionChange();
    } else if (QListWidgetItem* item = ui->ListBox1->currentItem()) {
      // Ctrl+click or Ctrl+Space would unselect the chosen event; once made, the choice stays.
      const QSignalBlocker quiet(ui->ListBox1);
      item->setSelected(true);
    }
  });
  connect(ui->ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& selected, const QItemSelection& deselected) {
            if (reloadingRows_) return;
            for (const QModelIndex& i : deselected.indexes())
              if (i.column() == 0) ListView1SelectItem(ui->ListView1->topLevelItem(i.row()), false);
            for (const QModelIndex& i : selected.indexes())
              if (i.column() == 0) ListView1SelectItem(ui->ListView1->topLevelItem(i.row()), true);
          });
  connect(ui->ListView1->header(), &QHeaderView::sectionResized, this,
          [this](int column, int, int size) { ClampColumn(column, size); });
  ui->ListView1->installEventFilter(this);
  ui->TabSheet3->installEventFilter(this);
}

template <class F>
void TForm1::Handler(F&& f) {
  Guard(this, std::forward<F>(f));
}

std::filesystem::path TForm1::ParamsFile() const {
  return std::filesystem::path(G_Path_) / "params.ini";
}
std::filesystem::path TForm1::StoreFile() const {
  return std::filesystem::path(G_Path_) / actions::STORE_FILE_NAME;
}

void TForm1::PrintLog(const std::string& Value) {
  station_->Log().PrintLog(Value);
}

QLineEdit* TForm1::ParamEdit(const params::Field& field) const {
  return findChild<QLineEdit*>(QString::fromLatin1(field.edit));
}

params::DeviceParams TForm1::ReadFields() const {
  params::DeviceParams p;
  for (const params::Field& f : params::FIELDS) p.*f.member = S(ParamEdit(f)->text());
  return p;
}

void TForm1::WriteFields(const params::DeviceParams& p) {
  for (const params::Field& f : params::FIELDS) {
    if (f.typingLimit > 0) {
      SetLimitedText(ParamEdit(f), Q(p.*f.member), f.typingLimit);
    } else {
      ParamEdit(f)->setText(Q(p.*f.member));
    }
  }
}

void TForm1::SaveParameters() {
  // Not silent: parameters that did not reach the file would be lost at the next start.
  std::string error;
  if (!params::SaveParameters(ParamsFile(), ReadFields(), &error)) throw fwm::Error(error);
}

actions::UserFlags TForm1::Flags() const {
  return {ui->PCMSwapChk->isChecked(), ui->DSDSwapChk->isChecked(), ui->FireEventChk->isChecked()};
}

std::string TForm1::SelectedEvent() const {
  const QList<QListWidgetItem*> chosen = ui->ListBox1->selectedItems();
  return chosen.isEmpty() ? std::string() : S(chosen.front()->text());
}

std::optional<std::filesystem::path> TForm1::OpenDialog1() {
  if (options_.openDialog) return options_.openDialog();
  // No filter, no title and no start folder of its own; a typed name need not exist.
  QFileDialog dialog(this);
  dialog.setObjectName(QStringLiteral("OpenDialog1"));
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return std::filesystem::path(S(dialog.selectedFiles().front()));
}

// --- Firmware Programming and Advanced pages --------------------------------------------

void TForm1::Button1Click() {
  Handler([this] {
    std::string name = S(ui->firmwarename->text());
    firmware::CpuJobIO io;
    io.paramsFile = ParamsFile();
    io.readFields = [this] { return ReadFields(); };
    io.showFirstPage = [this] { ui->PageControl1->setCurrentWidget(ui->TabSheet1); };
    io.selectVersion = [this] {
      const int current = ui->ComboBox1->currentIndex();
      const std::optional<size_t> chosen =
          firmware::VersionToFlash(current < 0 ? std::nullopt : std::optional<size_t>(size_t(current)),
                                   size_t(ui->ComboBox1->count()));
      if (!chosen) return std::string();
      ui->ComboBox1->setCurrentIndex(int(*chosen));
      return S(ui->ComboBox1->currentText());
    };
    io.firmwarename = &name;
    // The map read may have renamed the image before a later step failed: keep the name.
    struct KeepName {
      QLineEdit* edit;
      const std::string& name;
      ~KeepName() { edit->setText(Q(name)); }
    } keep{ui->firmwarename, name};
    const WaitCursor busy;
    station_->FlashCpu(io);
  });
}

void TForm1::Button5Click() {
  Handler([this] {
    const WaitCursor busy;
    station_->FlashCpld([this] { ui->PageControl1->setCurrentWidget(ui->TabSheet1); });
  });
}

void TForm1::Button4Click() {
  Handler([this] {
    const std::optional<std::filesystem::path> file = OpenDialog1();
    if (!file) return;
    station_->FlashFile(*file);
  });
}

void TForm1::ApplyClick() {
  Handler([this] {
    const std::optional<std::filesystem::path> file = OpenDialog1();
    if (!file) return;
    try {
      firmware::EncryptFileTo(*file, S(ui->KeyInput->text()));
    } catch (const fwm::Error&) {
      ShowErrorMessage(this, FILE_IO_ERROR_TEXT);
    }
  });
}

void TForm1::Button6Click() {
  Handler([this] {
    params::DeviceParams p = ReadFields();
    params::ClearParameters(p);
    WriteFields(p);
    SaveParameters();
  });
}

void TForm1::TabSheet3MouseDown(Qt::MouseButton, Qt::KeyboardModifiers, QPoint pos) {
  // Only the page's own background counts: a press on a control, a label or the backdrop
  // reaches the page too when the child ignores it.
  if (ui->TabSheet3->childAt(pos) != nullptr) return;
  if (!settings_.serviceWord || settings_.serviceWord->empty()) return;
  if (S(ui->VidEdit->text()) != *settings_.serviceWord) return;
  ui->KeyInput->setVisible(true);
  ui->Apply->setVisible(true);
  ui->Button4->setVisible(true);
}

// --- I2C Actions Setup page ---------------------------------------------------------------

void TForm1::ListBox1DrawItem(QPainter& painter, const QStyleOptionViewItem& option, const QString& text) {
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

void TForm1::ListBox1SelectionChange() {
  Handler([this] {
    ui->Label4->clear();
    for (QWidget* w : std::initializer_list<QWidget*>{ui->AddI2C, ui->AddressEdit, ui->RegisterEdit,
                                                      ui->ValueEdit, ui->DescriptionEdit})
      w->setEnabled(true);
    ui->RegisterEdit->clear();
    ui->ValueEdit->clear();
    ui->DescriptionEdit->clear();
    (ui->AddressEdit->text().isEmpty() ? ui->AddressEdit : ui->RegisterEdit)->setFocus();
    rows_ = actions::LoadEvent(StoreFile(), SelectedEvent());
    ShowRows();
  });
}

void TForm1::ShowRows() {
  reloadingRows_ = true;
  ui->ListView1->clear();
  for (const actions::Action& a : rows_) {
    ui->ListView1->addTopLevelItem(
        new QTreeWidgetItem(QStringList{Q(a.Address), Q(a.Register), Q(a.Value), Q(a.Description)}));
  }
  reloadingRows_ = false;
}

void TForm1::ReselectRows(const std::vector<int>& rows, int current) {
  // Restored quietly: the edits keep what the user typed since choosing those rows.
  reloadingRows_ = true;
  QItemSelectionModel* model = ui->ListView1->selectionModel();
  const int count = ui->ListView1->topLevelItemCount();
  if (current >= 0 && current < count)
    model->setCurrentIndex(ui->ListView1->model()->index(current, 0), QItemSelectionModel::NoUpdate);
  for (int row : rows)
    if (row < count)
      model->select(ui->ListView1->model()->index(row, 0),
                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
  reloadingRows_ = false;
}

void TForm1::ListView1SelectItem(QTreeWidgetItem* Item, bool) {
  if (!Item) return;
  ui->AddressEdit->setText(Item->text(0));
  ui->RegisterEdit->setText(Item->text(1));
  ui->ValueEdit->setText(Item->text(2));
  ui->DelI2C->setEnabled(true);
}

void TForm1::AddI2CClick() {
  Handler([this] {
    // The new row goes to the end, so the rows the user had selected keep their places.
    std::vector<int> selected;
    for (const QModelIndex& i : ui->ListView1->selectionModel()->selectedRows()) selected.push_back(i.row());
    const int current = ui->ListView1->currentIndex().row();
    const RowsFollow follow(rows_, [this, &selected, current] {
      ShowRows();
      ReselectRows(selected, current);
    });
    const std::string refusal = actions::AddAction(
        StoreFile(), SelectedEvent(), rows_, S(ui->AddressEdit->text()), S(ui->RegisterEdit->text()),
        S(ui->ValueEdit->text()), S(ui->DescriptionEdit->text()), Flags());
    if (!refusal.empty()) ui->Label4->setText(Q(refusal));
  });
}

void TForm1::DelI2CClick() {
  Handler([this] {
    std::vector<size_t> rows;
    for (const QModelIndex& i : ui->ListView1->selectionModel()->selectedRows())
      rows.push_back(size_t(i.row()));
    ui->DelI2C->setEnabled(!rows.empty());
    const std::string event = SelectedEvent();
    if (event.empty()) return;
    const RowsFollow follow(rows_, [this] { ShowRows(); });
    actions::DeleteActions(StoreFile(), event, rows_, rows, Flags());
  });
}

void TForm1::Button2Click() {
  Handler([this] {
    ui->Label4->clear();
    const actions::WriteResult r =
        actions::WriteConfig(station_->Audio(), S(ui->vpi2cEdit->text()), StoreFile(), Flags());
    ui->Label4->setText(Q(r.status));
  });
}

void TForm1::ClampColumn(int column, int size) {
  if (column < 0 || column >= int(COLUMNS.size()) - 1) return;
  // The description keeps at least its minimum of the visible width.
  int others = 0;
  for (int c = 0; c < int(COLUMNS.size()) - 1; ++c)
    if (c != column) others += ui->ListView1->columnWidth(c);
  const int room = ui->ListView1->viewport()->width() - COLUMNS.back().minimum - others;
  const int maximum = std::max(COLUMNS[column].minimum, std::min(COLUMNS[column].maximum, room));
  const int clamped = std::clamp(size, COLUMNS[column].minimum, maximum);
  if (clamped != size) ui->ListView1->setColumnWidth(column, clamped);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui->ListView1 && event->type() == QEvent::KeyPress) {
    // The Delete key deletes the selected rows whatever Shift, Ctrl or Alt hold.
    if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
      DelI2CClick();
      return true;
    }
  } else if (watched == ui->TabSheet3 && event->type() == QEvent::MouseButtonPress) {
    const auto* e = static_cast<QMouseEvent*>(event);
    Handler([&] { TabSheet3MouseDown(e->button(), e->modifiers(), e->position().toPoint()); });
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace window
