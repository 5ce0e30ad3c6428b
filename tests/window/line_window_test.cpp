// The production line's window (`fwmanager station --window`) on the simulated module and a
// firmware server on 127.0.0.1: the run goes through the command line as main.cpp starts it, the
// window is the real one, and each test's script runs inside the line's event loop.
#include "window/line_window.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <functional>

#include "app/history/history.h"
#include "app/history/history_open.h"
#include "app/history/history_spool.h"
#include "app/line/line_run.h"
#include "app/settings.h"
#include "cli/cli_fixture.h"
#include "window/history_tab.h"
#include "window/hour_chart.h"
#include "window/line_tile.h"

namespace {

using window::LineTile;
using window::LineWindow;

// Waits until the effect is there, pumping events; the bound only guards a broken build.
template <class P>
bool WaitFor(P done, int guardMs = 120000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > guardMs) return false;
    // Runs this thread's event loop for a moment, which is what lets the line go on while a script
    // waits inside it.
    QTest::qWait(5);
  }
  return true;
}

// Serves two firmware images and their map, and replaces the window's confirmation questions with
// a recorder. A test writes its settings, then hands RunWindow a script; the script steers the
// questions through `answer` and reads them back from `questions`. What the script leaves behind
// is checked after RunWindow returns, when the run has ended.
class LineWindowTest : public ServerCliTest {
 protected:
  void SetUp() override {
    ServerCliTest::SetUp();
    // A skip in the base's SetUp only returns from that function, so it has to be asked for here
    // before anything is published.
    if (IsSkipped()) return;
    Publish("fw_100.bin", RandomProgram(3000, 7));
    Publish("fw_big.bin", RandomProgram(24000, 8));
    PublishMap();
    // The lambda reads `answer` at the moment of each question, so a script can refuse one and
    // accept the next.
    previousConfirm_ = window::SetConfirmHook([this](const std::string& q) {
      questions.push_back(q);
      return answer;
    });
  }
  // The hook holds a pointer to this fixture, so it must not outlive the test.
  void TearDown() override { window::SetConfirmHook(previousConfirm_); }

  void PublishMap() {
    // V1.00 is what a run without --version flashes. Big is eight times the size (24000 bytes
    // against 3000), for the tests that must act while a board is still in progress.
    WriteText(Site() / "fw" / "config_oem.ini", "[list]\r\nV1.00=fw_100.bin\r\nBig=fw_big.bin\r\n");
  }
  std::filesystem::path History() const { return dir.path / "history.sqlite"; }
  // `more` is added after the last entry, so it has to consist of whole lines, each with its own
  // line end.
  void Settings(const std::string& more) {
    WriteSettings("DeviceBackend=sim\r\nSimBusyMs=0\r\nServerURL=" + server_->Url("/fw") +
                  "\r\nPassPhrase=server phrase\r\nHistory=" + History().string() + "\r\nStation=line-7\r\n" +
                  more);
  }
  std::vector<app::HistoryRecord> Rows() {
    app::Settings s;
    s.historyFile = History();
    return app::QueryHistory(s, {});
  }

  // `fwmanager station --window ARGS`; the script runs once the window is shown and the window is
  // closed after it (the run then ends once no board is in progress).
  CliResult RunWindow(std::vector<std::string> args, const std::function<void(LineWindow&)>& script) {
    // The run calls this factory to get its face, which gives the script access to the real window
    // without a second way of starting the line.
    ctx.lineWindow = [this, script](app::LineRun& run) {
      std::unique_ptr<app::LineFace> face = window::MakeLineWindow(run);
      auto* w = static_cast<LineWindow*>(face.get());
      // With a delay of 0 the script starts from the event loop rather than inside the factory.
      // The window is the timer's context object, so the script is dropped if the window is
      // destroyed first.
      QTimer::singleShot(0, w, [this, w, script] {
        // A failed ASSERT in a script returns from the script only, so the close below still
        // happens and the run still ends.
        script(*w);
        answer = true;  // whatever the script left: the run ends, once its boards end
        w->close();
      });
      return face;
    };
    args.insert(args.begin(), {"station", "--window"});
    return Run(args);
  }

