// The production line through a finder that scripts its boards' comings and goings: each board
// a simulated boot monitor on a pseudo-terminal of its own, the firmware from a server on
// 127.0.0.1, the history an SQLite file in a temporary folder.
#include "app/line/production_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/history/history.h"
#include "app/history/history_sql.h"
#include "bootmon/board_finder.h"
#include "common/error.h"
#include "firmware/cipher.h"
#include "sim/sim_module.h"
#include "support/http_server.h"
#include "support/node_changes.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* PHRASE = "line phrase";

// The boards the test says are there, each with the identity the test gives it.
class ScriptedFinder final : public bootmon::BoardFinder {
 public:
  struct State {
    std::vector<bootmon::FoundBoard> boards;
    std::vector<std::unique_ptr<sim::SimBoard>> served;  // what answers on the ports
    int looks = 0;
    int watchFds[2] = {-1, -1};  // a pipe: the watch's descriptor, when it watches
    std::vector<bootmon::BoardChange> changes;
    bool pathsUnwatchable = false;  // slot paths: the watch's means fail, as when inotify does
  };
  explicit ScriptedFinder(State& state) : s_(state) {}
  std::optional<std::string> DetectDevice() override {
    if (s_.boards.empty()) return std::nullopt;
    return s_.boards.front().port;
  }
  std::vector<bootmon::FoundBoard> FindBoards() override {
    ++s_.looks;
    return s_.boards;
  }
  // A board that went keeps its name, which the next pseudo-terminal may be given.
  std::optional<uint64_t> BytesTakenIn(const std::string& port) override {
    for (const auto& b : s_.served)
      if (b->PortName() == port && !b->HungUp()) return b->TakenIn();
    return std::nullopt;
  }
  std::unique_ptr<bootmon::BoardWatch> Watch() override;
  std::unique_ptr<bootmon::BoardWatch> WatchPaths(const std::vector<std::string>& paths) override {
    if (s_.pathsUnwatchable) throw fwm::Error("inotify cannot be used: Too many open files");
    return BoardFinder::WatchPaths(paths);
  }

 private:
  State& s_;
};

class PipeWatch final : public bootmon::BoardWatch {
 public:
  explicit PipeWatch(ScriptedFinder::State& state) : s_(state) {}
  int Fd() const override { return s_.watchFds[0]; }
  std::vector<bootmon::BoardChange> Take() override {
    char buf[64];
    while (::read(s_.watchFds[0], buf, sizeof buf) > 0) {
    }
    return std::exchange(s_.changes, {});
  }

 private:
  ScriptedFinder::State& s_;
};

std::unique_ptr<bootmon::BoardWatch> ScriptedFinder::Watch() {
  if (s_.watchFds[0] < 0) return nullptr;
  return std::make_unique<PipeWatch>(s_);
}

struct Seen final : app::LineOutput {
  std::vector<app::BoardEnd> ends;
  std::vector<std::string> warnings;
  std::vector<std::pair<app::SlotStatus, bool>> slots;
  void LogLine(const std::optional<std::string>&, const std::string&, const std::string&) override {}
  void Progress(const std::string&, int, int) override {}
  void BoardEnded(const app::BoardEnd& r) override { ends.push_back(r); }
  void Warning(const std::string& line) override { warnings.push_back(line); }
  void SlotChanged(const app::SlotStatus& s, bool gone) override { slots.emplace_back(s, gone); }
};

