#include "app/store_follower.h"

#include <functional>
#include <system_error>
#include <utility>

#include "common/update_lock.h"

namespace app {

namespace {

// Shows the rows again when they changed, however the call ends: when the rewrite after an
// add or delete fails, the rows stay changed (the next rewrite stores them), so the table must
// show them too. The rows are read afresh from the store first, so they may change anywhere,
// not only at the end.
class RowsFollow {
 public:
  RowsFollow(const std::vector<actions::Action>& rows,
             std::function<void(const std::vector<actions::Action>&)> show)
      : rows_(rows), before_(rows), show_(std::move(show)) {}
  ~RowsFollow() {
    if (rows_ != before_) show_(before_);
  }
  RowsFollow(const RowsFollow&) = delete;
  RowsFollow& operator=(const RowsFollow&) = delete;

 private:
  const std::vector<actions::Action>& rows_;
  std::vector<actions::Action> before_;
  std::function<void(const std::vector<actions::Action>&)> show_;
};

std::string RowText(const actions::Action& a) {
  return a.Address + " " + a.Register + " " + a.Value + (a.Description.empty() ? "" : " " + a.Description);
}

}  // namespace

std::pair<std::vector<int>, int> FollowRows(const std::vector<actions::Action>& before,
                                            const std::vector<actions::Action>& now,
                                            const std::vector<int>& rows, int current) {
  std::vector<size_t> chosen;
  for (int row : rows)
    if (row >= 0 && size_t(row) < before.size()) chosen.push_back(size_t(row));
  std::vector<int> found;
  for (size_t row : actions::LocateRows(before, now, chosen).found) found.push_back(int(row));
  int followed = -1;
  if (current >= 0 && size_t(current) < before.size()) {
    const std::vector<size_t> one{size_t(current)};
    const actions::LocatedRows at = actions::LocateRows(before, now, one);
    if (!at.found.empty()) followed = int(at.found.front());
  }
  return {found, followed};
}

StoreFollower::StoreFollower(std::filesystem::path paramsFile, std::filesystem::path storeFile,
                             StoreView& view)
    : paramsFile_(std::move(paramsFile)), storeFile_(std::move(storeFile)), view_(view) {}

void StoreFollower::LoadParameters() {
  loadedParams_ = params::LoadParameters(paramsFile_);
  view_.ShowParameters(loadedParams_);
}

void StoreFollower::LoadFlags() {
  loadedFlags_ = actions::LoadFlags(storeFile_);
  view_.ShowFlags(loadedFlags_);
}

// Fields the user has not touched since the last load follow the file; an edit of the user's
// stays, and says so when the file's value of that field changed too.
void StoreFollower::ReloadParameters() {
  const params::DeviceParams stored = params::LoadParameters(paramsFile_);
  if (stored == loadedParams_) return;
  const params::DeviceParams shown = view_.ShownParameters();
  LogKeptFields(stored, shown);
  view_.ShowParameters(params::MergeParameters(stored, loadedParams_, shown));
  loadedParams_ = stored;
}

void StoreFollower::LogKeptFields(const params::DeviceParams& stored, const params::DeviceParams& shown) {
  for (const params::Field& f : params::FIELDS) {
    const std::string& mine = shown.*f.member;
    const std::string& theirs = stored.*f.member;
    if (mine != loadedParams_.*f.member && theirs != loadedParams_.*f.member && theirs != mine)
      view_.Log(std::string(f.key) + " changed in params.ini meanwhile; keeping the value typed here");
  }
}

// A store that vanished (its folder removed) is not read as an empty one: the rows and boxes
// stay as shown, and the next write stores them.
bool StoreFollower::FollowStore() const {
  std::error_code ec;
  return !rowsUnsaved_ && std::filesystem::exists(storeFile_, ec);
}

void StoreFollower::ReloadActions() {
  if (!FollowStore()) return;
  const actions::UserFlags flags = actions::LoadFlags(storeFile_);
  if (flags != loadedFlags_) {
    view_.ShowFlags(actions::MergeFlags(flags, loadedFlags_, view_.ShownFlags()));
    loadedFlags_ = flags;
  }
  const std::string event = view_.SelectedEvent();
  if (event.empty()) return;
  std::vector<actions::Action> rows = actions::LoadEvent(storeFile_, event);
  if (rows == rows_) return;
  const auto [selected, current] = FollowRows(rows_, rows, view_.SelectedRows(), view_.CurrentRow());
  rows_ = std::move(rows);
  view_.ShowRows(rows_, selected, current);
}

bool StoreFollower::SaveChangedParameters(std::string* error) {
  try {
    const fwm::UpdateLock lock(paramsFile_);
    const params::DeviceParams stored = params::LoadParameters(paramsFile_);
    const params::DeviceParams shown = view_.ShownParameters();
    LogKeptFields(stored, shown);
    const params::DeviceParams merged = params::MergeParameters(stored, loadedParams_, shown);
    if (!params::SaveParameters(paramsFile_, merged, error)) return false;
    view_.ShowParameters(merged);
    loadedParams_ = merged;
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

void StoreFollower::ChooseEvent(const std::string& event) {
  rows_ = actions::LoadEvent(storeFile_, event);
  rowsUnsaved_ = false;
  view_.ShowRows(rows_, {}, -1);
}

std::string StoreFollower::AddAction(const std::string& event, const actions::Action& typed) {
  // The new row goes to the end, so the rows the user had selected keep their places.
  const std::vector<int> selected = view_.SelectedRows();
  const int current = view_.CurrentRow();
  const RowsFollow follow(rows_, [this, &selected, current](const std::vector<actions::Action>& before) {
    const auto [rows, followed] = FollowRows(before, rows_, selected, current);
    view_.ShowRows(rows_, rows, followed);
  });
  return AddToStore(event, typed);
}

void StoreFollower::DeleteActions(const std::string& event, const std::vector<size_t>& rows) {
  const RowsFollow follow(rows_,
                          [this](const std::vector<actions::Action>&) { view_.ShowRows(rows_, {}, -1); });
  DeleteFromStore(event, rows);
}

// Called with the store's lock held: the boxes the user changed since the last load, the
// others as the store holds them now. A click on a box writes nothing by itself; the flags
// reach the store with the next add or delete.
actions::UserFlags StoreFollower::FlagsToStore() const {
  const actions::UserFlags stored = FollowStore() ? actions::LoadFlags(storeFile_) : loadedFlags_;
  return actions::MergeFlags(stored, loadedFlags_, view_.ShownFlags());
}

void StoreFollower::FlagsStored(const actions::UserFlags& flags) {
  loadedFlags_ = flags;
  view_.ShowFlags(flags);
}

// Runs one add or delete on rows_; a failure after rows_ changed leaves them unsaved.
template <class F>
void StoreFollower::RewriteRows(F&& rewrite) {
  const std::vector<actions::Action> before = rows_;
  try {
    std::forward<F>(rewrite)();
    rowsUnsaved_ = false;
  } catch (...) {
    if (rows_ != before) rowsUnsaved_ = true;
    throw;
  }
}

// Appends the one new row to the event as the store holds it now; rows_ becomes that.
std::string StoreFollower::AddToStore(const std::string& event, const actions::Action& typed) {
  const fwm::UpdateLock lock(storeFile_);
  const actions::UserFlags flags = FlagsToStore();
  if (!event.empty() && FollowStore()) rows_ = actions::LoadEvent(storeFile_, event);
  std::string refusal;
  RewriteRows([&] {
    refusal = actions::AddAction(storeFile_, event, rows_, typed.Address, typed.Register, typed.Value,
                                 typed.Description, flags);
  });
  if (refusal.empty()) FlagsStored(flags);
  return refusal;
}

void StoreFollower::DeleteFromStore(const std::string& event, const std::vector<size_t>& rows) {
  const fwm::UpdateLock lock(storeFile_);
  const actions::UserFlags flags = FlagsToStore();
  const std::vector<actions::Action> shown = rows_;
  if (FollowStore()) rows_ = actions::LoadEvent(storeFile_, event);
  const actions::LocatedRows located = actions::LocateRows(shown, rows_, rows);
  for (size_t row : located.gone)
    view_.Log(event + " action " + RowText(shown[row]) + " changed in " + actions::STORE_FILE_NAME +
              " meanwhile; not deleted");
  RewriteRows([&] { actions::DeleteActions(storeFile_, event, rows_, located.found, flags); });
  FlagsStored(flags);
}

}  // namespace app
