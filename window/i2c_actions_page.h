#pragma once
// The "I2C Actions Setup" page: the sixteen events, the edits of one action, the actions of
// the chosen event, the three option flags and the device filter of "Write Flash".
#include <QWidget>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "actions/store.h"

class QPainter;
class QStyleOptionViewItem;
class QTreeWidgetItem;

namespace Ui {
class I2cActionsPage;
}

namespace window {

class I2cActionsPage : public QWidget {
  Q_OBJECT
 public:
  explicit I2cActionsPage(QWidget* parent = nullptr);
  ~I2cActionsPage() override;

  // Draws one event name: the item's background, then the text 2 px from the left edge.
  static void DrawEventName(QPainter& painter, const QStyleOptionViewItem& option, const QString& text);

  // The chosen event, empty before the first choice.
  std::string selectedEvent() const;
  // Shows the event's actions, in their order, with no row selected.
  void setActions(const std::vector<actions::Action>& rows);
  // The selected rows of the action table, and the row holding its current item (-1: none).
  std::vector<int> selectedActionRows() const;
  int currentActionRow() const;
  // Selects those rows again, quietly: the edits keep what the user typed since choosing them.
  void reselectActions(const std::vector<int>& rows, int current);

  actions::UserFlags flags() const;
  void setFlags(const actions::UserFlags& flags);
  std::string filter() const;
  void setFilter(const std::string& filter);
  void setStatus(const QString& text);

 Q_SIGNALS:
  void eventChosen(const std::string& event);
  void addActionRequested(const actions::Action& typed);
  void deleteActionsRequested(const std::vector<size_t>& rows);
  void writeConfigRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SetUpLists();
  void OnEventSelectionChanged();
  void OnActionSelected(QTreeWidgetItem* item);
  void RequestAdd();
  void RequestDelete();
  void ClampColumn(int column, int size);

  std::unique_ptr<Ui::I2cActionsPage> ui;
  bool reloadingRows_ = false;
};

}  // namespace window