std::vector<uint8_t> Program(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
  const uint8_t table[8] = {0x00, 0x80, 0x00, 0x20, 0x01, 0x00, 0x08, 0x00};
  std::copy(std::begin(table), std::end(table), v.begin());
  return v;
}

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.serverUrl = server.Url("/fw/");
    settings.passPhrase = PHRASE;
    settings.historyFile = dir.path / "history.sqlite";
    settings.pace = bootmon::Pace::Ready;
  }
  void TearDown() override {
    line.reset();
    for (int fd : state.watchFds)
      if (fd >= 0) ::close(fd);
  }

  // A new board: a monitor on a pseudo-terminal of its own.
  sim::SimBoard& Serve() {
    state.served.push_back(std::make_unique<sim::SimBoard>(256 * 1024, std::filesystem::path()));
    state.served.back()->Monitor().SetBusyTime(std::chrono::milliseconds(0));
    return *state.served.back();
  }
  void Put(const std::string& port, const std::string& identity, const std::string& place = "") {
    std::erase_if(state.boards, [&](const auto& b) { return b.port == port; });
    state.boards.push_back({port, identity, place.empty() ? port : place, {}});
  }
  void Take(const std::string& port) {
    std::erase_if(state.boards, [&](const auto& b) { return b.port == port; });
  }
  // A new board whose pseudo-terminal gets this port's number (and so its inode): the kernel
  // hands out the lowest free number, so the free ones below it are held while it is made.
  sim::SimBoard& ServeOn(const std::string& port) {
    std::vector<int> held;
    for (int i = 0; i < 1024; ++i) {
      const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      char name[64] = {};
      if (fd < 0 || ::ptsname_r(fd, name, sizeof name) != 0) break;
      if (port == name) {
        ::close(fd);
        break;
      }
      held.push_back(fd);
    }
    sim::SimBoard& board = Serve();
    for (int fd : held) ::close(fd);
    return board;
  }
  size_t Ends(const std::string& slot) const {
    return size_t(
        std::count_if(seen.ends.begin(), seen.ends.end(), [&](const auto& e) { return e.slot == slot; }));
  }
  std::optional<app::SlotState> LastState(const std::string& slot) const {
    for (auto it = seen.slots.rbegin(); it != seen.slots.rend(); ++it)
      if (it->first.slot == slot) return it->first.state;
    return std::nullopt;
  }
  size_t Records() const { return app::OpenSqliteHistory(dir.path / "history.sqlite")->Query({}).size(); }

  void StartLine(app::LineOptions options = {}) {
    app::Seams seams;
    seams.finder = std::make_unique<ScriptedFinder>(state);
    seams.pumpIntervalMs = 1;
    line = std::make_unique<app::ProductionLine>(settings, seen, std::move(seams));
    firmware::CpuJobIO io;
    io.paramsFile = dir.path / "params.ini";
    io.selectVersion = [] { return std::string("V1.00"); };
    ASSERT_FALSE(line->Prepare(io));
    options.version = "V1.00";
    line->Start(options);
  }

  // Runs the event loop until `done` holds; false when it did not within a guard time.
  static bool Until(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.hasExpired(60000)) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  // Lets the line look at the boards `n` more times.
  void Looks(int n) {
    const int until = state.looks + n;
    ASSERT_TRUE(Until([&] { return state.looks >= until; }));
  }

  TempDir dir;
  // The map and the image, enciphered as the server holds it.
  static testsupport::HttpServer::Files Site(const TempDir& dir) {
    const auto plain = dir.path / "fw.bin";
    WriteBytes(plain, Program(3000));
    firmware::EncryptFileTo(plain, PHRASE);
    return {{"/fw/config_oem.ini", "[list]\r\nV1.00=fw.bin\r\n"},
            {"/fw/fw.bin", ReadText(dir.path / "fw.bin.enc")}};
  }
  testsupport::HttpServer server = testsupport::HttpServer::ServingFiles(Site(dir));
  app::Settings settings;
  ScriptedFinder::State state;
  Seen seen;
  std::unique_ptr<app::ProductionLine> line;
};

// In, flashed, left in: flashed once. Out and in again: a new board, flashed.
TEST_F(LineTest, BoardInFlashedOnceGoneAndBackFlashedAgain) {
  const std::string port = Serve().PortName();
  Put(port, "id-1", "board 1");
  StartLine();
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 1; }));
  EXPECT_TRUE(seen.ends[0].done) << seen.ends[0].reason;
  EXPECT_EQ(seen.ends[0].slot, port);
  Looks(3);
  EXPECT_EQ(seen.ends.size(), 1u) << "a board left in its socket is flashed once";
  ASSERT_FALSE(seen.slots.empty());
  EXPECT_EQ(seen.slots.back().first.state, app::SlotState::RemoveBoard);
  EXPECT_EQ(seen.slots.back().first.place, "board 1");

  Take(port);
  ASSERT_TRUE(Until([&] { return !seen.slots.empty() && seen.slots.back().second; }));
  Put(port, "id-1", "board 1");
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 2; }));
  EXPECT_TRUE(seen.ends[1].done) << seen.ends[1].reason;
}