  static std::vector<QString> States(const LineWindow& w) {
    std::vector<QString> out;
    for (LineTile* t : w.Tiles()) out.push_back(t->StateText());
    return out;
  }
  static bool AllEnded(const LineWindow& w, size_t tiles) {
    const std::vector<LineTile*> all = w.Tiles();
    // The number of tiles is compared first because all_of is true for an empty list: a line with
    // no tiles yet would otherwise pass as ended.
    return all.size() == tiles && std::all_of(all.begin(), all.end(), [](LineTile* t) {
             return t->CurrentLook() == LineTile::Look::Done || t->CurrentLook() == LineTile::Look::Failed;
           });
  }
  // Every tile ended and every board counted: a board counts once its record is durable, which
  // the recorder's thread tells after the tile has shown the end.
  static bool AllCounted(const LineWindow& w, size_t tiles) {
    const app::ShiftFigures f = w.Figures();
    return AllEnded(w, tiles) && f.done + f.failed == tiles;
  }
  // Finds a widget by its object name at any depth. ASSERT cannot be used in a function that
  // returns a value, so a missing widget is recorded under its name and null is returned.
  template <class T>
  static T* Child(const QWidget& w, const char* name) {
    T* c = w.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
  }

  std::vector<std::string> questions;
  bool answer = true;

 private:
  window::ConfirmHook previousConfirm_;
};

// Board 2 meets a locked page and fails with flash-error while boards 1 and 3 finish. One failed
// board is enough to make the whole run end with status 1.
TEST_F(LineWindowTest, ShowsEveryBoardInItsTileWithProgressAndItsEnd) {
  Settings("SimBoards=3\r\nSimFaultBoard=2\r\nSimLockedPage=1\r\n");
  // Declared outside the script because the signal connections keep a reference to it after the
  // script has returned.
  std::vector<int> seen;  // every percentage a tile's bar showed
  const CliResult r = RunWindow({"--pace", "ready"}, [&](LineWindow& w) {
    EXPECT_EQ(w.windowTitle(), QString::fromUtf8("Production line – fwmanager"));
    // Connected before WaitFor pumps any events, so the progress made during the wait is seen.
    for (LineTile* t : w.Tiles())
      QObject::connect(t->findChild<QProgressBar*>("tileProgress"), &QProgressBar::valueChanged,
                       [&](int v) { seen.push_back(v); });
    ASSERT_TRUE(WaitFor([&] { return AllCounted(w, 3); })) << States(w).size();
    int done = 0, failed = 0;
    for (LineTile* t : w.Tiles()) {
      const QString board = t->findChild<QLabel*>("tileBoard")->text();
      // An identifier of 32 upper-case hex digits, three spaces, then the seconds with two
      // decimals, for example 1.25 s.
      EXPECT_TRUE(board.contains(QRegularExpression("^[0-9A-F]{32}   [0-9]+\\.[0-9]{2} s$")))
          << board.toStdString();
      if (t->CurrentLook() == LineTile::Look::Done) {
        ++done;
        EXPECT_EQ(t->StateText(), QString::fromUtf8("Done – remove the board"));
      } else {
        ++failed;
        EXPECT_EQ(t->StateText(), QString::fromUtf8("Failed – remove the board"));
        EXPECT_TRUE(t->findChild<QLabel*>("tileReason")->text().startsWith("flash-error: "));
      }
      // Without --slot a tile stands for a simulated board's place, which stays when boards come and go.
      EXPECT_TRUE(t->findChild<QLabel*>("tileName")->text().startsWith("board "))
          << t->findChild<QLabel*>("tileName")->text().toStdString();
    }
    EXPECT_EQ(done, 2);
    EXPECT_EQ(failed, 1);
    const app::ShiftFigures f = w.Figures();
    EXPECT_EQ(f.done, 2u);
    EXPECT_EQ(f.failed, 1u);
    // 2 of 3 boards: 66.67, shown with one decimal.
    EXPECT_EQ(Child<QLabel>(w, "shiftYield")->text(), "66.7 %");
    auto* failures = Child<QTreeWidget>(w, "recentFailures");
    ASSERT_EQ(failures->topLevelItemCount(), 1);
    EXPECT_EQ(failures->topLevelItem(0)->text(3), "flash-error");
    EXPECT_EQ(failures->topLevelItem(0)->text(2).size(), 32);
    EXPECT_EQ(Child<QLineEdit>(w, "lineSha")->text().size(), 64);
    EXPECT_EQ(Child<QLabel>(w, "lineVersion")->text(), "V1.00");
    EXPECT_EQ(Child<QLabel>(w, "lineStation")->text(), "line-7");
    EXPECT_EQ(Child<QLabel>(w, "lineHistory")->text().toStdString(), "SQLite: " + History().string());
    EXPECT_TRUE(Child<QWidget>(w, "prepareBanner")->isHidden());
  });
  EXPECT_EQ(r.code, 1) << r.err;
  // A bar that jumped straight from 0 to 100 would fail here.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int v) { return v > 0 && v < 100; }));
  const std::vector<std::string> lines = Lines(r.out);
  // One line for each of the three boards, then the summary.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines.back(), "2 done, 1 failed");
  const std::vector<app::HistoryRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& h) { return h.cause == "flash-error"; }),
            1);
  EXPECT_TRUE(questions.empty());  // closed with no board in progress: nothing to ask
}

