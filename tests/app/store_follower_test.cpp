// The pages following params.ini and tessel.ini, through a view without widgets: what the
// window shows when another process writes the files between the user's edits.
#include "app/store_follower.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using actions::Action;

// The pages as plain values: what a test sets is what the user typed or selected.
class FakeView final : public app::StoreView {
 public:
  params::DeviceParams ShownParameters() const override { return fields; }
  void ShowParameters(const params::DeviceParams& p) override { fields = p; }
  actions::UserFlags ShownFlags() const override { return flags; }
  void ShowFlags(const actions::UserFlags& f) override { flags = f; }
  std::string SelectedEvent() const override { return event; }
  std::vector<int> SelectedRows() const override { return selected; }
  int CurrentRow() const override { return current; }
  void ShowRows(const std::vector<Action>& r, const std::vector<int>& s, int c) override {
    rows = r;
    selected = s;
    current = c;
  }
  void Log(const std::string& line) override { log.push_back(line); }

  params::DeviceParams fields;
  actions::UserFlags flags;
  std::string event;
  std::vector<int> selected;
  int current = -1;
  std::vector<Action> rows;
  std::vector<std::string> log;
};

class StoreFollowerTest : public ::testing::Test {
 protected:
  StoreFollowerTest() : follower(dir.path / "params.ini", dir.path / "tessel.ini", view) {}
  // Another process writes params.ini.
  void OtherWrites(const params::DeviceParams& p) {
    ASSERT_TRUE(params::SaveParameters(dir.path / "params.ini", p));
  }
  // Another process adds an action to the store.
  void OtherAdds(const std::string& event, const Action& a) {
    std::vector<Action> rows = actions::LoadEvent(dir.path / "tessel.ini", event);
    ASSERT_EQ(actions::AddAction(dir.path / "tessel.ini", event, rows, a.Address, a.Register, a.Value,
                                 a.Description, actions::LoadFlags(dir.path / "tessel.ini")),
              "");
  }

  TempDir dir;
  FakeView view;
  app::StoreFollower follower;
};

TEST_F(StoreFollowerTest, UntouchedFieldsFollowTheFileAndTheUsersEditStaysWithALine) {
  params::DeviceParams p;
  p.DeviceName = "Box";
  p.VID = "0x1209";
  OtherWrites(p);
  follower.LoadParameters();
  EXPECT_EQ(view.fields.DeviceName, "Box");

  view.fields.DeviceName = "Mine";  // typed here
  p.DeviceName = "Theirs";
  p.VID = "0x1234";
  OtherWrites(p);
  follower.ReloadParameters();
  EXPECT_EQ(view.fields.DeviceName, "Mine");
  EXPECT_EQ(view.fields.VID, "0x1234");
  EXPECT_EQ(
      view.log,
      (std::vector<std::string>{"DeviceName changed in params.ini meanwhile; keeping the value typed here"}));

  // The save writes the user's field over what the file holds, and keeps the other's VID.
  ASSERT_TRUE(follower.SaveChangedParameters(nullptr));
  const params::DeviceParams saved = params::LoadParameters(dir.path / "params.ini");
  EXPECT_EQ(saved.DeviceName, "Mine");
  EXPECT_EQ(saved.VID, "0x1234");
}

TEST_F(StoreFollowerTest, RowsFollowTheStoreWithTheSelectionAndAddKeepsIt) {
  const Action a{"0x20", "0x1", "0x2", "first"}, b{"0x20", "0x3", "0x4", "second"};
  OtherAdds("OnMute", a);
  OtherAdds("OnMute", b);
  view.event = "OnMute";
  follower.ChooseEvent("OnMute");
  EXPECT_EQ(view.rows, (std::vector<Action>{a, b}));

  // The user selects the second row and another process adds one: the selection stays on the
  // same action.
  view.selected = {1};
  view.current = 1;
  const Action c{"0x21", "0x5", "0x6", "third"};
  OtherAdds("OnMute", c);
  follower.ReloadActions();
  EXPECT_EQ(view.rows, (std::vector<Action>{a, b, c}));
  EXPECT_EQ(view.selected, std::vector<int>{1});
  EXPECT_EQ(view.current, 1);

  const Action d{"0x22", "0x7", "0x8", ""};
  EXPECT_EQ(follower.AddAction("OnMute", d), "");
  EXPECT_EQ(view.rows, (std::vector<Action>{a, b, c, d}));
  EXPECT_EQ(view.selected, std::vector<int>{1});
  EXPECT_EQ(actions::LoadEvent(dir.path / "tessel.ini", "OnMute"), (std::vector<Action>{a, b, c, d}));
}

TEST_F(StoreFollowerTest, ARowAnotherWriterRemovedIsNotDeletedAndSaysSo) {
  const Action a{"0x20", "0x1", "0x2", "first"}, b{"0x20", "0x3", "0x4", "second"};
  OtherAdds("OnMute", a);
  OtherAdds("OnMute", b);
  view.event = "OnMute";
  follower.ChooseEvent("OnMute");
  // Another writer deletes row 0 meanwhile; the user then deletes rows 0 and 1 as shown.
  std::vector<Action> rows = actions::LoadEvent(dir.path / "tessel.ini", "OnMute");
  actions::DeleteActions(dir.path / "tessel.ini", "OnMute", rows, std::vector<size_t>{0},
                         actions::LoadFlags(dir.path / "tessel.ini"));
  follower.DeleteActions("OnMute", {0, 1});
  EXPECT_EQ(view.rows, std::vector<Action>{});
  EXPECT_EQ(view.log, (std::vector<std::string>{
                          "OnMute action 0x20 0x1 0x2 first changed in tessel.ini meanwhile; not deleted"}));
}

}  // namespace