// A board taken out and another put in between two looks, the new one given the old one's
// port name: the identity tells them apart, and the new board is flashed.
TEST_F(LineTest, NewBoardUnderTheOldPortNameIsFlashed) {
  const std::string port = Serve().PortName();
  Put(port, "id-1");
  StartLine();
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 1; }));
  Looks(2);
  Put(port, "id-2");
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 2; }));
  EXPECT_TRUE(seen.ends[1].done) << seen.ends[1].reason;
  EXPECT_TRUE(seen.warnings.empty());
}

// Pulled out while it is flashed: it fails in its slot alone, and the slot goes with it.
TEST_F(LineTest, BoardPulledMidFlashFailsAndItsSlotGoes) {
  sim::SimBoard& pulled = Serve();
  pulled.SetVanishAfter(2000);
  const std::string good = Serve().PortName();
  Put(pulled.PortName(), "id-p");
  Put(good, "id-g");
  StartLine();
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 2; }));
  for (const app::BoardEnd& e : seen.ends) EXPECT_EQ(e.done, e.slot == good) << e.slot << ": " << e.reason;
  Take(pulled.PortName());
  ASSERT_TRUE(Until([&] {
    for (const auto& [status, gone] : seen.slots)
      if (gone && status.slot == pulled.PortName()) return true;
    return false;
  }));
  EXPECT_EQ(line->Done(), 1u);
  EXPECT_EQ(line->Failed(), 1u);
}

// Where the finder watches, its Removed is the last word, even while it still lists the
// board: the board that comes back is flashed again.
TEST_F(LineTest, WatchedRemovalFreesTheSlot) {
  ASSERT_EQ(::pipe2(state.watchFds, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string port = Serve().PortName();
  state.boards.push_back({port, "usb 1:4", "1-1", "/sys/devices/usb1/1-1/1-1:1.0/tty/ttyACM0"});
  StartLine();
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 1; }));
  const int looks = state.looks;
  state.changes = {
      {bootmon::BoardChange::Kind::Removed, "", "/sys/devices/usb1/1-1"},
      {bootmon::BoardChange::Kind::Added, "/dev/ttyACM0", "/sys/devices/usb1/1-1/1-1:1.0/tty/ttyACM0"}};
  ASSERT_EQ(::write(state.watchFds[1], "x", 1), 1);
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 2; }));
  EXPECT_TRUE(seen.ends[1].done) << seen.ends[1].reason;
  EXPECT_GT(state.looks, looks);
}

// A board that ends and stays far longer than a board is handled says so, once.
TEST_F(LineTest, BoardThatNeverGoesIsSaidOnce) {
  const std::string port = Serve().PortName();
  Put(port, "id-1");
  app::LineOptions options;
  options.overdueAfter = std::chrono::milliseconds(300);
  StartLine(options);
  ASSERT_TRUE(Until([&] { return seen.warnings.size() == 1; }));
  EXPECT_NE(seen.warnings[0].find(port), std::string::npos) << seen.warnings[0];
  EXPECT_TRUE(seen.slots.back().first.overdue);
  Looks(4);
  EXPECT_EQ(seen.warnings.size(), 1u);
}

// Two slot links that lead to one board: it is flashed once, by the first slot, and neither
// slot fails.
TEST_F(LineTest, TwoLinksToOneBoardServeItOnce) {
  const std::string port = Serve().PortName();
  const auto a = dir.path / "slot-a", b = dir.path / "slot-b";
  std::filesystem::create_symlink(port, a);
  app::LineOptions options;
  options.slots = {a.string(), b.string()};
  StartLine(options);
  // b appears while a's board is being flashed.
  std::filesystem::create_symlink(port, b);
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 1; }));
  EXPECT_TRUE(seen.ends[0].done) << seen.ends[0].reason;
  // b's next looks see the board a served.
  QElapsedTimer t;
  t.start();
  while (!t.hasExpired(1000)) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(seen.ends.size(), 1u);
  EXPECT_EQ(line->Failed(), 0u);
}

// A slot path that turns into something that can hold no board is said once and never
// flashed or recorded.
TEST_F(LineTest, SlotThatBecomesAFolderIsSaidOnce) {
  const auto slot = dir.path / "slot";
  app::LineOptions options;
  options.slots = {slot.string()};
  StartLine(options);
  std::filesystem::create_directory(slot);
  ASSERT_TRUE(Until([&] { return seen.warnings.size() == 1; }));
  EXPECT_NE(seen.warnings[0].find("a folder"), std::string::npos) << seen.warnings[0];
  QElapsedTimer t;
  t.start();
  while (!t.hasExpired(600)) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(seen.warnings.size(), 1u);
  EXPECT_TRUE(seen.ends.empty());
}

