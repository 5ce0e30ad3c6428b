// A store update is one rewrite: the bytes it leaves, what a kill or a full disk leaves, and
// golden files for a rewritten store and the block built from it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "actions/config_block.h"
#include "actions/store.h"
#include "common/error.h"
#include "ini/ini_file.h"
#include "store_files.h"
#include "support/child.h"
#include "support/golden.h"

namespace actions {
namespace {

namespace fs = std::filesystem;

// Every quirk a hand-made store may hold: a leading block with lines before it, a lower-case
// event name, quoted and padded values, a gap, a duplicated event, a name with blanks inside
// the brackets, lower-case option keys, comments inside sections.
const char HAND_MADE[] =
    "dropped=before the block\n"
    "; hand-made store\n"
    "lead=kept in the block\n"
    "[onreset]\n"
    "P0_ADDRESS = 0x20\n"
    "p0_register=0x1\n"
    "p0_value=\"0xFF\"\n"
    "p0_description='amp on'\n"
    "; a comment inside\n"
    "p1_Address=$21\n"
    "p1_Register=  2\t\n"
    "p1_Value=0x1FF\n"
    "\n"
    "[On384Set]\n"
    "p0_Address=0x30\n"
    "p0_Register=0x1\n"
    "p0_Value=0x2\n"
    "p2_Address=0x31\n"
    "[OnMute]\n"
    "p0_Address=0x40\n"
    "p0_Register=1\n"
    "p0_Value=1\n"
    "[USER_OPTIONS]\n"
    "pcm_channels_swap=1\n"
    "DSD_CHANNELS_SWAP=0x100\n"
    "[OnMute]\n"
    "p0_Address=0x41\n"
    "p0_Register=2\n"
    "p0_Value=2\n"
    "[ OnDSDEnable ]\n"
    "p0_Address=0x60\n"
    "p0_Register=1\n"
    "p0_Value=1\n";

// What the store held when each of an update's writes rewrote the file by itself: the erase,
// four writes per action, three flags (the way updates were written before they became one).
std::string BySingleRewrites(const fs::path& file, const char* initial, std::string_view event,
                             const std::vector<Action>& rows, const UserFlags& flags) {
  std::error_code ec;
  fs::remove(file, ec);
  if (initial) std::ofstream(file, std::ios::binary) << initial;
  ini::IniFile f(file);
  f.EraseSection(event);
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string p = "p" + std::to_string(i) + "_";
    f.WriteString(event, p + "Address", rows[i].Address);
    f.WriteString(event, p + "Register", rows[i].Register);
    f.WriteString(event, p + "Value", rows[i].Value);
    f.WriteString(event, p + "Description", rows[i].Description);
  }
  f.WriteString(USER_OPTIONS_SECTION, "PCM_CHANNELS_SWAP", flags.pcmSwap ? "1" : "0");
  f.WriteString(USER_OPTIONS_SECTION, "DSD_CHANNELS_SWAP", flags.dsdSwap ? "1" : "0");
  f.WriteString(USER_OPTIONS_SECTION, "EVENT_MODE", flags.fireEvents ? "1" : "0");
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One handler call on the store: returns the rows it left for the event.
using Update = std::function<std::vector<Action>(const fs::path& store)>;

Update Add(const std::string& event, const char* address, const char* description, UserFlags flags = {}) {
  return [=](const fs::path& store) {
    std::vector<Action> rows = LoadEvent(store, event);
    EXPECT_EQ(AddAction(store, event, rows, address, "0x5", "0x6", description, flags), "");
    return rows;
  };
}

Update Delete(const std::string& event, const std::vector<size_t>& doomed, UserFlags flags = {}) {
  return [=](const fs::path& store) {
    std::vector<Action> rows = LoadEvent(store, event);
    DeleteActions(store, event, rows, doomed, flags);
    return rows;
  };
}

struct UpdateCase {
  const char* name;
  const char* initial;  // nullptr: no store yet
  std::string event;
  Update update;
};

class StoreUpdateTest : public actions_test::TempStore {};

TEST_F(StoreUpdateTest, OneRewriteLeavesTheBytesTheSingleRewritesLeft) {
  const std::vector<UpdateCase> cases = {
      {"AddIntoNoStore", nullptr, "OnMute", Add("OnMute", "0x20", "first")},
      {"AddIntoAnEmptyFile", "", "OnReset", Add("OnReset", "$7f", "x", {true, true, true})},
      {"AddToALowerCaseEvent", HAND_MADE, "OnReset", Add("OnReset", "0x22", "third")},
      {"AddToADuplicatedEvent", HAND_MADE, "OnMute", Add("OnMute", "0x42", "lands in the second")},
      {"AddToANewEvent", HAND_MADE, "OnDSDDisable", Add("OnDSDDisable", "-1", "", {false, true, false})},
      {"AddToABracketBlankEvent", HAND_MADE, "OnDSDEnable", Add("OnDSDEnable", "0x61", "beside")},
      {"DeleteAfterAGap", HAND_MADE, "On384Set", Delete("On384Set", {0})},
      {"DeleteNothing", HAND_MADE, "OnReset", Delete("OnReset", {}, {true, false, true})},
      {"DeleteAll", HAND_MADE, "OnReset", Delete("OnReset", {1, 0})},
      {"DeleteFromNoStore", nullptr, "OnMute", Delete("OnMute", {})},
  };
  const fs::path reference = dir_ / "reference.ini";
  for (const UpdateCase& c : cases) {
    std::error_code ec;
    fs::remove(store_, ec);
    if (c.initial) Write(c.initial);
    const std::vector<Action> rows = c.update(store_);
    const UserFlags flags = LoadFlags(store_);
    EXPECT_EQ(Read(), BySingleRewrites(reference, c.initial, c.event, rows, flags)) << c.name;
  }
}

TEST_F(StoreUpdateTest, RewrittenStoreAndItsBlockMatchTheGoldenFiles) {
  Write(HAND_MADE);
  Add("OnReset", "0x22", "third", {true, false, true})(store_);
  Delete("On384Set", {0}, {true, false, true})(store_);
  Add("OnDSDDisable", "0x70", "new event", {true, false, true})(store_);
  EXPECT_TRUE(testsupport::MatchesGolden("tessel_rewritten.ini", Read()));
  const ConfigBlock block = BuildConfigBlock(store_, LoadFlags(store_));
  EXPECT_TRUE(testsupport::MatchesGolden("block_rewritten.bin", block));
}

TEST_F(StoreUpdateTest, LineBreakInADescriptionIsRefusedAndNothingChanges) {
  Write(HAND_MADE);
  const std::string before = Read();
  std::vector<Action> rows = LoadEvent(store_, "OnMute");
  const std::vector<Action> shown = rows;
  for (const char* text : {"x\n[OnReset]\np0_Address=0x66", "cr\r", "\r\n"}) {
    EXPECT_THROW(AddAction(store_, "OnMute", rows, "0x1", "0x2", "0x3", text, {}), fwm::Error) << text;
    EXPECT_EQ(rows, shown);
    EXPECT_EQ(Read(), before);
  }
  // The writer refuses it too, naming the entry, whoever calls it.
  const std::vector<Action> smuggled = {Action{"0x1", "0x2", "0x3", "a\nb"}};
  try {
    RewriteEvent(store_, "OnMute", smuggled, {});
    ADD_FAILURE() << "a line break reached the store";
  } catch (const ini::IniError& e) {
    EXPECT_NE(std::string(e.what()).find("p0_Description"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Read(), before);
}

std::vector<std::string> Temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") names.push_back(e.path().filename().string());
  return names;
}

// A child repeats a cycle of updates and is killed at random moments: after every kill the
// store is exactly one of the states the updates pass through, and the block builds from it.
TEST_F(StoreUpdateTest, KilledUpdatesLeaveTheOldOrTheNewStore) {
  const std::vector<Update> cycle = {
      Add("OnMute", "0x20", "mute a"),
      Add("OnReset", "0x21", "reset b"),
      Add("OnMute", "0x22", "mute c", {true, false, false}),
      Delete("OnMute", {0}),
      Delete("OnReset", {2}),
      Delete("OnMute", {0}, {false, true, true}),
  };
  // The states, from a run of three cycles on a scratch store; from the second cycle on the
  // section order repeats, so three cycles hold every state a longer run passes through.
  std::set<std::string> states{HAND_MADE};
  Write(HAND_MADE);
  std::vector<std::string> run;
  for (int i = 0; i < 3; ++i)
    for (const Update& u : cycle) {
      u(store_);
      run.push_back(Read());
    }
  ASSERT_TRUE(std::equal(run.begin() + 6, run.begin() + 12, run.begin() + 12)) << "the cycle does not repeat";
  states.insert(run.begin(), run.end());

  std::mt19937 random(20240703);
  constexpr int KILLS = 100;
  int midWrite = 0;
  for (int kill = 0; kill < KILLS; ++kill) {
    Write(HAND_MADE);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      const char go = 'g';
      if (::write(ready[1], &go, 1) != 1) ::_exit(1);
      try {
        for (;;)
          for (const Update& u : cycle) u(store_);
      } catch (...) {
      }
      ::_exit(1);
    }
    ::close(ready[1]);
    char go;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself";
    if (!Temporaries(dir_).empty()) ++midWrite;

    const std::string text = Read();
    ASSERT_TRUE(states.count(text)) << "kill " << kill << " left a store that no update wrote:\n" << text;
    EXPECT_NO_THROW(BuildConfigBlock(store_, LoadFlags(store_))) << "kill " << kill;
    // The next write clears what the killed one left.
    Add("OnMute", "0x23", "after the kill")(store_);
    ASSERT_EQ(Temporaries(dir_), std::vector<std::string>{}) << "kill " << kill;
  }
  std::printf("%d kills, %d of them during a write\n", KILLS, midWrite);
}

// A store that grows past its block while the disk has room for only one more: the update
// fails as a whole and the store is the old one.
TEST_F(StoreUpdateTest, FullDiskFailsTheUpdateAndKeepsTheOldStore) {
  const testsupport::ChildResult r = testsupport::RunInChild([&](testsupport::Checks& c) {
    testsupport::SkipUnless(testsupport::MountSmallTmpfs(dir_, 64));
    std::string text = "[OnMute]\r\n";
    for (int i = 0; i < 15; ++i) {
      const std::string p = "p" + std::to_string(i) + "_";
      text += p + "Address=0x20\r\n";
      text += p + "Register=0x1\r\n";
      text += p + "Value=0x2\r\n";
      text += p + "Description=" + std::string(150, 'd') + "\r\n";
    }
    text += "\r\n[USER_OPTIONS]\r\nPCM_CHANNELS_SWAP=0\r\nDSD_CHANNELS_SWAP=0\r\nEVENT_MODE=0\r\n";
    // 50 bytes short of a page: the added action takes it past.
    text.insert(text.find("ddd"), std::string(4046 - text.size(), 'd'));
    Write(text);
    testsupport::FillUp(dir_);
    // One page free: room for a rewrite of the same size, not for one that needs two pages.
    const uintmax_t filler = fs::file_size(dir_ / "filler");
    fs::resize_file(dir_ / "filler", filler - 4096);

    try {
      Add("OnMute", "0x21", "one more that crosses into a second page")(store_);
      c.Expect(false, "the update claimed success on a full disk");
    } catch (const std::exception& e) {
      c.Expect(std::string(e.what()).find("tessel.ini") != std::string::npos, e.what());
    }
    c.Expect(Read() == text, "the store changed");
    c.Expect(Temporaries(dir_).empty(), "a temporary file was left");
  });
  FWM_EXPECT_CHILD_PASSED(r);
}

}  // namespace
}  // namespace actions