TEST_F(LineWindowTest, StopLetsTheBoardsFinishAndTheWindowStays) {
  // Pump steps of 10 ms and the larger image keep the boards in progress long enough for the
  // script to press the button in the middle of the work.
  ctx.pumpIntervalMs = 10;
  Settings("SimBoards=2\r\n");
  const CliResult r = RunWindow({"--version", "Big"}, [&](LineWindow& w) {
    // Both bars must have moved before the click, so that Stop meets two boards that are really
    // being flashed.
    ASSERT_TRUE(WaitFor([&] {
      const auto t = w.Tiles();
      return t.size() == 2 && std::all_of(t.begin(), t.end(), [](LineTile* x) {
               return x->findChild<QProgressBar*>("tileProgress")->value() > 0;
             });
    }));
    QTest::mouseClick(Child<QPushButton>(w, "lineStop"), Qt::LeftButton);
    EXPECT_FALSE(Child<QPushButton>(w, "lineStop")->isEnabled());
    // The status changes to Stopped only after the boards have finished, which is why the checks
    // below need no wait of their own.
    ASSERT_TRUE(WaitFor([&] { return Child<QLabel>(w, "lineStatus")->text().startsWith("Stopped"); }));
    EXPECT_TRUE(AllEnded(w, 2));
    EXPECT_EQ(w.Figures().done, 2u);
    EXPECT_TRUE(w.isVisible());
  });
  // Stopping is not a failure: with no failed board the status stays 0.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out).back(), "2 done, 0 failed");
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(LineWindowTest, AbortAsksThenEndsTheBoardsAsInterrupted) {
  ctx.pumpIntervalMs = 10;
  Settings("SimBoards=2\r\n");
  const CliResult r = RunWindow({"--version", "Big"}, [&](LineWindow& w) {
    ASSERT_TRUE(WaitFor([&] { return w.Tiles().size() == 2; }));
    // First the refusal: the question is asked, but the boards go on. No events are pumped between
    // the click and the check, so Busy cannot be the result of a later change.
    answer = false;
    QTest::mouseClick(Child<QPushButton>(w, "lineAbort"), Qt::LeftButton);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(w.Tiles()[0]->CurrentLook(), LineTile::Look::Busy);
    answer = true;
    QTest::mouseClick(Child<QPushButton>(w, "lineAbort"), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return AllCounted(w, 2); }));
    for (LineTile* t : w.Tiles()) {
      EXPECT_EQ(t->CurrentLook(), LineTile::Look::Failed);
      // The cause comes first, then the message, which itself begins with the word.
      EXPECT_TRUE(t->findChild<QLabel*>("tileReason")->text().startsWith("interrupted: Interrupted:"));
    }
  });
  // One refused and one accepted. The close at the end of RunWindow adds no third question,
  // because by then no board is in progress.
  EXPECT_EQ(questions.size(), 2u);
  EXPECT_EQ(r.code, 1);
  const std::vector<app::HistoryRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& h : rows) EXPECT_EQ(h.cause, "interrupted");
}

TEST_F(LineWindowTest, ClosingWhileBoardsFlashAsksAndDrains) {
  ctx.pumpIntervalMs = 10;
  Settings("SimBoards=1\r\n");
  const CliResult r = RunWindow({"--version", "Big"}, [&](LineWindow& w) {
    ASSERT_TRUE(WaitFor([&] { return w.Tiles().size() == 1; }));
    answer = false;
    // With the answer no, the close is refused and the window stays visible.
    w.close();
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_TRUE(w.isVisible());
    answer = true;  // the script's own close then asks again, and the board finishes
  });
  // The second question comes from the close in RunWindow. It is accepted, yet the board is not
  // cut off: it ends as done and the status is 0.
  EXPECT_EQ(questions.size(), 2u);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out).back(), "1 done, 0 failed");
}