// Whether the slots' paths are watched, or only looked at because the watch's means failed.
enum class Slots { Watched, LookedAt };

struct NodeChangeCase {
  testsupport::NodeChange how;
  Slots slots;
};

void PrintTo(const NodeChangeCase& c, std::ostream* os) {
  *os << c.how.name << (c.slots == Slots::Watched ? ", watched" : ", looked at");
}

class LineNodeChangeTest : public LineTest, public ::testing::WithParamInterface<NodeChangeCase> {};

// udev, an operator or the node's owner changes a board's node (owner, mode, ACL, times) while
// the board stays in its socket: it is the same board, flashed and recorded once. A board put
// in another slot after the change tells when the line has looked at this one again.
TEST_P(LineNodeChangeTest, BoardWhoseNodeChangesIsFlashedOnce) {
  state.pathsUnwatchable = GetParam().slots == Slots::LookedAt;
  const std::string node = Serve().PortName();
  const std::string slot = (dir.path / "socket1").string(), other = (dir.path / "socket2").string();
  std::filesystem::create_symlink(node, slot);
  app::LineOptions options;
  options.slots = {slot, other};
  StartLine(options);
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 1; }));
  EXPECT_EQ(seen.warnings.size(), GetParam().slots == Slots::LookedAt ? 1u : 0u);
  testsupport::ChangeUntilTheChangeTimeMoves(node, GetParam().how);
  std::filesystem::create_symlink(Serve().PortName(), other);
  ASSERT_TRUE(Until([&] { return Ends(other) == 1; }));
  EXPECT_EQ(Ends(slot), 1u);
  EXPECT_EQ(LastState(slot), app::SlotState::RemoveBoard);
  EXPECT_EQ(Records(), 2u);
}

std::vector<NodeChangeCase> NodeChangeCases() {
  std::vector<NodeChangeCase> cases;
  for (Slots slots : {Slots::Watched, Slots::LookedAt})
    for (const testsupport::NodeChange& how : testsupport::NodeChanges()) cases.push_back({how, slots});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Changes, LineNodeChangeTest, ::testing::ValuesIn(NodeChangeCases()),
                         [](const ::testing::TestParamInfo<NodeChangeCase>& info) {
                           return info.param.how.name +
                                  (info.param.slots == Slots::Watched ? "Watched" : "LookedAt");
                         });

class LineSwapTest : public LineTest, public ::testing::WithParamInterface<bool> {};

// A board taken out and another put in before the line looks again, the new board's
// pseudo-terminal given the old one's number and inode, its slot's link made again (udev's
// way) or left as it was: the slot's watch saw the old one go, so the new board is flashed.
TEST_P(LineSwapTest, BoardSwappedOnTheOldNodeIsANewBoard) {
  const bool relink = GetParam();
  sim::SimBoard& first = Serve();
  const std::string port = first.PortName();
  const std::string slot = (dir.path / "socket1").string();
  std::filesystem::create_symlink(port, slot);
  app::LineOptions options;
  options.slots = {slot};
  StartLine(options);
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 1; }));
  // From here to the wait below no event is handled: the line cannot look in between.
  const std::string identity = bootmon::NodeIdentity(slot);
  first.Hangup();
  if (relink) std::filesystem::remove(slot);
  const std::string next = ServeOn(port).PortName();
  // Another process of the machine may take the freed number first: nothing to show then.
  if (next != port) GTEST_SKIP() << "another program took the old number " << port;
  if (relink) std::filesystem::create_symlink(next, slot);
  ASSERT_EQ(bootmon::NodeIdentity(slot), identity);
  ASSERT_TRUE(Until([&] { return seen.ends.size() == 2; }));
  EXPECT_TRUE(seen.ends[1].done) << seen.ends[1].reason;
  EXPECT_NE(seen.ends[1].uid, seen.ends[0].uid);
  EXPECT_EQ(Records(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Link, LineSwapTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "MadeAgain" : "LeftAsItWas");
                         });

}  // namespace
