#pragma once
// The window's pages follow params.ini and tessel.ini while another process (the command line,
// a second window) changes them: fields and boxes the user has not touched take the file's
// values, the user's own edits stay (a line says so when the file changed the same field), the
// action rows follow the store with the rows the user had selected, and every write applies
// only the user's change to what the file holds at that moment. No widget here: the pages are
// reached through StoreView, which the window implements and the tests fake.
#include <filesystem>
#include <string>
#include <vector>

#include "actions/store.h"
#include "params/params.h"

namespace app {

// What the pages show of the two files.
class StoreView {
 public:
  virtual ~StoreView() = default;
  virtual params::DeviceParams ShownParameters() const = 0;
  virtual void ShowParameters(const params::DeviceParams& p) = 0;
  virtual actions::UserFlags ShownFlags() const = 0;
  virtual void ShowFlags(const actions::UserFlags& flags) = 0;
  // The event whose actions the table shows; empty when none is chosen.
  virtual std::string SelectedEvent() const = 0;
  virtual std::vector<int> SelectedRows() const = 0;
  virtual int CurrentRow() const = 0;  // -1: none
  // The table's rows, then the rows to select again and the current one (-1: none).
  virtual void ShowRows(const std::vector<actions::Action>& rows, const std::vector<int>& selected,
                        int current) = 0;
  // One line in the log.
  virtual void Log(const std::string& line) = 0;
};

class StoreFollower {
 public:
  StoreFollower(std::filesystem::path paramsFile, std::filesystem::path storeFile, StoreView& view);

  const std::filesystem::path& ParamsFile() const { return paramsFile_; }
  const std::filesystem::path& StoreFile() const { return storeFile_; }
  // What the action table shows, in its order.
  const std::vector<actions::Action>& Rows() const { return rows_; }

  // At start-up: the fields from params.ini (any error gives empty fields), the boxes from the
  // store's USER_OPTIONS (a store that cannot be read throws, the boxes stay as they are).
  void LoadParameters();
  void LoadFlags();

  // One of the files changed on disk: the pages take what it holds now (see above). A store
  // that vanished, or rows not yet stored, are not followed: the next write stores them.
  void ReloadParameters();
  void ReloadActions();

  // Saves the fields the user changed since they were last loaded over what params.ini holds
  // now. False on failure, with the reason (naming the file) in `error` when given.
  bool SaveChangedParameters(std::string* error);

  // The event chosen: its rows read afresh and shown.
  void ChooseEvent(const std::string& event);
  // "ADD I2C Cmd": the new row appended to the event as the store holds it now, with the boxes
  // the user changed; the rows the user had selected stay selected. Returns the refusal line
  // (empty when added). Throws on a write failure; the rows then stay as changed, unsaved.
  std::string AddAction(const std::string& event, const actions::Action& typed);
  // Delete: the chosen rows where the store holds them now; a row another writer changed or
  // removed meanwhile stays, with a line in the log.
  void DeleteActions(const std::string& event, const std::vector<size_t>& rows);

 private:
  void LogKeptFields(const params::DeviceParams& stored, const params::DeviceParams& shown);
  bool FollowStore() const;
  actions::UserFlags FlagsToStore() const;
  void FlagsStored(const actions::UserFlags& flags);
  template <class F>
  void RewriteRows(F&& rewrite);
  std::string AddToStore(const std::string& event, const actions::Action& typed);
  void DeleteFromStore(const std::string& event, const std::vector<size_t>& rows);

  std::filesystem::path paramsFile_;
  std::filesystem::path storeFile_;
  StoreView& view_;
  std::vector<actions::Action> rows_;
  // A rewrite failed after rows_ changed: rows_ is ahead of the store, and the next add or
  // delete works on it (and stores it) instead of on what the store holds.
  bool rowsUnsaved_ = false;
  params::DeviceParams loadedParams_;  // params.ini as the fields last loaded it
  actions::UserFlags loadedFlags_;     // tessel.ini's flags as the boxes last loaded them
};

// The rows of `now` that hold what `before` showed in `rows` (and `current`), for selecting
// them again after the rows were read afresh; -1 when the current row is gone.
std::pair<std::vector<int>, int> FollowRows(const std::vector<actions::Action>& before,
                                            const std::vector<actions::Action>& now,
                                            const std::vector<int>& rows, int current);

}  // namespace app