TEST_F(LineWindowTest, APreparationFailureShowsTheBannerAndRetryArmsTheSlots) {
  // Without the map the preparation fails at its first download, so the window opens with the
  // banner and no tiles.
  std::filesystem::remove(Site() / "fw" / "config_oem.ini");
  Settings("SimBoards=1\r\n");
  const CliResult r = RunWindow({}, [&](LineWindow& w) {
    auto* banner = Child<QWidget>(w, "prepareBanner");
    EXPECT_TRUE(banner->isVisible());
    const QString problem = Child<QLabel>(w, "prepareProblem")->text();
    EXPECT_TRUE(problem.contains("Cause: download")) << problem.toStdString();
    EXPECT_TRUE(w.Tiles().empty());
    EXPECT_FALSE(Child<QPushButton>(w, "lineStop")->isEnabled());
    // Still down: the banner stays and counts the attempt.
    QTest::mouseClick(Child<QPushButton>(w, "prepareRetry"), Qt::LeftButton);
    // The click handles the whole attempt before it returns, so the new text can be read at once.
    // The start of the run was attempt 1.
    EXPECT_TRUE(Child<QLabel>(w, "prepareProblem")->text().contains("attempt 2"));
    EXPECT_TRUE(w.Tiles().empty());
    PublishMap();
    QTest::mouseClick(Child<QPushButton>(w, "prepareRetry"), Qt::LeftButton);
    // With the map back the same button succeeds: the banner goes, the version appears and the
    // board is then flashed as in a normal run.
    EXPECT_TRUE(banner->isHidden());
    EXPECT_EQ(Child<QLabel>(w, "lineVersion")->text(), "V1.00");
    ASSERT_TRUE(WaitFor([&] { return AllCounted(w, 1); }));
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out).back(), "1 done, 0 failed");
  // One line per failed attempt, and one for the history's table the first board's record made.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  // The start and the first Retry gave two of the three lines; this is the third.
  EXPECT_NE(r.err.find("fwmanager: made the table flashes in "), std::string::npos) << r.err;
}

TEST_F(LineWindowTest, HistoryTabFindsABoardExportsAsHistoryCsvAndCharts) {
  Settings("SimBoards=3\r\nSimFaultBoard=3\r\nSimLockedPage=1\r\n");
  const auto csv = dir.path / "export.csv";
  // Answers the export's question for a file name with a fixed path, so no dialog opens.
  const window::SaveFileHook previous = window::SetSaveFileHook([&] { return std::optional(csv); });
  std::string uid;
  const CliResult r = RunWindow({"--pace", "ready"}, [&](LineWindow& w) {
    ASSERT_TRUE(WaitFor([&] { return AllCounted(w, 3); }));
    window::HistoryTab& tab = w.History();
    QSignalSpy refreshed(&tab, &window::HistoryTab::refreshed);
    Child<QTabWidget>(w, "lineTabs")->setCurrentIndex(1);
    ASSERT_TRUE(tab.isVisible());
    // The tab may have refreshed before wait() began to listen, and wait() reports only signals
    // that arrive after that; the spy's own list covers the earlier case.
    ASSERT_TRUE(refreshed.wait(60000) || !refreshed.isEmpty());
    ASSERT_EQ(tab.Rows().size(), 3u);
    uid = tab.Rows()[1].uid;
    // A scanner types the identifier (here in lower case) and presses Enter.
    auto* search = Child<QLineEdit>(tab, "historySearch");
    search->setFocus();
    refreshed.clear();
    // The stored identifier has upper-case digits, so this finds its row only if the search
    // ignores case.
    QTest::keyClicks(search, QString::fromStdString(uid).toLower());
    QTest::keyClick(search, Qt::Key_Return);
    ASSERT_TRUE(refreshed.wait(60000));
    ASSERT_EQ(tab.Rows().size(), 1u);
    EXPECT_EQ(tab.Rows()[0].uid, uid);
    // Filtered by result: the failed board alone.
    search->clear();
    auto* result = Child<QComboBox>(tab, "historyResult");
    result->setFocus();
    refreshed.clear();
    QTest::keyClick(result, Qt::Key_Down);  // "Done": activated, so the tab asks again
    ASSERT_TRUE(refreshed.wait(60000));
    // Board 3 is the one that fails, so "Done" leaves two of the three rows.
    EXPECT_EQ(tab.Rows().size(), 2u);
    // Setting the index from code does not emit QComboBox's activated signal, unlike the key press
    // above, so the tab has to be refreshed by hand.
    result->setCurrentIndex(0);
    refreshed.clear();
    tab.Refresh();
    ASSERT_TRUE(refreshed.wait(60000));
    ASSERT_EQ(tab.Rows().size(), 3u);
    // The chart counts the rows by the hour they were recorded in: all of them in the last.
    int done = 0, failed = 0;
    // Summed over all the hours rather than read from the last one, so the totals hold even when
    // the clock passes a full hour during the test.
    for (const window::HourCount& c : tab.Chart().Counts()) {
      done += c.done;
      failed += c.failed;
    }
    EXPECT_EQ(done, 2);
    EXPECT_EQ(failed, 1);
    QSignalSpy exported(&tab, &window::HistoryTab::exported);
    QTest::mouseClick(Child<QPushButton>(tab, "historyExport"), Qt::LeftButton);
    ASSERT_TRUE(exported.wait(60000));
    EXPECT_EQ(exported.at(0).at(0).toString(), QString());
  });
  // The hook refers to the local `csv`, so it is taken out before the test returns.
  window::SetSaveFileHook(previous);
  EXPECT_EQ(r.code, 1) << r.err;
  // The command line reads the same history, and its output must equal the exported file byte for
  // byte: a heading and three records, 4 lines.
  const CliResult all = Run({"history", "--csv"});
  ASSERT_EQ(all.code, 0);
  EXPECT_EQ(ReadText(csv), all.out);
  EXPECT_EQ(Lines(all.out).size(), 4u);
}

// The real program under the offscreen platform: the count ends the run and closes the window.
TEST_F(LineWindowTest, TheProgramClosesTheWindowAfterTheCountWithTheLinesStatus) {
  // `code` is the exit status expected: 0 when the boards are done, 1 after a failure and 2 for
  // bad usage. `rows` is the number of history records the run must leave; a run without firmware
  // still leaves one, while bad usage leaves none.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string settings;
    bool mapThere;
    int code;
    size_t rows;
  };
  const Case cases[] = {
      {"two boards done", {"--count", "2"}, "SimBoards=2\r\n", true, 0, 2},
      {"one of three failed",
       {"--count", "3"},
       "SimBoards=3\r\nSimFaultBoard=1\r\nSimLockedPage=1\r\n",
       true,
       1,
       3},
      {"no firmware with a count", {"--count", "1"}, "SimBoards=1\r\n", false, 1, 1},
      {"json is bad usage", {"--count", "1", "--json"}, "SimBoards=1\r\n", true, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one history file, so it is removed to make the count below that of this case
    // alone.
    std::filesystem::remove(History());
    if (c.mapThere)
      PublishMap();
    else
      std::filesystem::remove(Site() / "fw" / "config_oem.ini");
    Settings(c.settings);
    QStringList args{"--settings", QString::fromStdString(settingsFile.string()),
                     "--data-dir", QString::fromStdString(dataDir.string()),
                     "station",    "--window",
                     "--pace",     "ready"};
    for (const std::string& a : c.args) args << QString::fromStdString(a);
    // A separate process, so the fixture's hooks and its window factory have no effect on it: the
    // program must end by itself, with nobody to answer a question.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Qt's offscreen platform draws into memory and needs no display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(FWM_BINARY, args);
    ASSERT_TRUE(p.waitForFinished(180000));
    EXPECT_EQ(p.exitCode(), c.code) << p.readAllStandardError().toStdString();
    const std::string out = p.readAllStandardOutput().toStdString();
    std::error_code ec;
    // The file is looked for first, so a run that made no history counts as 0 rows.
    EXPECT_EQ(std::filesystem::exists(History(), ec) ? Rows().size() : 0u, c.rows);
    // One line per board and the summary: two boards give 3 lines, three give 4.
    if (c.code != 2 && c.rows > 0) {
      EXPECT_EQ(Lines(out).size(), c.rows + 1) << out;
    }
  }
}

}  // namespace
